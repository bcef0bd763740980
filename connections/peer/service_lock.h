#pragma once

#include <functional>
#include <mutex>
#include <vector>

namespace tovo {

// The message service's recursive lock, shared by the service and every peer
// handler it made (held by shared pointer). Work handed to Defer while the lock
// is held runs on the same thread right after its outermost holder has
// released it, so channel work that may wait for the service's listener
// thread (stopping a sender, waiting for a write) never runs under the lock.
// Usable with std::lock_guard; callable from any thread.
class ServiceLock {
 public:
  ServiceLock() = default;
  ServiceLock(const ServiceLock&) = delete;
  ServiceLock& operator=(const ServiceLock&) = delete;

  void lock();
  // The outermost unlock runs the deferred work, in the order it was added.
  void unlock();

  // Only while the lock is held.
  void Defer(std::function<void()> work);

 private:
  std::recursive_mutex mutex_;
  int depth_ = 0;  // guarded by mutex_
  std::vector<std::function<void()>> deferred_;
};

}  // namespace tovo
