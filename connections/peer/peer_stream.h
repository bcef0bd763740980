#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "messaging/async_socket.h"

namespace tovo {

// The TCP stream of one peer connection, as its reliable sender sees it: can
// hold back reading, and reports once when the stream has ended (its read
// failed, a write found it reset, the system reported a reset while reading
// was held back, or it was closed). Owned by the sender's
// channel; any thread may call it.
//
// Locks: `mutex_` guards the held read only and is never held while the inner
// stream is called or a completion runs, so it is a leaf. The pending read's
// completion needs none: a read is issued only once the previous one has
// completed, and the channel orders the two.
class PeerStream : public vantor::AsyncStreamSocket {
 public:
  using Defer = std::function<void(std::function<void()>)>;

  // `on_end` may be empty; it runs at most once, without locks of ours. A
  // write that fails, or a reset the system reports, while reading is paused
  // is reported through `defer`,
  // which runs the report on another thread (the writer may hold locks that
  // the report takes); while reading runs, the read side reports the end,
  // after the frames that came before it.
  PeerStream(std::unique_ptr<vantor::AsyncStreamSocket> inner, std::function<void()> on_end, Defer defer);
  ~PeerStream() override;

  void Read(vantor::BufferPtr buffer, unsigned len, vantor::ReadCompletion completion) override;
  void Write(vantor::BufferPtr buffer, unsigned len, vantor::WriteCompletion completion) override;
  void WriteUrgent(vantor::BufferPtr buffer, unsigned len, vantor::WriteCompletion completion) override;
  size_t QueuedWriteBytes() const override { return inner_->QueuedWriteBytes(); }
  void HoldWrites() override { inner_->HoldWrites(); }
  void ReleaseHeldWrites() override { inner_->ReleaseHeldWrites(); }
  void ResetOnClose() override { inner_->ResetOnClose(); }
  uint64_t BytesTaken() override { return inner_->BytesTaken(); }
  size_t UntakenBytes() override { return inner_->UntakenBytes(); }
  std::shared_ptr<sockaddr> GetAddress() override;
  void Close() override;

  // While paused, the next read is held back, so the system's buffers fill and
  // TCP pushes back on the peer; unlike the channel's own pause, not even
  // frames already read ahead are delivered, so what waits stays exactly
  // bounded. Unpause returns what issues the held read (empty when none is
  // held); its completion may run on the thread that calls it, which must
  // hold no lock that a delivery takes.
  void PauseReading();
  std::function<void()> Unpause();
  bool IsReadingPaused() const { return ending_->paused.load(); }
  // Whether the stream has ended (see above).
  bool HasEnded() const { return ending_->ended.load(); }
  // When reading was last resumed (NowMs), 0 if never paused.
  std::chrono::milliseconds LastResumed() const {
    return std::chrono::milliseconds(last_resumed_ms_.load());
  }

 private:
  // Shared with deferred reports, which may run after the stream has gone.
  struct Ending {
    std::atomic<bool> ended{false};
    std::atomic<bool> paused{false};  // reading is held back
    std::function<void()> on_end;
    // Runs on_end the first time only.
    void End() {
      if (!ended.exchange(true) && on_end) on_end();
    }
  };

  std::unique_ptr<vantor::AsyncStreamSocket> inner_;
  const std::shared_ptr<Ending> ending_;
  vantor::ReadCompletion read_completion_;

  std::mutex mutex_;  // a leaf: guards the held read
  bool paused_flag_ = false;
  vantor::BufferPtr held_buffer_;
  unsigned held_len_ = 0;
  vantor::ReadCompletion held_completion_;
  std::atomic<int64_t> last_resumed_ms_{0};
};

}  // namespace tovo
