#pragma once

// Stand-in channels for the frame tests: a stream over one end of a socketpair
// that completes reads on a thread of its own, and an in-memory datagram channel
// whose datagrams the test hands in.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "messaging/async_socket.h"

namespace vantor_test {

using vantor::BufferPtr;
using vantor::ReadCompletion;
using vantor::WriteCompletion;

// Owns `fd`. Reads complete on its own thread (its "listener"), writes block.
// Tests keep their own reference to it, so it is never released on that thread.
class SocketStream : public vantor::AsyncStreamSocket {
 public:
  explicit SocketStream(int fd) : fd_(fd), thread_([this] { Loop(); }) {}
  ~SocketStream() override {
    Close();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
    ::close(fd_);
  }

  void Read(BufferPtr buffer, unsigned len, ReadCompletion completion) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (exited_) {
      lock.unlock();
      completion(false, 0, std::move(buffer));
      return;
    }
    buffer_ = std::move(buffer);
    wanted_ = len;
    completion_ = std::move(completion);
    cv_.notify_all();
  }

  void Write(BufferPtr buffer, unsigned len, WriteCompletion completion) override {
    bool ok;
    {
      std::lock_guard<std::mutex> lock(write_mutex_);
      unsigned sent = 0;
      while (sent < len) {
        ssize_t n = ::send(fd_, buffer->data() + sent, len - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<unsigned>(n);
      }
      ok = sent == len;
    }
    completion(ok, std::move(buffer));
  }

  std::shared_ptr<sockaddr> GetAddress() override { return nullptr; }

  void Close() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    cv_.notify_all();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return closed_ || completion_; });
      if (!completion_) break;
      BufferPtr buffer = std::move(buffer_);
      ReadCompletion done = std::move(completion_);
      completion_ = nullptr;
      const unsigned wanted = wanted_;
      const bool closed = closed_;
      lock.unlock();
      unsigned got = 0;
      while (!closed && got < wanted) {
        ssize_t n = ::read(fd_, buffer->data() + got, wanted - got);
        if (n <= 0) break;
        got += static_cast<unsigned>(n);
      }
      const bool ok = got == wanted;
      done(ok, ok ? wanted : 0, std::move(buffer));
      lock.lock();
      if (!ok) closed_ = true;
    }
    exited_ = true;
    // A read armed after the end fails at once.
    if (completion_) {
      ReadCompletion done = std::move(completion_);
      BufferPtr buffer = std::move(buffer_);
      lock.unlock();
      done(false, 0, std::move(buffer));
    }
  }

  const int fd_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool exited_ = false;
  BufferPtr buffer_;
  unsigned wanted_ = 0;
  ReadCompletion completion_;
  std::mutex write_mutex_;
  std::thread thread_;
};

// A connected pair of descriptors: a channel end and a raw end for the test.
struct StreamPair {
  StreamPair() { ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds); }
  int fds[2] = {-1, -1};
};

// Datagrams come from Deliver on the test's thread; writes are recorded.
class FakePacketSocket : public vantor::AsyncPacketSocket {
 public:
  void Read(BufferPtr buffer, ReadCompletion completion) override {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = std::move(buffer);
    completion_ = std::move(completion);
    ++reads_;
  }

  // Hands one datagram to the armed read, cut to its buffer like a receive;
  // false when no read was armed.
  bool Deliver(const std::vector<uint8_t>& datagram) {
    BufferPtr buffer;
    ReadCompletion done;
    if (!TakeArmed(&buffer, &done)) return false;
    const unsigned n = std::min<unsigned>(datagram.size(), buffer->size());
    if (n > 0) std::memcpy(buffer->data(), datagram.data(), n);
    last_read_buffer_ = buffer->data();
    done(true, n, std::move(buffer));
    return true;
  }

  // Fails the armed read, as a broken socket does.
  bool Fail() {
    BufferPtr buffer;
    ReadCompletion done;
    if (!TakeArmed(&buffer, &done)) return false;
    done(false, 0, std::move(buffer));
    return true;
  }

  void Write(BufferPtr buffer, unsigned len, WriteCompletion completion) override {
    bool ok;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ok = !closed_;
      written_.emplace_back(buffer->begin(), buffer->begin() + len);  // also when refused
    }
    completion(ok, std::move(buffer));
  }

  std::shared_ptr<sockaddr> GetAddress() override { return nullptr; }

  // Like a per-peer datagram socket: the armed read is forgotten, not failed.
  void Close() override {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    armed_.reset();
    completion_ = nullptr;
  }

  bool armed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(completion_);
  }
  int reads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
  }
  bool closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }
  std::vector<std::vector<uint8_t>> written() {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
  }
  const uint8_t* last_read_buffer() const { return last_read_buffer_; }

 private:
  bool TakeArmed(BufferPtr* buffer, ReadCompletion* done) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!completion_) return false;
    *buffer = std::move(armed_);
    *done = std::move(completion_);
    completion_ = nullptr;
    return true;
  }

  std::mutex mutex_;
  BufferPtr armed_;
  ReadCompletion completion_;
  int reads_ = 0;
  bool closed_ = false;
  std::vector<std::vector<uint8_t>> written_;
  const uint8_t* last_read_buffer_ = nullptr;
};

}  // namespace vantor_test
