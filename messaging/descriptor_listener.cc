#include "messaging/descriptor_listener.h"

#include <poll.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "messaging/notify_descriptor.h"
#include "runtime/log.h"

namespace vantor {
namespace {

// What select would report in its read and write sets.
constexpr short kReadable = POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR;
constexpr short kWritable = POLLOUT | POLLWRNORM | POLLWRBAND | POLLHUP | POLLERR;
// What a hang-up watch reports: the system reports these whatever was asked.
constexpr short kHungUp = POLLHUP | POLLERR;

void LogNotRunning() { tovo::LogWrapper().stream() << "No notify because not running"; }

}  // namespace

// Locking: one plain mutex guards the tables, the running state and the
// wake-up descriptor. It is never held while a callback runs, and callbacks
// that a change displaces are destroyed only after it is released, so a thread
// holding a channel's lock may add or remove at any moment without meeting the
// loop thread in the opposite order. Right before each invocation the loop
// checks, under the mutex, that the registration it polled is still the
// current one: once a remove has returned, no invocation of that registration
// starts. One that is already running when another thread removes it finishes;
// channels stay safe against that by re-checking their own state and by
// reaching themselves through weak references.
class DescriptorListener::Loop {
 public:
  using Callback = std::function<void(int)>;
  using CallbackPtr = std::shared_ptr<const Callback>;
  struct Entry {
    std::string name;
    CallbackPtr callback;
    bool removed = false;
    uint64_t serial = 0;
  };
  using Table = std::map<int, Entry>;
  enum Side { kRead, kWrite, kHangUp };

