/*
 * Connects a TCP socket and hands it to the stream channel as both its read and its write
 * descriptor. The channel does the queueing and completions; the two functions here only supply
 * the system calls.
 */
#include "messaging/posix_async_socket_tcp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "messaging/posix_io.h"
#include "runtime/log.h"

namespace vantor {
namespace {

// The socket itself stays in blocking mode, so this may wait unless the listener has just reported
// it readable.
int ReadSocket(int fd, void* data, unsigned size) { return static_cast<int>(read(fd, data, size)); }

// A full send buffer returns at once (the rest waits for writability), and a
// peer that has gone yields EPIPE instead of a signal.
int SendSocket(int fd, void* data, unsigned size) {
  return static_cast<int>(send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL));
}

}  // namespace

std::unique_ptr<PosixAsyncSocketTcp> PosixAsyncSocketTcp::Connect(std::shared_ptr<sockaddr> peer,
                                                                  std::shared_ptr<DescriptorListener> listener) {
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) {
    tovo::LogWrapper().stream() << "Could not allocate socket";
    return nullptr;
  }
  // The length passed is that of a sockaddr_in, so peer must point to a whole one despite its
  // type.
  if (!peer || connect(sock, peer.get(), sizeof(sockaddr_in)) != 0) {
    // A null peer skips the connect call, which leaves errno meaningless; EINVAL is reported
    // instead.
    tovo::LogWrapper().stream() << "Could not connect: " << ErrnoText(peer ? errno : EINVAL);
    close(sock);
    return nullptr;
  }
  return std::make_unique<PosixAsyncSocketTcp>(sock, std::move(listener), std::move(peer));
}

PosixAsyncSocketTcp::PosixAsyncSocketTcp(int sock, std::shared_ptr<DescriptorListener> listener,
                                         std::shared_ptr<sockaddr> peer)
    : StreamBasedFd(sock, sock, ReadSocket, SendSocket, std::move(listener)), peer_(std::move(peer)) {
  int one = 1;
  // Without this option, the system may hold back a small segment until earlier data is
  // acknowledged. A failure costs only that delay, so the channel is kept.
  if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
    tovo::LogWrapper().stream() << "Unable to set TCP_NODELAY";
  }
}

PosixAsyncSocketTcp::~PosixAsyncSocketTcp() { Close(); }

std::shared_ptr<sockaddr> PosixAsyncSocketTcp::GetAddress() { return peer_; }

}  // namespace vantor
