#include "connections/peer/service_lock.h"

#include <utility>

namespace tovo {

void ServiceLock::lock() {
  mutex_.lock();
  ++depth_;
}

void ServiceLock::unlock() {
  if (--depth_ > 0 || deferred_.empty()) {
    mutex_.unlock();
    return;
  }
  std::vector<std::function<void()>> work;
  work.swap(deferred_);
  mutex_.unlock();
  // Each piece may take the lock again; what it defers runs at its own release.
  for (std::function<void()>& piece : work) piece();
}

void ServiceLock::Defer(std::function<void()> work) { deferred_.push_back(std::move(work)); }

}  // namespace tovo
