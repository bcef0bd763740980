#include "messaging/stream_based_fd.h"

#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <vector>

#include "messaging/delivery_tracker.h"
#include "messaging/descriptor_listener.h"
#include "messaging/posix_io.h"
#include "runtime/log.h"

namespace vantor {

// The state of one stream channel, shared with the listener callbacks through
// weak references so that a callback already running when the channel is
// destroyed on another thread finds the state still there (and closed).
//
// Locking: the read side and the write side each have a recursive mutex;
// Close takes the read mutex, then the write mutex; either may then take the
// listener's lock to register or remove. No completion is called with any of
// these held, so a completion may take its own locks (a reader's, a
// requester's) and call back into the channel without forming a cycle with a
// thread that holds those locks and calls Read, Write or Close. Close from
// another thread waits, holding none of them, for a read completion in
// progress to return; its caller must not hold a lock that the completion
// path waits for.
class StreamBasedFd::Channel : public std::enable_shared_from_this<Channel> {
 public:
  Channel(int read_fd, int write_fd, IoFunction read, IoFunction write,
          std::shared_ptr<DescriptorListener> listener)
      : read_function_(std::move(read)),
        read_fd_(read_fd),
        write_function_(std::move(write)),
        write_fd_(write_fd),
        listener_(std::move(listener)) {}

  void Read(BufferPtr buffer, unsigned len, ReadCompletion completion) {
    ReadCompletion displaced;
    BufferPtr displaced_buffer;
    bool refused = false;
    bool empty = false;
    {
      std::lock_guard<std::recursive_mutex> lock(read_mutex_);
      if (read_fd_ == -1) {
        refused = true;
      } else if (!buffer || buffer->size() < len) {
        tovo::LogWrapper().stream() << "Read buffer smaller than the read";
        refused = true;
      } else if (len == 0) {
        empty = true;
      } else {
        if (read_pending_) {
          displaced = std::move(read_completion_);
          displaced_buffer = std::move(read_buffer_);
        }
        read_buffer_ = std::move(buffer);
        received_ = 0;
        wanted_ = len;
        read_completion_ = std::move(completion);
        read_pending_ = true;
        if (!read_registered_) {
          std::weak_ptr<Channel> weak = weak_from_this();
          listener_->AddReadFd(read_fd_, "Readable Socket", [weak](int) {
            if (auto channel = weak.lock()) channel->OnReadable();
          });
          read_registered_ = true;
        }
      }
    }
    if (displaced) displaced(false, 0, std::move(displaced_buffer));
    if (refused) completion(false, 0, std::move(buffer));
    if (empty) completion(true, 0, std::move(buffer));
  }

  void OnReadable() {
    ReadCompletion done;
    BufferPtr buffer;
    unsigned count = 0;
    {
      std::lock_guard<std::recursive_mutex> lock(read_mutex_);
      if (read_fd_ == -1) return;
      if (!read_pending_) {
        DeregisterRead();
        return;
      }
      int n = read_function_(read_fd_, read_buffer_->data() + received_, wanted_ - received_);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n > 0) {
        received_ += static_cast<unsigned>(n);
        if (received_ < wanted_) return;
        read_pending_ = false;
        count = received_;
        done = std::move(read_completion_);
        buffer = std::move(read_buffer_);
        delivery_.Begin();
      }
    }
    if (!done) {
      // End of stream or a read error.
      Close();
      return;
    }
    done(true, count, std::move(buffer));
    delivery_.End();
    std::lock_guard<std::recursive_mutex> lock(read_mutex_);
    // The completion usually issues the next read, which keeps the registration.
    if (!read_pending_ && read_fd_ != -1) DeregisterRead();
  }

  void Write(BufferPtr buffer, unsigned len, WriteCompletion completion) {
    std::vector<Finished> finished;
    {
      std::lock_guard<std::recursive_mutex> lock(write_mutex_);
      if (!buffer || len == 0 || len > buffer->size()) {
        tovo::LogWrapper().stream() << "Write of " << len << " bytes does not fit its buffer";
        finished.push_back(Finished{std::move(completion), std::move(buffer), false});
      } else {
        writes_.push_back(PendingWrite{std::move(buffer), len, 0, std::move(completion)});
        // Behind another write, this one goes out when that one is done.
        if (writes_.size() == 1) SendQueued(&finished);
      }
    }
    Complete(&finished);
  }

  void SocketReadyToWrite() {
    std::vector<Finished> finished;
    {
      std::lock_guard<std::recursive_mutex> lock(write_mutex_);
      if (write_fd_ == -1) return;
      SendQueued(&finished);
    }
    Complete(&finished);
  }

