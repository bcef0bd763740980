#include "bridge/ipc_pipe_channel.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "messaging/descriptor_listener.h"
#include "messaging/posix_stream_pipe.h"
#include "runtime/log.h"

namespace tovo_orlith {

// The pipe and the bound's state, shared with the write completions through
// weak references, so that a completion that runs while the channel goes
// finds it closed instead of gone.
//
// Locking: `mutex_` guards the counters and flags below and is held across
// the pipe's PauseReading and ResumeReading, so that pause and resume take
// effect in the order they were decided; it is taken before the pipe's read
// lock, never after (the pipe calls its completions, and so our Written, with
// none of its locks held). It is never held across a pipe Read, Write or
// Close, which may complete at once or wait for a read completion in
// progress, and it is released while an event waits for room.
class IpcPipeChannel::Flow : public std::enable_shared_from_this<Flow> {
 public:
  Flow(std::unique_ptr<vantor::PosixStreamPipe> pipe, std::shared_ptr<vantor::DescriptorListener> listener)
      : pipe_(std::move(pipe)), listener_(std::move(listener)) {}

  vantor::PosixStreamPipe& pipe() { return *pipe_; }

  void Send(vantor::BufferPtr buffer, unsigned len, vantor::WriteCompletion completion, bool urgent) {
    // The listener thread writes the responses and must never wait.
    const bool may_wait = !listener_ || !listener_->IsLoopThread();
    bool dropped = false;
    bool first_drop = false;
    bool paused = false;
    size_t queued = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (may_wait && !closed_ && queued_ >= kMaxQueuedBytes) {
        if (!dropping_) {
          ++waiting_;
          room_.wait_for(lock, kEventRoomWait, [this] { return queued_ < kMaxQueuedBytes || closed_; });
          --waiting_;
        }
        if (!closed_ && queued_ >= kMaxQueuedBytes) {
          first_drop = !dropping_;
          dropping_ = true;
          ++dropped_;
          ++dropped_unreported_;
          dropped = true;
        }
      }
      if (!dropped) {
        queued_ += len;
        if (!paused_ && !closed_ && queued_ > kMaxQueuedBytes) {
          paused_ = true;
          pipe_->PauseReading();
          paused = true;
        }
      }
      queued = queued_;
    }
    if (paused) {
      tovo::LogWrapper().stream() << "IPC: " << queued
                                  << " bytes wait for the Java side; no requests are read until it reads";
    }
    if (first_drop) {
      tovo::LogWrapper().stream() << "IPC: the Java side reads nothing (" << queued
                                  << " bytes wait); dropping events until it does";
    }
    if (dropped) {
      if (completion) completion(false, std::move(buffer));
      return;
    }
    std::weak_ptr<Flow> weak = weak_from_this();
    vantor::WriteCompletion done = [weak, len, completion = std::move(completion)](bool ok,
                                                                                  vantor::BufferPtr b) {
      if (std::shared_ptr<Flow> flow = weak.lock()) flow->Written(len);
      if (completion) completion(ok, std::move(b));
    };
    if (urgent) {
      pipe_->WriteUrgent(std::move(buffer), len, std::move(done));
    } else {
      pipe_->Write(std::move(buffer), len, std::move(done));
    }
  }

  void Close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
      room_.notify_all();
    }
    pipe_->Close();
  }

  size_t queued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queued_;
  }
  bool paused() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return paused_;
  }
  uint64_t dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
  }

 private:
  // A write has completed (written, or failed): its bytes no longer wait.
  void Written(unsigned len) {
    uint64_t reported = 0;
    bool resumed = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queued_ -= len;
      if (queued_ < kMaxQueuedBytes) {
        if (waiting_ > 0) room_.notify_all();
        if (dropping_) {
          dropping_ = false;
          reported = dropped_unreported_;
          dropped_unreported_ = 0;
        }
      }
      if (paused_ && queued_ <= kResumeBelowBytes) {
        paused_ = false;
        if (!closed_) pipe_->ResumeReading();
        resumed = !closed_;
      }
    }
    if (reported > 0) {
      tovo::LogWrapper().stream() << "IPC: the Java side reads again; " << reported
                                  << " events were dropped meanwhile";
    }
    if (resumed) tovo::LogWrapper().stream() << "IPC: reading requests again";
  }

  std::unique_ptr<vantor::PosixStreamPipe> pipe_;
  std::shared_ptr<vantor::DescriptorListener> listener_;

  mutable std::mutex mutex_;
  std::condition_variable room_;  // queued_ went below the bound, or closed
  size_t queued_ = 0;             // bytes of writes not yet complete
  bool paused_ = false;           // the pipe reads nothing for the backlog
  bool dropping_ = false;         // events are dropped at once until there is room
  bool closed_ = false;
  int waiting_ = 0;               // events waiting for room
  uint64_t dropped_ = 0;
  uint64_t dropped_unreported_ = 0;  // dropped in the current episode
};

std::unique_ptr<IpcPipeChannel> IpcPipeChannel::Create(int* peer_read_fd, int* peer_write_fd,
                                                       std::shared_ptr<vantor::DescriptorListener> listener) {
  std::unique_ptr<vantor::PosixStreamPipe> pipe = vantor::PosixStreamPipe::Create(
      peer_read_fd, peer_write_fd, listener, vantor::PipeWrites::kNonBlocking);
  if (!pipe) return nullptr;
  return std::make_unique<IpcPipeChannel>(std::move(pipe), std::move(listener));
}

IpcPipeChannel::IpcPipeChannel(std::unique_ptr<vantor::PosixStreamPipe> pipe,
                               std::shared_ptr<vantor::DescriptorListener> listener)
    : flow_(std::make_shared<Flow>(std::move(pipe), std::move(listener))) {}

IpcPipeChannel::~IpcPipeChannel() { flow_->Close(); }

void IpcPipeChannel::Read(vantor::BufferPtr buffer, unsigned len, vantor::ReadCompletion completion) {
  flow_->pipe().Read(std::move(buffer), len, std::move(completion));
}

void IpcPipeChannel::Write(vantor::BufferPtr buffer, unsigned len, vantor::WriteCompletion completion) {
  flow_->Send(std::move(buffer), len, std::move(completion), false);
}

void IpcPipeChannel::WriteUrgent(vantor::BufferPtr buffer, unsigned len,
                                 vantor::WriteCompletion completion) {
  flow_->Send(std::move(buffer), len, std::move(completion), true);
}

void IpcPipeChannel::Close() { flow_->Close(); }

size_t IpcPipeChannel::QueuedWriteBytes() const { return flow_->queued(); }

bool IpcPipeChannel::ReadingPaused() const { return flow_->paused(); }

uint64_t IpcPipeChannel::DroppedEvents() const { return flow_->dropped(); }

}  // namespace tovo_orlith
