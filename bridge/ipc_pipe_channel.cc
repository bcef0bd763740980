#include "bridge/ipc_pipe_channel.h"

#include <mutex>
#include <utility>

#include "messaging/descriptor_listener.h"
#include "messaging/posix_stream_pipe.h"
#include "runtime/log.h"

namespace tovo_orlith {
namespace {

bool& ResponseWriteFlag() {
  static thread_local bool active = false;
  return active;
}

}  // namespace

IpcPipeChannel::ScopedResponseWrite::ScopedResponseWrite() : outer_(ResponseWriteFlag()) {
  ResponseWriteFlag() = true;
}

IpcPipeChannel::ScopedResponseWrite::~ScopedResponseWrite() { ResponseWriteFlag() = outer_; }

bool IpcPipeChannel::ScopedResponseWrite::Active() { return ResponseWriteFlag(); }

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
// progress, and nothing waits while holding it.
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
    const bool response = ScopedResponseWrite::Active();
    bool paused = false;
    size_t owed = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queued_ += len;
      if (response) {
        owed_ += len;
        if (!paused_ && !closed_ && owed_ > kMaxOwedResponseBytes) {
          paused_ = true;
          pipe_->PauseReading();
          paused = true;
          owed = owed_;
        }
      }
    }
    if (paused) {
      tovo::LogWrapper().stream() << "IPC: " << owed
                                  << " bytes of responses wait for the Java side; no requests are read until "
                                     "it reads";
    }
    std::weak_ptr<Flow> weak = weak_from_this();
    vantor::WriteCompletion done = [weak, len, response, completion = std::move(completion)](
                                       bool ok, vantor::BufferPtr b) {
      if (std::shared_ptr<Flow> flow = weak.lock()) flow->Written(len, response);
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
    }
    pipe_->Close();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }
  size_t queued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queued_;
  }
  size_t owed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return owed_;
  }
  bool paused() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return paused_;
  }

 private:
  // A write has completed (written, or failed): its bytes no longer wait.
  void Written(unsigned len, bool response) {
    bool resumed = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queued_ -= len;
      if (response) owed_ -= len;
      if (paused_ && owed_ <= kResumeBelowBytes) {
        paused_ = false;
        if (!closed_) pipe_->ResumeReading();
        resumed = !closed_;
      }
    }
    if (resumed) tovo::LogWrapper().stream() << "IPC: reading requests again";
  }

  std::unique_ptr<vantor::PosixStreamPipe> pipe_;
  std::shared_ptr<vantor::DescriptorListener> listener_;  // the pipe's reader, kept while we live
  std::shared_ptr<vantor::DescriptorListener> writer_;

  mutable std::mutex mutex_;
  size_t queued_ = 0;    // bytes of writes not yet complete
  size_t owed_ = 0;      // of those, responses
  bool paused_ = false;  // the pipe reads nothing for the owed responses
  bool closed_ = false;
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

size_t IpcPipeChannel::OwedResponseBytes() const { return flow_->owed(); }

bool IpcPipeChannel::JavaSideGone() const { return flow_->Closed() || flow_->pipe().HungUp(); }

bool IpcPipeChannel::ReadingPaused() const { return flow_->paused(); }

}  // namespace tovo_orlith
