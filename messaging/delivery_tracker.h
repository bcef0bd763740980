#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace vantor {

// The read completion that a channel's listener thread is running, if any, so
// that a thread closing the channel can wait until that completion has
// returned: after Close the reader above the channel delivers nothing more.
// Begin is called with the channel's own lock held, the same lock under which
// Close marks the channel closed, so a delivery either began before the close
// (and is waited for) or never begins. Waiting holds no channel lock; a thread
// never waits for a delivery that it is running itself.
class DeliveryTracker {
 public:
  void Begin(const std::string& key = std::string()) {
    std::lock_guard<std::mutex> lock(mutex_);
    active_ = true;
    thread_ = std::this_thread::get_id();
    key_ = key;
  }

  void End() {
    std::lock_guard<std::mutex> lock(mutex_);
    active_ = false;
    done_.notify_all();
  }

  // Waits while another thread delivers to `key`, or to any key when null.
  void AwaitOthers(const std::string* key = nullptr) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] {
      return !active_ || thread_ == std::this_thread::get_id() || (key && *key != key_);
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool active_ = false;
  std::thread::id thread_;
  std::string key_;
};

}  // namespace vantor
