#pragma once

// Connected pairs of real channels for end-to-end sender tests and benchmarks:
// a pipe pair, and a TCP connection over loopback on an ephemeral port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "messaging/descriptor_listener.h"
#include "messaging/posix_async_socket_tcp.h"
#include "messaging/posix_stream_pipe.h"

namespace vantor_test {

struct ChannelPair {
  std::unique_ptr<vantor::AsyncStreamSocket> a;
  std::unique_ptr<vantor::AsyncStreamSocket> b;
};

inline std::shared_ptr<vantor::DescriptorListener> StartedListener() {
  auto listener = std::make_shared<vantor::DescriptorListener>();
  listener->Start();
  return listener;
}

inline ChannelPair MakePipePair(std::shared_ptr<vantor::DescriptorListener> listener_a,
                                std::shared_ptr<vantor::DescriptorListener> listener_b) {
  ChannelPair pair;
  int peer_read = -1, peer_write = -1;
  pair.a = vantor::PosixStreamPipe::Create(&peer_read, &peer_write, std::move(listener_a));
  if (pair.a) {
    pair.b = std::make_unique<vantor::PosixStreamPipe>(peer_read, peer_write, std::move(listener_b));
  }
  return pair;
}

// A listening socket on 127.0.0.1 at a port the system picks; -1 on failure.
inline int ListenOnLoopback(sockaddr_in* address) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  std::memset(address, 0, sizeof *address);
  address->sin_family = AF_INET;
  address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof *address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(address), sizeof *address) != 0 ||
      ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline std::shared_ptr<sockaddr> AsSockaddr(const sockaddr_in& in) {
  auto address = std::make_shared<sockaddr_in>(in);
  return std::shared_ptr<sockaddr>(address, reinterpret_cast<sockaddr*>(address.get()));
}

// `a` is the connecting side, `b` the accepted one.
inline ChannelPair MakeTcpPair(std::shared_ptr<vantor::DescriptorListener> listener_a,
                               std::shared_ptr<vantor::DescriptorListener> listener_b) {
  ChannelPair pair;
  sockaddr_in address;
  const int server = ListenOnLoopback(&address);
  if (server < 0) return pair;
  pair.a = vantor::PosixAsyncSocketTcp::Connect(AsSockaddr(address), std::move(listener_a));
  if (pair.a) {
    sockaddr_in peer;
    socklen_t length = sizeof peer;
    const int accepted = ::accept(server, reinterpret_cast<sockaddr*>(&peer), &length);
    if (accepted >= 0) {
      pair.b = std::make_unique<vantor::PosixAsyncSocketTcp>(accepted, std::move(listener_b),
                                                             AsSockaddr(peer));
    }
  }
  ::close(server);
  return pair;
}

// Two senders over a pipe pair or a loopback TCP connection, each side on a
// listener thread of its own.
template <typename Sender, typename Handler>
struct ConnectedSenders {
  ~ConnectedSenders() {
    Drop();
    listener_a->Stop();
    listener_b->Stop();
  }

  // Stops and replaces any senders with a new pair over new channels.
  bool Connect(bool tcp, std::shared_ptr<Handler> handler_a, std::shared_ptr<Handler> handler_b) {
    Drop();
    ChannelPair pair = tcp ? MakeTcpPair(listener_a, listener_b) : MakePipePair(listener_a, listener_b);
    if (!pair.a || !pair.b) return false;
    a = std::make_unique<Sender>(std::move(pair.a), "a", std::move(handler_a));
    b = std::make_unique<Sender>(std::move(pair.b), "b", std::move(handler_b));
    return true;
  }

  void Drop() {
    if (a) a->Stop();
    if (b) b->Stop();
    a.reset();
    b.reset();
  }

  std::shared_ptr<vantor::DescriptorListener> listener_a = StartedListener();
  std::shared_ptr<vantor::DescriptorListener> listener_b = StartedListener();
  std::unique_ptr<Sender> a;
  std::unique_ptr<Sender> b;
};

}  // namespace vantor_test
