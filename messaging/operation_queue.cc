/*
 * Runs closures at their due times on one worker thread. Callers put them into a heap ordered by
 * due time; the worker moves the due ones to a ready list, runs them one by one with the mutex
 * released, then sleeps until the next is due or a notify arrives.
 */
#include "messaging/operation_queue.h"

#include "runtime/thread_name.h"

namespace vantor {
namespace {
constexpr std::chrono::milliseconds kIdleWait{300000};
}  // namespace

OperationQueue::OperationQueue(std::string name)
    : name_(std::move(name)), timed_(&OperationQueue::CompareDueTime) {}

OperationQueue::~OperationQueue() {
  Clear();
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    running_ = false;
  }
  // The worker holds the mutex from its check of running_ until the wait releases it, so this
  // notify cannot fall between the two and be lost. A queue that was never started skips the loop.
  while (thread_.joinable()) {
    wake_.notify_one();
    thread_.join();
  }
}

// A priority_queue keeps its greatest element on top, so the reversed comparison puts the earliest
// due time there. Equal due times come out in no fixed order.
bool OperationQueue::CompareDueTime(const Timed& a, const Timed& b) { return a.first > b.first; }

void OperationQueue::Start() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (running_) return;
  running_ = true;
  // Without threads nothing ever runs; there is no one to report it to.
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (...) {
  }
}

void OperationQueue::AddOperationAt(std::chrono::milliseconds due, Operation operation) {
  bool earliest;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    earliest = timed_.empty() || due < timed_.top().first;
    timed_.emplace(due, std::move(operation));
  }
  // The worker already wakes by the earliest due time; a later one needs no
  // wake-up (a request would otherwise cost a thread switch for its time-out).
  if (earliest) wake_.notify_one();
}

void OperationQueue::AddOperationIn(std::chrono::milliseconds delay, Operation operation) {
  AddOperationAt(tovo::NowMs() + delay, std::move(operation));
}

void OperationQueue::Clear() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ready_.clear();
    while (!timed_.empty()) timed_.pop();
  }
  wake_.notify_one();
}

// Mutex held. With entries due at 1000 and 1500 and the clock at 1200, the first moves to ready_
// and 300 is returned.
std::chrono::milliseconds OperationQueue::NextWait() {
  while (!timed_.empty()) {
    const std::chrono::milliseconds now = tovo::NowMs();
    if (now < timed_.top().first) return timed_.top().first - now;
    // top() gives a const reference, so the closure is copied.
    ready_.push_back(timed_.top().second);
    timed_.pop();
  }
  return kIdleWait;
}

void OperationQueue::Run() {
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  while (running_) {
    std::chrono::milliseconds wait = NextWait();
    while (!ready_.empty()) {
      Operation operation = std::move(ready_.front());
      ready_.pop_front();
      lock.unlock();
      operation();
      lock.lock();
      // Destroys the closure's captures before the next one starts. The mutex is held here, but
      // being recursive it lets their destructors call the queue.
      operation = nullptr;
      if (!running_) return;
      // The run took time: more entries may be due, and the earlier wait is stale.
      wait = NextWait();
    }
    wake_.wait_for(lock, wait);
  }
}

}  // namespace vantor
