#include "messaging/stream_based_fd.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "messaging/delivery_tracker.h"
#include "messaging/descriptor_listener.h"
#include "messaging/posix_io.h"
#include "runtime/log.h"

namespace vantor {
namespace {

// Bytes one system read may take beyond the pending read. A few dozen small
// frames: enough to spare most system calls and wake-ups under load, small
// enough to bound one wake-up's work.
constexpr unsigned kReadAhead = 4096;

}  // namespace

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
// path waits for. One thread at a time runs the read completions (the serving
// flag, under the read mutex), so they never overlap and follow the order of
// the bytes.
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
    bool serve_here = false;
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
        RegisterRead();
        // Inside a delivery the serving loop picks the read up; otherwise
        // bytes read ahead earlier would wait for a readiness that may never
        // come, so this thread hands them over.
        serve_here = !serving_ && ahead_begin_ < ahead_end_;
      }
    }
    if (displaced) displaced(false, 0, std::move(displaced_buffer));
    if (refused) completion(false, 0, std::move(buffer));
    if (empty) completion(true, 0, std::move(buffer));
    if (serve_here) {
      // A completion may drop the last owner of the channel.
      std::shared_ptr<Channel> self = shared_from_this();
      Serve(false);
    }
  }

  // Listener callback: the read descriptor is readable.
  void OnReadable() { Serve(true); }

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
        // Bytes read ahead belong to reads that will never be issued.
        std::vector<uint8_t>().swap(ahead_);
        ahead_begin_ = ahead_end_ = 0;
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

  // Completes pending reads from the bytes read ahead and, with `may_read`,
  // from at most one system read (the one the listener's readiness report
  // allows: the descriptor is blocking). Reads that completions issue are
  // served in the same loop rather than by recursion, so a burst of frames
  // costs one wake-up and one system read per read-ahead buffer; the work of
  // one wake-up stays bounded by that buffer, as for any other descriptor of
  // the listener.
  void Serve(bool may_read) {
    bool ended = false;
    {
      std::unique_lock<std::recursive_mutex> lock(read_mutex_);
      if (read_fd_ == -1) return;
      if (serving_) {
        // Another thread is serving from the read-ahead; it registers again
        // when it needs the descriptor.
        if (may_read) DeregisterRead();
        return;
      }
      serving_ = true;
      while (read_fd_ != -1 && read_pending_) {
        TakeAhead();
        if (received_ < wanted_) {
          if (!may_read) break;
          may_read = false;
          const int n = FillFromDescriptor();
          if (n > 0) continue;
          // EINTR or EAGAIN: the listener reports the descriptor again.
          ended = !(n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK));
          break;
        }
        read_pending_ = false;
        const unsigned count = received_;
        delivery_.Begin();
        {
          ReadCompletion done = std::move(read_completion_);
          BufferPtr buffer = std::move(read_buffer_);
          lock.unlock();
          done(true, count, std::move(buffer));
        }
        delivery_.End();
        lock.lock();
      }
      serving_ = false;
      if (!ended && read_fd_ != -1) {
        // The completions usually issue the next read, which keeps the registration.
        if (read_pending_) {
          RegisterRead();
        } else {
          DeregisterRead();
        }
      }
    }
    // End of stream or a read error.
    if (ended) Close();
  }

  // Read mutex held. Moves read-ahead bytes into the pending read.
  void TakeAhead() {
    const unsigned n = std::min(ahead_end_ - ahead_begin_, wanted_ - received_);
    if (n == 0) return;
    std::memcpy(read_buffer_->data() + received_, ahead_.data() + ahead_begin_, n);
    received_ += n;
    ahead_begin_ += n;
  }

  // Read mutex held, read-ahead empty. One system read: straight into the
  // pending buffer when the rest is large, else as much as the read-ahead
  // takes, which brings the following frames' bytes with it.
  int FillFromDescriptor() {
    const unsigned missing = wanted_ - received_;
    if (missing >= kReadAhead) {
      const int n = read_function_(read_fd_, read_buffer_->data() + received_, missing);
      if (n > 0) received_ += static_cast<unsigned>(n);
      return n;
    }
    if (ahead_.empty()) ahead_.resize(kReadAhead);
    ahead_begin_ = ahead_end_ = 0;
    const int n = read_function_(read_fd_, ahead_.data(), kReadAhead);
    if (n > 0) ahead_end_ = static_cast<unsigned>(n);
    return n;
  }

  // Read mutex held.
  void RegisterRead() {
    if (read_registered_) return;
    std::weak_ptr<Channel> weak = weak_from_this();
    listener_->AddReadFd(read_fd_, "Readable Socket", [weak](int) {
      if (auto channel = weak.lock()) channel->OnReadable();
    });
    read_registered_ = true;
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
  bool serving_ = false;  // a thread is in Serve
  std::vector<uint8_t> ahead_;  // bytes read past the pending read
  unsigned ahead_begin_ = 0;
  unsigned ahead_end_ = 0;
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