  void Close() {
    ReadCompletion read_done;
    BufferPtr read_buffer;
    std::deque<PendingWrite> writes;
    {
      std::lock_guard<std::recursive_mutex> read_lock(read_mutex_);
      std::lock_guard<std::recursive_mutex> write_lock(write_mutex_);
      if (read_fd_ != -1) {
        DeregisterRead();
        DeregisterWrite();
        if (read_pending_) {
          read_pending_ = false;
          read_done = std::move(read_completion_);
          read_buffer = std::move(read_buffer_);
        }
        writes.swap(writes_);
        close(read_fd_);
        if (write_fd_ != read_fd_) close(write_fd_);
        read_fd_ = -1;
        write_fd_ = -1;
      }
    }
    // Also when closed already: a delivery may still be finishing.
    delivery_.AwaitOthers();
    if (read_done) read_done(false, 0, std::move(read_buffer));
    for (PendingWrite& write : writes) {
      if (write.completion) write.completion(false, std::move(write.buffer));
    }
  }

 private:
  struct PendingWrite {
    BufferPtr buffer;
    unsigned total;
    unsigned sent;
    WriteCompletion completion;
  };
  struct Finished {
    WriteCompletion completion;
    BufferPtr buffer;
    bool ok;
  };

  static void Complete(std::vector<Finished>* finished) {
    for (Finished& f : *finished) {
      if (f.completion) f.completion(f.ok, std::move(f.buffer));
    }
  }

  // Read mutex held.
  void DeregisterRead() {
    if (!read_registered_) return;
    listener_->RemoveReadFd(read_fd_);
    read_registered_ = false;
  }

  // Write mutex held.
  void DeregisterWrite() {
    if (!write_registered_) return;
    listener_->RemoveWriteFd(write_fd_);
    write_registered_ = false;
  }

  // Write mutex held. Writes the queue front to back until it is empty or the
  // descriptor is full; a full descriptor is watched until it drains.
  void SendQueued(std::vector<Finished>* finished) {
    while (!writes_.empty()) {
      PendingWrite& front = writes_.front();
      int c = write_function_(write_fd_, front.buffer->data() + front.sent, front.total - front.sent);
      if (c > 0) {
        front.sent += static_cast<unsigned>(c);
        if (front.sent < front.total) continue;
        finished->push_back(Finished{std::move(front.completion), std::move(front.buffer), true});
        writes_.pop_front();
        continue;
      }
      if (c < 0 && errno == EINTR) continue;
      if (c < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && write_fd_ != -1) {
        if (!write_registered_) {
          std::weak_ptr<Channel> weak = weak_from_this();
          listener_->AddWriteFd(write_fd_, "Write socket", [weak](int) {
            if (auto channel = weak.lock()) channel->SocketReadyToWrite();
          });
          write_registered_ = true;
        }
        return;
      }
      if (c < 0) LogSocketError(errno);
      finished->push_back(Finished{std::move(front.completion), std::move(front.buffer), false});
      writes_.pop_front();
    }
    DeregisterWrite();
  }

  std::recursive_mutex read_mutex_;
  BufferPtr read_buffer_;
  ReadCompletion read_completion_;
  unsigned wanted_ = 0;
  unsigned received_ = 0;
  bool read_pending_ = false;
  bool read_registered_ = false;
  DeliveryTracker delivery_;
  IoFunction read_function_;
  int read_fd_;

  std::recursive_mutex write_mutex_;
  std::deque<PendingWrite> writes_;
  bool write_registered_ = false;
  IoFunction write_function_;
  int write_fd_;

  std::shared_ptr<DescriptorListener> listener_;
};

StreamBasedFd::StreamBasedFd(int read_fd, int write_fd, IoFunction read, IoFunction write,
                             std::shared_ptr<DescriptorListener> listener)
    : channel_(std::make_shared<Channel>(read_fd, write_fd, std::move(read), std::move(write),
                                         std::move(listener))) {}

StreamBasedFd::~StreamBasedFd() { channel_->Close(); }

void StreamBasedFd::Read(BufferPtr buffer, unsigned len, ReadCompletion completion) {
  channel_->Read(std::move(buffer), len, std::move(completion));
}

void StreamBasedFd::Write(BufferPtr buffer, unsigned len, WriteCompletion completion) {
  channel_->Write(std::move(buffer), len, std::move(completion));
}

void StreamBasedFd::Close() { channel_->Close(); }

}  // namespace vantor
