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
// none of its locks held). A writer's release is asked under it and takes
// only leaf locks. It is never held across a pipe Read, Write or Close,
// which may complete at once or wait for a read completion in progress, and
// it is released while a writer waits for room. The waiting writers wait for
// the pipe's own write thread alone, never for the listener thread.
class IpcPipeChannel::Flow : public std::enable_shared_from_this<Flow> {
 public:
  Flow(std::unique_ptr<vantor::PosixStreamPipe> pipe, std::shared_ptr<vantor::DescriptorListener> listener,
       std::shared_ptr<vantor::DescriptorListener> writer)
      : pipe_(std::move(pipe)), listener_(std::move(listener)), writer_(std::move(writer)) {}

  ~Flow() {
    if (writer_) writer_->Stop();
  }

  vantor::PosixStreamPipe& pipe() { return *pipe_; }

  void Send(vantor::BufferPtr buffer, unsigned len, vantor::WriteCompletion completion, bool urgent) {
    // The listener thread writes the responses and must never wait.
    const bool may_wait = !listener_ || !listener_->IsLoopThread();
    const std::function<bool()>* release = may_wait ? ScopedWriteRelease::Current() : nullptr;
    bool paused = false;
    bool first_wait = false;
    size_t queued = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const auto room = [&] { return queued_ < kMaxQueuedBytes || closed_ || (release && (*release)()); };
      if (may_wait && !room()) {
        first_wait = !held_up_;
        held_up_ = true;
        queued = queued_;
        if (first_wait) {
          lock.unlock();
          tovo::LogWrapper().stream() << "IPC: the Java side reads nothing (" << queued
                                      << " bytes wait); events wait for it";
          lock.lock();
        }
        ++waiting_;
        room_.wait(lock, room);
        --waiting_;
      }
      queued_ += len;
      if (!paused_ && !closed_ && queued_ > kMaxQueuedBytes) {
        paused_ = true;
        pipe_->PauseReading();
        paused = true;
      }
      queued = queued_;
    }
    if (paused) {
      tovo::LogWrapper().stream() << "IPC: " << queued
                                  << " bytes wait for the Java side; no requests are read until it reads";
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

  void WakeWaiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_ > 0) room_.notify_all();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }

  size_t queued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queued_;
  }
  bool paused() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return paused_;
  }
  int waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
  }

 private:
  // A write has completed (written, or failed): its bytes no longer wait.
  void Written(unsigned len) {
    bool resumed = false;
    bool reads_again = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queued_ -= len;
      if (queued_ < kMaxQueuedBytes && waiting_ > 0) room_.notify_all();
      // One pair of lines per episode, not per event: it ends at half the bound.
      if (held_up_ && queued_ <= kResumeBelowBytes) {
        reads_again = true;
        held_up_ = false;
      }
      if (paused_ && queued_ <= kResumeBelowBytes) {
        paused_ = false;
        if (!closed_) pipe_->ResumeReading();
        resumed = !closed_;
      }
    }
    if (reads_again) tovo::LogWrapper().stream() << "IPC: the Java side reads again";
    if (resumed) tovo::LogWrapper().stream() << "IPC: reading requests again";
  }

  std::unique_ptr<vantor::PosixStreamPipe> pipe_;
  std::shared_ptr<vantor::DescriptorListener> listener_;
  std::shared_ptr<vantor::DescriptorListener> writer_;

  mutable std::mutex mutex_;
  std::condition_variable room_;  // queued_ went below the bound, closed, or a release may hold
  size_t queued_ = 0;             // bytes of writes not yet complete
  bool paused_ = false;           // the pipe reads nothing for the backlog
  bool held_up_ = false;          // writers waited since the backlog was last at half the bound
  bool closed_ = false;
  int waiting_ = 0;               // writers waiting for room
};

std::unique_ptr<IpcPipeChannel> IpcPipeChannel::Create(int* peer_read_fd, int* peer_write_fd,
                                                       std::shared_ptr<vantor::DescriptorListener> listener) {
  auto writer = std::make_shared<vantor::DescriptorListener>();
  if (!writer->Start()) return nullptr;
  std::unique_ptr<vantor::PosixStreamPipe> pipe = vantor::PosixStreamPipe::Create(
      peer_read_fd, peer_write_fd, listener, vantor::PipeWrites::kNonBlocking, writer);
  if (!pipe) {
    writer->Stop();
    return nullptr;
  }
  return std::make_unique<IpcPipeChannel>(std::move(pipe), std::move(listener), std::move(writer));
}

IpcPipeChannel::IpcPipeChannel(std::unique_ptr<vantor::PosixStreamPipe> pipe,
                               std::shared_ptr<vantor::DescriptorListener> listener,
                               std::shared_ptr<vantor::DescriptorListener> writer)
    : flow_(std::make_shared<Flow>(std::move(pipe), std::move(listener), std::move(writer))) {}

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

void IpcPipeChannel::WakeWaitingWriters() const { flow_->WakeWaiting(); }

bool IpcPipeChannel::JavaSideGone() const { return flow_->Closed() || flow_->pipe().HungUp(); }

bool IpcPipeChannel::ReadingPaused() const { return flow_->paused(); }

int IpcPipeChannel::WaitingWriters() const { return flow_->waiting(); }

}  // namespace tovo_orlith
