/*
 * Gives the messaging tests what they need to drive asynchronous channels from an ordinary test
 * thread. Completions collects results under a lock from whichever thread runs the callbacks, and
 * WaitFor polls those results until they arrive or time runs out. The socket functions build
 * loopback endpoints on ports the system picks and return plain descriptors, which the caller must
 * close or hand to a channel. Failure is reported through return values such as -1 or a short
 * string, so the calling test decides how to fail.
 */
#pragma once

// Helpers shared by the channel, listener, UDP and server tests: bounded waits
// and loopback descriptor pairs.

#include <arpa/inet.h>
#include <algorithm>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "messaging/async_socket.h"

namespace vantor_test {

// An upper bound and not a delay: WaitFor returns soon after its condition holds, so a generous
// value costs time just in failing tests.
constexpr std::chrono::seconds kWait(10);

// Polls `done` until it holds or `limit` passes.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = kWait) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it runs at least once even with a limit of zero.
  // It runs on the caller's thread and must do its own locking for state that callbacks change.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Records read and write completions from any thread.
struct Completions {
  struct Read {
    bool ok;
    unsigned count;
    std::vector<uint8_t> bytes;
    // Tells a null buffer from an empty one, since `bytes` is empty in both cases.
    bool had_buffer;
  };
  // Guards the three vectors below. A test that reads them directly while callbacks can still run
  // has to hold it.
  std::mutex mutex;
  std::vector<Read> reads;
  std::vector<bool> writes;
  std::vector<std::string> order;

  // The returned callback captures `this`, so this object must outlive the channel operations it
  // is given to.
  vantor::ReadCompletion OnRead(const std::string& tag = "read") {
    return [this, tag](bool ok, unsigned count, vantor::BufferPtr buffer) {
      std::lock_guard<std::mutex> lock(mutex);
      Read r{ok, count, {}, buffer != nullptr};
      // Clamps the copy to the buffer: a count of 10 with a 4-byte buffer records 4 bytes, while
      // `count` keeps the reported 10.
      if (buffer) r.bytes.assign(buffer->begin(), buffer->begin() + std::min<size_t>(count, buffer->size()));
      reads.push_back(std::move(r));
      order.push_back(tag);
    };
  }
  vantor::WriteCompletion OnWrite(const std::string& tag = "write") {
    return [this, tag](bool ok, vantor::BufferPtr) {
      std::lock_guard<std::mutex> lock(mutex);
      writes.push_back(ok);
      order.push_back(tag);
    };
  }
  size_t ReadCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return reads.size();
  }
  size_t WriteCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return writes.size();
  }
};

inline vantor::BufferPtr BufferOf(const std::string& text) {
  return std::make_unique<std::vector<uint8_t>>(text.begin(), text.end());
}

inline std::string TextOf(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

inline std::shared_ptr<sockaddr> Ipv4(const std::string& ip, int port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &in.sin_addr);
  auto address = std::make_shared<sockaddr>();
  // The copy fits because sockaddr and sockaddr_in have the same size, 16 bytes on Linux.
  std::memcpy(address.get(), &in, sizeof(in));
  return address;
}

inline int PortOf(const sockaddr* address) {
  sockaddr_in in;
  std::memcpy(&in, address, sizeof(in));
  return ntohs(in.sin_port);
}

inline int LocalPort(int fd) {
  // Zeroed first, so a failed getsockname gives port 0.
  sockaddr_in in{};
  socklen_t len = sizeof(in);
  getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
  return ntohs(in.sin_port);
}

// A connected TCP pair on 127.0.0.1: {client, accepted}; -1s on failure.
inline std::pair<int, int> TcpPair() {
  int server = socket(AF_INET, SOCK_STREAM, 0);
  auto any = Ipv4("127.0.0.1", 0);
  if (server < 0 || bind(server, any.get(), sizeof(sockaddr_in)) != 0 || listen(server, 1) != 0) {
    if (server >= 0) close(server);
    return {-1, -1};
  }
  int client = socket(AF_INET, SOCK_STREAM, 0);
  auto target = Ipv4("127.0.0.1", LocalPort(server));
  // Connecting before accept does not deadlock on one thread: the kernel finishes the handshake
  // through the listen backlog.
  if (connect(client, target.get(), sizeof(sockaddr_in)) != 0) {
    close(client);
    close(server);
    return {-1, -1};
  }
  int accepted = accept(server, nullptr, nullptr);
  close(server);
  return {client, accepted};
}

// A UDP socket bound to ip:0.
inline int UdpSocketOn(const std::string& ip) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  auto address = Ipv4(ip, 0);
  if (fd >= 0 && bind(fd, address.get(), sizeof(sockaddr_in)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Moves fd onto `target` (raising the descriptor limit when needed); returns
// target, or -1 when that cannot be done.
inline int MoveFdTo(int fd, int target) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // The limit is one above the highest usable descriptor, so target 1500 needs at least 1501. A
  // raised soft limit stays in force for the whole process.
  if (limit.rlim_cur <= static_cast<rlim_t>(target)) {
    if (limit.rlim_max <= static_cast<rlim_t>(target)) return -1;
    limit.rlim_cur = target + 1;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  }
  // dup2 silently closes whatever was open at `target`. On failure `fd` stays open and still
  // belongs to the caller.
  if (dup2(fd, target) != target) return -1;
  close(fd);
  return target;
}

// Reads exactly n bytes from a blocking descriptor; shorter on end or error.
inline std::string ReadExactly(int fd, size_t n) {
  std::string out;
  char chunk[65536];
  while (out.size() < n) {
    // Asking for no more than is missing leaves later bytes unread: for n = 70000 the first call
    // asks for 65536 and, if that is filled, the next for 4464.
    ssize_t got = read(fd, chunk, std::min(sizeof(chunk), n - out.size()));
    if (got <= 0) break;
    out.append(chunk, static_cast<size_t>(got));
  }
  return out;
}

}  // namespace vantor_test
