#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "messaging/message_reader.h"

namespace vantor {

// What both frame readers share: the running flag, the callback, the channel
// and the weak read completions. `Derived` provides OnRead (bool, unsigned,
// BufferPtr), run by the channel's read completion.
//
// Locks: a read completion holds `mutex_` while it delivers; channels call
// completions with none of their own locks held, so `mutex_` is never taken
// under a channel's lock. Stop takes `mutex_` (so it waits for a delivery in
// progress) only to flip the flag and take the channel out, and closes the
// channel after releasing it. Inside a delivery (Stop from a handler, a
// refused length) the channel is closed from its own completion, which
// channels allow.
template <typename Socket, typename Derived>
class ChannelReader : public MessageReader, public std::enable_shared_from_this<Derived> {
 public:
  // The only way to make a reader: its reads need weak references to it. Not
  // running until Start.
  static std::shared_ptr<Derived> Create(std::shared_ptr<Socket> socket, ReaderCallback callback) {
    return std::shared_ptr<Derived>(new Derived(std::move(socket), std::move(callback)));
  }

  ~ChannelReader() override { Stop(); }

  bool IsRunning() override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return running_;
  }

  void Stop() override {
    std::shared_ptr<Socket> socket;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      if (!running_) return;
      running_ = false;
      socket = std::move(socket_);
    }
    // The outstanding read fails (or is forgotten); its completion finds the
    // reader stopped and only puts its buffer back.
    socket->Close();
  }

 protected:
  ChannelReader(std::shared_ptr<Socket> socket, ReaderCallback callback)
      : callback_(std::move(callback)), socket_(std::move(socket)) {}

  // A completion that keeps the reader alive only for the call, so a reader
  // may go while its read is outstanding.
  ReadCompletion Completion() {
    std::weak_ptr<Derived> weak = this->weak_from_this();
    return [weak](bool ok, unsigned count, BufferPtr buffer) {
      if (std::shared_ptr<Derived> self = weak.lock()) self->OnRead(ok, count, std::move(buffer));
    };
  }

  // The channel has ended: the callback hears of it once, and reading stops.
  // With `close`, the channel is closed too (the peer then sees the end).
  void Fail(bool close) {
    running_ = false;
    std::shared_ptr<Socket> socket = close ? std::move(socket_) : nullptr;
    if (socket) socket->Close();
    callback_(false, EmptyBuffer(), 0);
  }

  bool running_ = false;
  ReaderCallback callback_;
  std::shared_ptr<Socket> socket_;
  std::recursive_mutex mutex_;
};

}  // namespace vantor