  bool Start(const std::shared_ptr<Loop>& self) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!wake_up_) {
      wake_up_ = EventFdNotifyDescriptor::Create();
      if (!wake_up_) {
        lock.unlock();
        tovo::LogWrapper().stream() << "Error creating NotifyListener";
        return false;
      }
      NotifyDescriptor* wake_up = wake_up_.get();
      Store(kRead, wake_up_->GetFd(), "Wake up", [wake_up](int) { wake_up->Drain(); });
      wake_up_->Signal();
    }
    if (running_ || thread_.joinable()) return true;
    running_ = true;
    uint64_t generation = ++generation_;
    try {
      thread_ = std::thread([self, generation] { self->Run(generation); });
      loop_thread_ = thread_.get_id();
      loop_alive_ = true;
    } catch (const std::system_error&) {
      // Without a thread nothing is served; the caller learns of it no other way.
    }
    return true;
  }

  bool Add(Side side, int fd, const std::string& name, Callback callback) {
    CallbackPtr displaced;
    bool fresh;
    bool signalled;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      fresh = TableOf(side).count(fd) == 0;
      displaced = Store(side, fd, name, std::move(callback));
      signalled = SignalLocked();
    }
    if (!signalled) LogNotRunning();
    return fresh;
  }

  void Remove(Side side, int fd) {
    CallbackPtr displaced;
    bool signalled = true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Table& table = TableOf(side);
      auto it = table.find(fd);
      if (it == table.end()) return;
      it->second.removed = true;
      displaced = std::move(it->second.callback);
      signalled = SignalLocked();
    }
    if (!signalled) LogNotRunning();
  }

  void Notify() {
    bool signalled;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      signalled = SignalLocked();
    }
    if (!signalled) LogNotRunning();
  }

  void Stop() {
    std::thread to_join;
    std::unique_lock<std::mutex> lock(mutex_);
    if (running_) {
      running_ = false;
      SignalLocked();
    }
    if (loop_thread_ == std::this_thread::get_id()) {
      // Called from a callback: the loop ends once that callback returns.
      if (thread_.joinable()) thread_.detach();
      return;
    }
    to_join = std::move(thread_);
    lock.unlock();
    if (to_join.joinable()) to_join.join();
    lock.lock();
    // A loop that stopped itself earlier runs detached until its last pass.
    loop_ended_.wait(lock, [this] { return !loop_alive_; });
  }

  bool IsLoopThread() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return loop_thread_ == std::this_thread::get_id();
  }

  // Drops every registration; the callbacks are destroyed outside the lock.
  void Clear() {
    Table read_entries;
    Table write_entries;
    Table hang_up_entries;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      read_entries.swap(read_entries_);
      write_entries.swap(write_entries_);
      hang_up_entries.swap(hang_up_entries_);
    }
  }

 private:
  struct Slot {
    Side side;
    int fd;
    uint64_t serial;
  };

  Table& TableOf(Side side) {
    return side == kRead ? read_entries_ : side == kWrite ? write_entries_ : hang_up_entries_;
  }
  static short Reported(Side side) { return side == kRead ? kReadable : side == kWrite ? kWritable : kHungUp; }

  // Replaces fd's entry; returns the callback it displaced.
  CallbackPtr Store(Side side, int fd, const std::string& name, Callback callback) {
    Entry& entry = TableOf(side)[fd];
    CallbackPtr displaced = std::move(entry.callback);
    entry.name = name;
    entry.callback = std::make_shared<const Callback>(std::move(callback));
    entry.removed = false;
    entry.serial = next_serial_++;
    return displaced;
  }

  bool SignalLocked() {
    if (!wake_up_) return false;
    wake_up_->Signal();
    return true;
  }

  // Erases removed entries into `erased` and adds the rest to the poll set.
  void Collect(Side side, short events, std::vector<pollfd>* polled, std::vector<Slot>* slots,
               std::vector<CallbackPtr>* erased) {
    Table& table = TableOf(side);
    for (auto it = table.begin(); it != table.end();) {
      if (it->second.removed) {
        erased->push_back(std::move(it->second.callback));
        it = table.erase(it);
        continue;
      }
      polled->push_back(pollfd{it->first, events, 0});
      slots->push_back(Slot{side, it->first, it->second.serial});
      ++it;
    }
  }

  bool Current(uint64_t generation) const { return running_ && generation == generation_; }

  void Run(uint64_t generation) {
    // A loop stopped from its own callback may overlap briefly with the next
    // one, so the poll set is the thread's own.
    std::vector<pollfd> polled;
    std::vector<Slot> slots;
    for (;;) {
      std::vector<CallbackPtr> erased;
      polled.clear();
      slots.clear();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!Current(generation)) {
          if (generation == generation_) {
            loop_alive_ = false;
            loop_thread_ = std::thread::id();
            loop_ended_.notify_all();
          }
          return;
        }
        // Ascending descriptors, reads before writes: the order of dispatch.
        Collect(kRead, POLLIN, &polled, &slots, &erased);
        Collect(kWrite, POLLOUT, &polled, &slots, &erased);
        Collect(kHangUp, 0, &polled, &slots, &erased);
      }
      erased.clear();
      if (poll(polled.data(), polled.size(), -1) < 0) {
        if (errno != EINTR) {
          fputs("select error", stdout);
          fflush(stdout);
        }
        continue;
      }
      for (size_t i = 0; i < polled.size(); ++i) {
        const Slot& slot = slots[i];
        if (!(polled[i].revents & Reported(slot.side))) continue;
        CallbackPtr callback;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (!Current(generation)) break;
          Table& table = TableOf(slot.side);
          auto it = table.find(slot.fd);
          if (it == table.end() || it->second.removed || it->second.serial != slot.serial) continue;
          callback = it->second.callback;
        }
        (*callback)(slot.fd);
      }
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable loop_ended_;
  Table read_entries_;
  Table write_entries_;
  Table hang_up_entries_;
  std::unique_ptr<NotifyDescriptor> wake_up_;
  bool running_ = false;
  bool loop_alive_ = false;
  uint64_t generation_ = 0;
  uint64_t next_serial_ = 1;
  std::thread thread_;
  std::thread::id loop_thread_;
};

DescriptorListener::DescriptorListener() : loop_(std::make_shared<Loop>()) {}

DescriptorListener::~DescriptorListener() {
  loop_->Stop();
  loop_->Clear();
}

bool DescriptorListener::Start() { return loop_->Start(loop_); }

bool DescriptorListener::AddReadFd(int fd, const std::string& name, std::function<void(int)> callback) {
  return loop_->Add(Loop::kRead, fd, name, std::move(callback));
}

bool DescriptorListener::AddWriteFd(int fd, const std::string& name, std::function<void(int)> callback) {
  return loop_->Add(Loop::kWrite, fd, name, std::move(callback));
}

void DescriptorListener::RemoveReadFd(int fd) { loop_->Remove(Loop::kRead, fd); }

void DescriptorListener::RemoveWriteFd(int fd) { loop_->Remove(Loop::kWrite, fd); }

bool DescriptorListener::AddHangUpFd(int fd, const std::string& name, std::function<void(int)> callback) {
  return loop_->Add(Loop::kHangUp, fd, name, std::move(callback));
}

void DescriptorListener::RemoveHangUpFd(int fd) { loop_->Remove(Loop::kHangUp, fd); }

void DescriptorListener::Notify() { loop_->Notify(); }

void DescriptorListener::Stop() { loop_->Stop(); }

bool DescriptorListener::IsLoopThread() const { return loop_->IsLoopThread(); }

}  // namespace vantor
