#include "messaging/stream_based_fd.h"

#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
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

// Bytes of queued writes gathered into one system write.
constexpr unsigned kMaxGathered = 64 * 1024;

// System writes that a thread makes for the queue of a channel whose writes
// never block (a socket, a non-blocking pipe) before it leaves the rest to
// the listener: a writer that finds others' frames queued behind its own
// sends them too, but is not kept writing for them.
constexpr int kWriterRounds = 2;
constexpr int kListenerRounds = 4;
constexpr int kCloseRounds = 64;
constexpr int kUnbounded = 1 << 30;

// A socket (written with the don't-wait flag) or a non-blocking descriptor.
bool WritesNeverBlock(int fd) {
  struct stat info {};
  if (fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode)) return true;
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

}  // namespace

// The state of one stream channel, shared with the listener callbacks through
// weak references so that a callback already running when the channel is
// destroyed on another thread finds the state still there (and closed).
//
// Locking: the read side has a recursive mutex, the write side a plain one;
// Close, and the serving thread after its system read, take the read mutex,
// then the write mutex, never the other way round; either may then take the
// listener's lock to register or remove. No completion is called with any of
// these held, so a completion may take its own locks (a reader's, a
// requester's) and call back into the channel without forming a cycle with a
// thread that holds those locks and calls Read, Write or Close. Close from
// another thread waits, holding none of them, for a read completion in
// progress to return; its caller must not hold a lock that the completion
// path waits for. One thread at a time runs the read completions (the serving
// flag, under the read mutex), so they never overlap and follow the order of
// the bytes. After each completion the serving thread, holding no channel
// lock, may wait for another thread's system write to end before it sends
// what the completion wrote; a system write is made with no lock held, so
// that wait closes no cycle (on a blocking pipe it lasts as long as that
// write blocks). Pause and resume take only the read mutex (then the
// listener's lock).
//
// Writes form one queue, sent front to back by one thread at a time (the
// sending flag), which releases the write mutex for the system write itself:
// a write issued meanwhile joins the queue and goes out with the next system
// write, gathered with the others, instead of waiting for the mutex. Nothing
// ever waits for a system write but Close, which must not close the
// descriptor under it, and a read completion's own writes (below). So frames
// that meet a busy channel leave in fewer, larger segments, with no timer and
// no wait of their own:
// - A write that a read completion issues (an answer to what was read) goes
//   out at once when the channel is idle; behind a system write in progress
//   it is gathered with the others, and the serving thread sends the queue up
//   to it before it runs the next completion. So an answer never waits for
//   the handlers of later frames, and a completion whose write the
//   descriptor takes at once sees that write complete. A completion whose
//   handler only hands the frame on may hold its writes (HoldWrites): they
//   wait for the answers of the frames after it until a completion that does
//   not hold runs (ReleaseHeldWrites) or the serving pass ends, so a burst of
//   such frames is answered in one write and no slow handler holds them.
// - On a socket or a non-blocking pipe, whose writes never block, a write
//   that finds the serving thread inside its system read (which would make
//   the write wait for the descriptor) is left to that thread, which sends it
//   right after the read; and a thread that has made a few system writes for
//   the queue leaves the rest to the listener, which sends it as the
//   descriptor allows. A blocking pipe's writes may block, so there each
//   writer sends until the queue is empty and the listener writes only after
//   a full descriptor drained.
// - An urgent write is placed behind the writes already started and earlier
//   urgent ones; the byte count of the queue is kept in an atomic so that it
//   can be read without the mutex.
class StreamBasedFd::Channel : public std::enable_shared_from_this<Channel> {
 public:
  Channel(int read_fd, int write_fd, IoFunction read, IoFunction write,
          std::shared_ptr<DescriptorListener> listener, std::shared_ptr<DescriptorListener> write_listener)
      : read_function_(std::move(read)),
        read_fd_(read_fd),
        hand_over_(WritesNeverBlock(write_fd)),
        write_function_(std::move(write)),
        write_fd_(write_fd),
        listener_(std::move(listener)),
        write_listener_(write_listener ? std::move(write_listener) : listener_) {}

