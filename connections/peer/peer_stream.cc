#include "connections/peer/peer_stream.h"

#include <tuple>
#include <utility>

#include "runtime/thread_name.h"

namespace tovo {

PeerStream::PeerStream(std::unique_ptr<vantor::AsyncStreamSocket> inner, std::function<void()> on_end,
                       Defer defer)
    : inner_(std::move(inner)), ending_(std::make_shared<Ending>()) {
  ending_->on_end = std::move(on_end);
  if (defer) {
    // A stream we read sees its end on the read side, behind what the peer
    // sent before it; one whose reading is held back (a slow application)
    // would see it only once the application caught up, so a refused write
    // tells, and so does the system's report of a reset while paused.
    inner_->SetWriteFailureHandler([ending = ending_, defer = std::move(defer)] {
      if (!ending->ended.load() && ending->paused.load()) defer([ending] { ending->End(); });
    });
  }
}

PeerStream::~PeerStream() {
  // A sender is stopped (and so this closed) before it goes; nothing to report
  // now. The channel goes first: a read it fails on the way still finds us.
  ending_->ended = true;
  inner_.reset();
}

void PeerStream::Read(vantor::BufferPtr buffer, unsigned len, vantor::ReadCompletion completion) {
  // Pausing happens on the thread that issues the next read (inside a
  // delivery), so the flag is seen; only a paused stream takes the lock.
  if (ending_->paused.load()) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (paused_flag_) {
      held_buffer_ = std::move(buffer);
      held_len_ = len;
      held_completion_ = std::move(completion);
      return;
    }
  }
  // One read at a time: its completion waits here, and the channel gets a
  // completion small enough to cost no allocation. The channel completes no
  // read once it is gone, and it goes before us.
  read_completion_ = std::move(completion);
  inner_->Read(std::move(buffer), len, [this](bool ok, unsigned count, vantor::BufferPtr buffer) {
    vantor::ReadCompletion done = std::move(read_completion_);
    read_completion_ = nullptr;
    // The completion may release our last owner: the end is reported first,
    // and nothing of ours is touched after it.
    if (!ok) ending_->End();
    if (done) done(ok, count, std::move(buffer));
  });
}

void PeerStream::Write(vantor::BufferPtr buffer, unsigned len, vantor::WriteCompletion completion) {
  inner_->Write(std::move(buffer), len, std::move(completion));
}

void PeerStream::WriteUrgent(vantor::BufferPtr buffer, unsigned len, vantor::WriteCompletion completion) {
  inner_->WriteUrgent(std::move(buffer), len, std::move(completion));
}

std::shared_ptr<sockaddr> PeerStream::GetAddress() { return inner_->GetAddress(); }

// Callers hold the stream (a reader stopping keeps its own reference), so
// the pending read's completion cannot release it under the inner Close.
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
  // Every read completes once: a held one fails with the close, after the
  // end is reported, as its completion may release us.
  ending_->End();
  if (held) held(false, 0, std::move(buffer));
}

// The inner stream is paused too, outside our leaf lock, only so that it
// watches for a reset meanwhile (the held read issues no system read anyway).
// Pause and Unpause are serialised by their caller.
void PeerStream::PauseReading() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_flag_ = true;
    ending_->paused = true;
  }
  inner_->PauseReading();
}

std::function<void()> PeerStream::Unpause() {
  std::shared_ptr<std::tuple<vantor::BufferPtr, unsigned, vantor::ReadCompletion>> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!paused_flag_) return nullptr;
    paused_flag_ = false;
    ending_->paused = false;
    last_resumed_ms_ = NowMs().count();
    if (held_completion_) {
      held = std::make_shared<std::tuple<vantor::BufferPtr, unsigned, vantor::ReadCompletion>>(
          std::move(held_buffer_), held_len_, std::move(held_completion_));
      held_completion_ = nullptr;
    }
  }
  inner_->ResumeReading();
  if (!held) return nullptr;
  return [this, held] { Read(std::move(std::get<0>(*held)), std::get<1>(*held), std::move(std::get<2>(*held))); };
}

}  // namespace tovo
