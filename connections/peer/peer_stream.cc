#include "connections/peer/peer_stream.h"

#include <tuple>
#include <utility>

#include "runtime/thread_name.h"

namespace tovo {

class PeerStream::EndSignal {
 public:
  explicit EndSignal(std::function<void()> on_end) : on_end_(std::move(on_end)) {}
  void Fire() {
    std::function<void()> on_end;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      on_end.swap(on_end_);
    }
    if (on_end) on_end();
  }
  void Disarm() {
    std::lock_guard<std::mutex> lock(mutex_);
    on_end_ = nullptr;
  }

 private:
  std::mutex mutex_;
  std::function<void()> on_end_;
};

PeerStream::PeerStream(std::unique_ptr<vantor::AsyncStreamSocket> inner, std::function<void()> on_end)
    : inner_(std::move(inner)),
      end_(on_end ? std::make_shared<EndSignal>(std::move(on_end)) : nullptr) {}

PeerStream::~PeerStream() {
  // A sender is stopped (and so this closed) before it goes; nothing to report now.
  if (end_) end_->Disarm();
}

void PeerStream::Read(vantor::BufferPtr buffer, unsigned len, vantor::ReadCompletion completion) {
  // Pausing happens on the thread that issues the next read (inside a
  // delivery), so the flag is seen; only a paused stream takes the lock.
  if (paused_.load()) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (paused_flag_) {
      held_buffer_ = std::move(buffer);
      held_len_ = len;
      held_completion_ = std::move(completion);
      return;
    }
  }
  if (!end_) {
    inner_->Read(std::move(buffer), len, std::move(completion));
    return;
  }
  std::shared_ptr<EndSignal> end = end_;
  inner_->Read(std::move(buffer), len,
               [end, completion = std::move(completion)](bool ok, unsigned count, vantor::BufferPtr buffer) {
                 completion(ok, count, std::move(buffer));
                 if (!ok) end->Fire();
               });
}

void PeerStream::Write(vantor::BufferPtr buffer, unsigned len, vantor::WriteCompletion completion) {
  inner_->Write(std::move(buffer), len, std::move(completion));
}

void PeerStream::WriteUrgent(vantor::BufferPtr buffer, unsigned len, vantor::WriteCompletion completion) {
  inner_->WriteUrgent(std::move(buffer), len, std::move(completion));
}

std::shared_ptr<sockaddr> PeerStream::GetAddress() { return inner_->GetAddress(); }

void PeerStream::Close() {
  inner_->Close();
  vantor::ReadCompletion held;
  vantor::BufferPtr buffer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held = std::move(held_completion_);
    buffer = std::move(held_buffer_);
    held_completion_ = nullptr;
  }
  // Every read completes once: a held one fails with the close.
  if (held) held(false, 0, std::move(buffer));
  if (end_) end_->Fire();
}

void PeerStream::PauseReading() {
  std::lock_guard<std::mutex> lock(mutex_);
  paused_flag_ = true;
  paused_ = true;
}

std::function<void()> PeerStream::Unpause() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!paused_flag_) return nullptr;
  paused_flag_ = false;
  paused_ = false;
  last_resumed_ms_ = NowMs().count();
  if (!held_completion_) return nullptr;
  auto held = std::make_shared<std::tuple<vantor::BufferPtr, unsigned, vantor::ReadCompletion>>(
      std::move(held_buffer_), held_len_, std::move(held_completion_));
  held_completion_ = nullptr;
  return [this, held] { Read(std::move(std::get<0>(*held)), std::get<1>(*held), std::move(std::get<2>(*held))); };
}

}  // namespace tovo