  void SetWriteFailureHandler(std::function<void()> on_failure) {
    std::lock_guard<std::mutex> lock(write_mutex_);
    if (!on_failure) {
      on_write_failure_ = nullptr;
      return;
    }
    on_write_failure_ = [on_failure = std::move(on_failure)](bool, BufferPtr) { on_failure(); };
  }

  void ResetOnClose() { reset_on_close_.store(true); }

  // The write mutex keeps the descriptor from being closed (and its number
  // reused) under the query.
  uint64_t BytesTaken() {
    std::lock_guard<std::mutex> lock(write_mutex_);
    if (write_fd_ != -1) {
      tcp_info info{};
      socklen_t size = sizeof(info);
      if (getsockopt(write_fd_, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
          size >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked)) {
        return info.tcpi_bytes_acked;
      }
    }
    return written_total_.load(std::memory_order_relaxed);
  }

  size_t UntakenBytes() {
    std::lock_guard<std::mutex> lock(write_mutex_);
    int queued = 0;
    if (write_fd_ == -1 || ioctl(write_fd_, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
    return static_cast<size_t>(queued);
  }

  // Both locks keep the descriptors from being closed (and their numbers
  // reused) under the poll; neither is held across a system read or write.
  bool HungUp() {
    std::lock_guard<std::recursive_mutex> read_lock(read_mutex_);
    std::lock_guard<std::mutex> write_lock(write_mutex_);
    if (read_fd_ == -1) return true;
    pollfd ends[2] = {{read_fd_, 0, 0}, {write_fd_, 0, 0}};
    const nfds_t count = write_fd_ != read_fd_ ? 2 : 1;
    if (::poll(ends, count, 0) <= 0) return false;
    for (nfds_t i = 0; i < count; ++i) {
      if ((ends[i].revents & (POLLHUP | POLLERR)) != 0) return true;
    }
    return false;
  }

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
        if (!paused_) RegisterRead();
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

  // Listener callback: a paused descriptor reports an error or a hang-up (a
  // reset, or both directions shut). Reported once; an orderly close by the
  // peer alone is not one, so the frames it sent before it are still read.
  void OnHungUp() {
    WriteCompletion report;
    {
      std::lock_guard<std::recursive_mutex> lock(read_mutex_);
      if (read_fd_ == -1 || !hang_up_registered_) return;
      DeregisterHangUp();
      std::lock_guard<std::mutex> write_lock(write_mutex_);
      report = on_write_failure_;
    }
    if (report) report(false, nullptr);
  }

  void PauseReading() {
    std::lock_guard<std::recursive_mutex> lock(read_mutex_);
    if (read_fd_ == -1 || paused_) return;
    paused_ = true;
    DeregisterRead();
    // Unread, the stream would show a reset only at our next write: the
    // system's error or hang-up report tells without a read.
    listener_->AddHangUpFd(read_fd_, "Paused socket", WhenReady(&Channel::OnHungUp));
    hang_up_registered_ = true;
  }

  void ResumeReading() {
    std::lock_guard<std::recursive_mutex> lock(read_mutex_);
    if (read_fd_ == -1 || !paused_) return;
    paused_ = false;
    DeregisterHangUp();
    // A serving pass in progress registers as it ends.
    if (read_pending_ && !serving_) RegisterRead();
  }

  size_t QueuedWriteBytes() const { return queued_bytes_.load(std::memory_order_relaxed); }

  // Only the serving thread's completions hold: their writes are the
  // awaited ones.
  void HoldWrites() {
    if (holder_.load() == std::this_thread::get_id()) holding_.store(true);
  }

  void ReleaseHeldWrites() {
    if (holder_.load() != std::this_thread::get_id() || !holding_.exchange(false)) return;
    if (awaited_.load() > 0) SendAwaited();
  }

  void Write(BufferPtr buffer, unsigned len, WriteCompletion completion, bool urgent) {
    std::vector<Finished> finished;
    {
      std::unique_lock<std::mutex> lock(write_mutex_);
      if (write_fd_ == -1) {
        // Closed: refused without a system call, and said once per channel.
        if (!closed_write_logged_) {
          closed_write_logged_ = true;
          LogSocketError(EBADF);
        }
        finished.push_back(Finished{std::move(completion), std::move(buffer), false});
      } else if (!buffer || len == 0 || len > buffer->size()) {
        tovo::LogWrapper().stream() << "Write of " << len << " bytes does not fit its buffer";
        finished.push_back(Finished{std::move(completion), std::move(buffer), false});
      } else {
        const bool awaited = holder_.load() == std::this_thread::get_id();
        Enqueue(PendingWrite{std::move(buffer), len, 0, std::move(completion), urgent, awaited});
        if (awaited && holding_.load()) {
          // Held for the answers of the frames after it (see HoldWrites).
        } else if (sending_ || write_registered_) {
          // Goes out with the system write in progress, or from the listener.
        } else if (hand_over_ && reading_.load()) {
          read_side_sends_ = true;
        } else {
          SendQueued(lock, &finished, hand_over_ ? kWriterRounds : kUnbounded);
        }
      }
    }
    Complete(&finished);
  }

  void SocketReadyToWrite() {
    std::vector<Finished> finished;
    {
      std::unique_lock<std::mutex> lock(write_mutex_);
      if (write_fd_ == -1) return;
      descriptor_full_ = false;
      if (sending_) {
        // The thread in the system write sends the rest or hands it back.
        DeregisterWrite();
        return;
      }
      SendQueued(lock, &finished, hand_over_ ? kListenerRounds : kUnbounded);
    }
    Complete(&finished);
  }

  void Close() {
    // A completion may release the last owner of the channel.
    std::shared_ptr<Channel> self = shared_from_this();
    // Writes issued before the close go out if the descriptor takes them now,
    // as they would have had they not been left to another thread.
    FlushBeforeClose();
    ReadCompletion read_done;
    BufferPtr read_buffer;
    std::deque<PendingWrite> writes;
    {
      std::lock_guard<std::recursive_mutex> read_lock(read_mutex_);
      std::unique_lock<std::mutex> write_lock(write_mutex_);
      // Not while another thread writes to the descriptor.
      write_idle_.wait(write_lock, [this] { return !sending_; });
      if (read_fd_ != -1) {
        DeregisterRead();
        DeregisterHangUp();
        DeregisterWrite();
        if (read_pending_) {
          read_pending_ = false;
          read_done = std::move(read_completion_);
          read_buffer = std::move(read_buffer_);
        }
        writes.swap(writes_);
        queued_bytes_ = 0;
        awaited_ = 0;
        // Bytes read ahead belong to reads that will never be issued.
        std::vector<uint8_t>().swap(ahead_);
        ahead_begin_ = ahead_end_ = 0;
        if (reset_on_close_.load()) {
          const linger reset{1, 0};
          (void)setsockopt(write_fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        }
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
    bool urgent;
    bool awaited;  // issued by a read completion: out before the next one runs
  };
  struct Finished {
    WriteCompletion completion;
    BufferPtr buffer;
    bool ok;
  };

  // Write mutex held. An urgent write goes behind the writes already started
  // (those of a system write in progress, and a front write partly written)
  // and behind earlier urgent ones, ahead of everything else.
  void Enqueue(PendingWrite write) {
    queued_bytes_.fetch_add(write.total, std::memory_order_relaxed);
    if (write.awaited) ++awaited_;
    if (!write.urgent) {
      writes_.push_back(std::move(write));
      return;
    }
    size_t at = sending_ ? in_flight_ : 0;
    if (at == 0 && !writes_.empty() && writes_.front().sent > 0) at = 1;
    while (at < writes_.size() && writes_[at].urgent) ++at;
    writes_.insert(writes_.begin() + static_cast<std::ptrdiff_t>(at), std::move(write));
  }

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
      holder_.store(std::this_thread::get_id());
      holding_.store(false);
      std::vector<Finished> written;  // by the read side, completed once unlocked
      while (read_fd_ != -1 && read_pending_) {
        TakeAhead();
        if (received_ < wanted_) {
          if (!may_read || paused_) break;
          may_read = false;
          const int n = FillFromDescriptor(&written);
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
          // What the completion wrote goes out before the next one runs,
          // unless it held its writes for the answers of the frames after it.
          if (awaited_.load() > 0 && !holding_.load()) SendAwaited();
        }
        delivery_.End();
        lock.lock();
      }
      holder_.store(std::thread::id());
      serving_ = false;
      // Held writes go out before this thread waits for the descriptor again.
      const bool held = holding_.exchange(false);
      if (!ended && read_fd_ != -1) {
        // The completions usually issue the next read, which keeps the registration.
        if (read_pending_ && !paused_) {
          RegisterRead();
        } else {
          DeregisterRead();
        }
      }
      lock.unlock();
      Complete(&written);
      if (held && awaited_.load() > 0) SendAwaited();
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
  // takes, which brings the following frames' bytes with it. Then the writes
  // left to the read side during the read go out; their completions are
  // added to `written`.
  int FillFromDescriptor(std::vector<Finished>* written) {
    const unsigned missing = wanted_ - received_;
    const bool ahead = missing < kReadAhead;
    uint8_t* into = read_buffer_->data() + received_;
    unsigned size = missing;
    if (ahead) {
      if (ahead_.empty()) ahead_.resize(kReadAhead);
      ahead_begin_ = ahead_end_ = 0;
      into = ahead_.data();
      size = kReadAhead;
    }
    if (hand_over_) reading_ = true;
    const int n = read_function_(read_fd_, into, size);
    const int error = errno;
    if (hand_over_) {
      reading_ = false;
      std::unique_lock<std::mutex> lock(write_mutex_);
      if (read_side_sends_) {
        read_side_sends_ = false;
        if (!sending_ && !write_registered_) SendQueued(lock, written, 1);
      }
    }
    if (n > 0) {
      if (ahead) {
        ahead_end_ = static_cast<unsigned>(n);
      } else {
        received_ += static_cast<unsigned>(n);
      }
    }
    errno = error;
    return n;
  }

  // A listener callback that runs `on_ready` while the channel exists.
  std::function<void(int)> WhenReady(void (Channel::*on_ready)()) {
    std::weak_ptr<Channel> weak = weak_from_this();
    return [weak, on_ready](int) {
      if (auto channel = weak.lock()) (channel.get()->*on_ready)();
    };
  }

  // Read mutex held.
  void RegisterRead() {
    if (read_registered_) return;
    listener_->AddReadFd(read_fd_, "Readable Socket", WhenReady(&Channel::OnReadable));
    read_registered_ = true;
  }

  // Read mutex held.
  void DeregisterRead() {
    if (!read_registered_) return;
    listener_->RemoveReadFd(read_fd_);
    read_registered_ = false;
  }

  // Read mutex held.
  void DeregisterHangUp() {
    if (!hang_up_registered_) return;
    listener_->RemoveHangUpFd(read_fd_);
    hang_up_registered_ = false;
  }

  // Write mutex held.
  void DeregisterWrite() {
    if (!write_registered_) return;
    write_listener_->RemoveWriteFd(write_fd_);
    write_registered_ = false;
  }

  // Write mutex held. The listener sends the queue once the descriptor is
  // writable.
  void WatchWritable() {
    if (write_registered_) return;
    write_listener_->AddWriteFd(write_fd_, "Write socket", WhenReady(&Channel::SocketReadyToWrite));
    write_registered_ = true;
  }

  // No channel lock held. Sends the queue up to the last write that a read
  // completion issued, after a system write in progress on another thread
  // (it does not block on a socket), or until the descriptor is full. While
  // the descriptor is full, the listener sends the queue once it drained; a
  // try here would only gather bytes for a write that cannot go out.
  void SendAwaited() {
    std::vector<Finished> finished;
    {
      std::unique_lock<std::mutex> lock(write_mutex_);
      write_idle_.wait(lock, [this] { return !sending_; });
      if (write_fd_ != -1 && awaited_ > 0 && !descriptor_full_) {
        SendQueued(lock, &finished, kUnbounded, true);
      }
    }
    Complete(&finished);
  }

  // Sends what the queue holds as far as the descriptor takes it now, after
  // a system write in progress on another thread.
  void FlushBeforeClose() {
    std::vector<Finished> finished;
    {
      std::unique_lock<std::mutex> lock(write_mutex_);
      write_idle_.wait(lock, [this] { return !sending_; });
      if (write_fd_ != -1 && !writes_.empty()) SendQueued(lock, &finished, kCloseRounds);
    }
    Complete(&finished);
  }

  // Write mutex held. The bytes of one system write: the front write's
  // remaining bytes, or, with more writes queued, as many whole writes behind
  // it as fit one gathered buffer (for a blocking pipe, no more than it takes
  // whole, so a gathered write is never cut short by a reader that goes).
  // They stay put while the mutex is released: only the sending thread takes
  // writes off the queue, and an urgent write goes in behind them. Returns
  // how many writes they cover.
  size_t NextBytes(const uint8_t** data, unsigned* size) {
    PendingWrite& front = writes_.front();
    const unsigned rest = front.total - front.sent;
    const unsigned limit = hand_over_ ? kMaxGathered : PIPE_BUF;
    if (writes_.size() == 1 || rest >= limit) {
      *data = front.buffer->data() + front.sent;
      *size = rest;
      return 1;
    }
    gathered_.clear();
    gathered_.insert(gathered_.end(), front.buffer->begin() + front.sent, front.buffer->begin() + front.total);
    size_t covered = 1;
    for (auto it = writes_.begin() + 1; it != writes_.end(); ++it, ++covered) {
      if (gathered_.size() + it->total > limit) break;
      gathered_.insert(gathered_.end(), it->buffer->begin(), it->buffer->begin() + it->total);
    }
    *data = gathered_.data();
    *size = static_cast<unsigned>(gathered_.size());
    return covered;
  }

  // Write mutex held through `lock`, released for each system write; no
  // other thread is sending. Writes the queue front to back until it is
  // empty, the descriptor is full (then watched until it drains) or
  // `max_rounds` system writes were made (then the listener sends the rest).
  // Each write completes once, in queue order, when its last byte is written.
  void SendQueued(std::unique_lock<std::mutex>& lock, std::vector<Finished>* finished, int max_rounds,
                  bool until_awaited = false) {
    sending_ = true;
    int rounds = 0;
    while (!writes_.empty() && !(until_awaited && awaited_ == 0)) {
      if (rounds++ == max_rounds) {
        WatchWritable();
        break;
      }
      const uint8_t* data = nullptr;
      unsigned size = 0;
      const size_t covered = NextBytes(&data, &size);
      const int fd = write_fd_;
      in_flight_ = covered;
      lock.unlock();
      const int c = write_function_(fd, const_cast<uint8_t*>(data), size);
      const int error = errno;
      lock.lock();
      in_flight_ = 0;
      if (c > 0) {
        descriptor_full_ = false;
        queued_bytes_.fetch_sub(static_cast<unsigned>(c), std::memory_order_relaxed);
        written_total_.fetch_add(static_cast<unsigned>(c), std::memory_order_relaxed);
        unsigned moved = static_cast<unsigned>(c);
        while (moved > 0) {
          PendingWrite& front = writes_.front();
          const unsigned n = std::min(moved, front.total - front.sent);
          front.sent += n;
          moved -= n;
          if (front.sent < front.total) break;
          if (front.awaited) --awaited_;
          finished->push_back(Finished{std::move(front.completion), std::move(front.buffer), true});
          writes_.pop_front();
        }
        continue;
      }
      if (c < 0 && error == EINTR) continue;
      if (c < 0 && (error == EAGAIN || error == EWOULDBLOCK) && write_fd_ != -1) {
        descriptor_full_ = true;
        WatchWritable();
        break;
      }
      // Every write of the failed system write fails, with one line.
      // One line per stream: a peer gone mid-flood fails every write after.
      if (c < 0 && !write_error_logged_) {
        write_error_logged_ = true;
        LogSocketError(error);
      }
      for (size_t i = 0; i < covered; ++i) {
        PendingWrite& front = writes_.front();
        queued_bytes_.fetch_sub(front.total - front.sent, std::memory_order_relaxed);
        if (front.awaited) --awaited_;
        finished->push_back(Finished{std::move(front.completion), std::move(front.buffer), false});
        writes_.pop_front();
      }
      if (on_write_failure_) finished->push_back(Finished{on_write_failure_, nullptr, false});
    }
    if (writes_.empty()) {
      DeregisterWrite();
    } else if (write_fd_ != -1) {
      // Left early for the writes behind the awaited ones: the listener sends them.
      WatchWritable();
    }
    sending_ = false;
    write_idle_.notify_all();
  }

  std::recursive_mutex read_mutex_;
  BufferPtr read_buffer_;
  ReadCompletion read_completion_;
  unsigned wanted_ = 0;
  unsigned received_ = 0;
  bool read_pending_ = false;
  bool read_registered_ = false;
  bool serving_ = false;  // a thread is in Serve
  bool paused_ = false;  // no system reads; the descriptor is watched for a hang-up only
  bool hang_up_registered_ = false;
  std::vector<uint8_t> ahead_;  // bytes read past the pending read
  unsigned ahead_begin_ = 0;
  unsigned ahead_end_ = 0;
  DeliveryTracker delivery_;
  IoFunction read_function_;
  int read_fd_;

  std::mutex write_mutex_;
  std::condition_variable write_idle_;  // sending_ went false
  std::deque<PendingWrite> writes_;
  // Writes covered by the system write in progress: started, so an urgent
  // write goes behind them.
  size_t in_flight_ = 0;
  // Bytes accepted and not yet written, and written so far; read without the mutex.
  std::atomic<size_t> queued_bytes_{0};
  std::atomic<uint64_t> written_total_{0};
  bool write_registered_ = false;  // the listener sends when writable
  bool descriptor_full_ = false;  // the last system write found no room
  bool sending_ = false;  // a thread is in a system write for the queue
  // Writes never block (socket, non-blocking pipe), so busy writers may hand over.
  const bool hand_over_;
  // The serving thread is inside its system read; writes issued meanwhile
  // are left to it (under the write mutex).
  std::atomic<bool> reading_{false};
  bool read_side_sends_ = false;
  // The thread running read completions, whose writes go out before its
  // next completion; and how many of them are queued (changed under the
  // mutex, read without it after each completion).
  std::atomic<std::thread::id> holder_{std::thread::id()};
  std::atomic<size_t> awaited_{0};
  // The serving thread's completions hold their writes (see HoldWrites).
  std::atomic<bool> holding_{false};
  bool closed_write_logged_ = false;
  bool write_error_logged_ = false;
  std::vector<uint8_t> gathered_;  // queued writes copied for one system write
  WriteCompletion on_write_failure_;  // run after a failed system write's completions
  std::atomic<bool> reset_on_close_{false};
  IoFunction write_function_;
  int write_fd_;

  std::shared_ptr<DescriptorListener> listener_;
  std::shared_ptr<DescriptorListener> write_listener_;  // listener_ unless given its own
};

StreamBasedFd::StreamBasedFd(int read_fd, int write_fd, IoFunction read, IoFunction write,
                             std::shared_ptr<DescriptorListener> listener,
                             std::shared_ptr<DescriptorListener> write_listener)
    : channel_(std::make_shared<Channel>(read_fd, write_fd, std::move(read), std::move(write),
                                         std::move(listener), std::move(write_listener))) {}

StreamBasedFd::~StreamBasedFd() { channel_->Close(); }

void StreamBasedFd::Read(BufferPtr buffer, unsigned len, ReadCompletion completion) {
  channel_->Read(std::move(buffer), len, std::move(completion));
}

void StreamBasedFd::Write(BufferPtr buffer, unsigned len, WriteCompletion completion) {
  channel_->Write(std::move(buffer), len, std::move(completion), false);
}

void StreamBasedFd::WriteUrgent(BufferPtr buffer, unsigned len, WriteCompletion completion) {
  channel_->Write(std::move(buffer), len, std::move(completion), true);
}

size_t StreamBasedFd::QueuedWriteBytes() const { return channel_->QueuedWriteBytes(); }

void StreamBasedFd::PauseReading() { channel_->PauseReading(); }

void StreamBasedFd::ResumeReading() { channel_->ResumeReading(); }

void StreamBasedFd::HoldWrites() { channel_->HoldWrites(); }

void StreamBasedFd::ReleaseHeldWrites() { channel_->ReleaseHeldWrites(); }

void StreamBasedFd::SetWriteFailureHandler(std::function<void()> on_failure) {
  channel_->SetWriteFailureHandler(std::move(on_failure));
}

void StreamBasedFd::ResetOnClose() { channel_->ResetOnClose(); }

bool StreamBasedFd::HungUp() { return channel_->HungUp(); }

uint64_t StreamBasedFd::BytesTaken() { return channel_->BytesTaken(); }

size_t StreamBasedFd::UntakenBytes() { return channel_->UntakenBytes(); }

void StreamBasedFd::Close() { channel_->Close(); }

}  // namespace vantor
