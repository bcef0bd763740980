#pragma once

// Stand-in channels for the frame tests: a stream over one end of a socketpair
// that completes reads on a thread of its own, and an in-memory datagram channel
// whose datagrams the test hands in.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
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
// Like a real channel it may be released on that thread, inside one of its own
// completions: the thread keeps the state it works on.
class SocketStream : public vantor::AsyncStreamSocket {
 public:
  explicit SocketStream(int fd) : state_(std::make_shared<State>(fd)), thread_([s = state_] { Loop(s); }) {}
  ~SocketStream() override {
    Close();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  void Read(BufferPtr buffer, unsigned len, ReadCompletion completion) override {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (state_->exited) {
      lock.unlock();
      completion(false, 0, std::move(buffer));
      return;
    }
    state_->buffer = std::move(buffer);
    state_->wanted = len;
    state_->completion = std::move(completion);
    state_->cv.notify_all();
  }

  void Write(BufferPtr buffer, unsigned len, WriteCompletion completion) override {
    bool ok;
    {
      std::lock_guard<std::mutex> lock(state_->write_mutex);
      unsigned sent = 0;
      while (sent < len) {
        ssize_t n = ::send(state_->fd, buffer->data() + sent, len - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<unsigned>(n);
      }
      ok = sent == len;
    }
    completion(ok, std::move(buffer));
  }

  std::shared_ptr<sockaddr> GetAddress() override { return nullptr; }

  void Close() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
    ::shutdown(state_->fd, SHUT_RDWR);
    state_->cv.notify_all();
  }

 private:
  struct State {
    explicit State(int fd) : fd(fd) {}
    ~State() { ::close(fd); }
    const int fd;
    std::mutex mutex;
    std::condition_variable cv;
    bool closed = false;
    bool exited = false;
    BufferPtr buffer;
    unsigned wanted = 0;
    ReadCompletion completion;
    std::mutex write_mutex;
  };

  static void Loop(std::shared_ptr<State> s) {
    std::unique_lock<std::mutex> lock(s->mutex);
    for (;;) {
      s->cv.wait(lock, [&] { return s->closed || s->completion; });
      if (!s->completion) break;
      BufferPtr buffer = std::move(s->buffer);
      ReadCompletion done = std::move(s->completion);
      s->completion = nullptr;
      const unsigned wanted = s->wanted;
      const bool closed = s->closed;
      lock.unlock();
      unsigned got = 0;
      while (!closed && got < wanted) {
        ssize_t n = ::read(s->fd, buffer->data() + got, wanted - got);
        if (n <= 0) break;
        got += static_cast<unsigned>(n);
      }
      const bool ok = got == wanted;
      done(ok, ok ? wanted : 0, std::move(buffer));
      done = nullptr;  // may hold the last reference to the channel's user
      lock.lock();
      if (!ok) s->closed = true;
    }
    s->exited = true;
    // A read armed after the end fails at once.
    if (s->completion) {
      ReadCompletion done = std::move(s->completion);
      BufferPtr buffer = std::move(s->buffer);
      lock.unlock();
      done(false, 0, std::move(buffer));
    }
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
};

// A stream whose bytes the test pushes in: reads complete on the pushing
// thread, each with exactly the bytes it asked for. Records the largest buffer
// a read was handed.
class ScriptedStream : public vantor::AsyncStreamSocket {
 public:
  void Read(BufferPtr buffer, unsigned len, ReadCompletion completion) override {
    std::lock_guard<std::mutex> lock(mutex_);
    largest_buffer_ = std::max(largest_buffer_, buffer ? buffer->size() : 0);
    buffer_ = std::move(buffer);
    wanted_ = len;
    completion_ = std::move(completion);
  }

  // Appends bytes and completes every read that they satisfy.
  void Push(const std::vector<uint8_t>& bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    while (completion_ && bytes_.size() - taken_ >= wanted_) {
      std::memcpy(buffer_->data(), bytes_.data() + taken_, wanted_);
      taken_ += wanted_;
      BufferPtr buffer = std::move(buffer_);
      ReadCompletion done = std::move(completion_);
      completion_ = nullptr;
      const unsigned count = wanted_;
      lock.unlock();
      done(true, count, std::move(buffer));
      lock.lock();
    }
  }

  void Write(BufferPtr buffer, unsigned, WriteCompletion completion) override {
    completion(true, std::move(buffer));
  }
  std::shared_ptr<sockaddr> GetAddress() override { return nullptr; }
  void Close() override {
    std::unique_lock<std::mutex> lock(mutex_);
    ReadCompletion done = std::move(completion_);
    completion_ = nullptr;
    BufferPtr buffer = std::move(buffer_);
    lock.unlock();
    if (done) done(false, 0, std::move(buffer));
  }

  size_t largest_buffer() {
    std::lock_guard<std::mutex> lock(mutex_);
    return largest_buffer_;
  }

 private:
  std::mutex mutex_;
  std::vector<uint8_t> bytes_;
  size_t taken_ = 0;
  BufferPtr buffer_;
  unsigned wanted_ = 0;
  ReadCompletion completion_;
  size_t largest_buffer_ = 0;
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
