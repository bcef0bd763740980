#include "runtime/simple_operation_queue.h"

#include <pthread.h>

#include <algorithm>

#include "runtime/thread_name.h"

namespace tovo {
namespace {

constexpr std::chrono::milliseconds kIdleWait(300000);

}  // namespace

SimpleOperationQueue::SimpleOperationQueue(const std::string& name) : name_(name) {}

SimpleOperationQueue::~SimpleOperationQueue() = default;

bool SimpleOperationQueue::CompareDueTime(const TimedOperation& a, const TimedOperation& b) {
  return a.first > b.first;
}

void SimpleOperationQueue::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (keep_alive_) return;
  keep_alive_ = weak_from_this().lock();
  if (!keep_alive_) return;  // not owned by a shared pointer: nothing could keep it alive
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  // A failure leaves the queue counted as started; its operations never run.
  pthread_create(&thread, &attributes, &SimpleOperationQueue::ThreadMain, this);
  pthread_attr_destroy(&attributes);
}

void SimpleOperationQueue::AddOperation(Operation operation) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ready_.push_back(std::move(operation));
  }
  wake_.notify_one();
}

void SimpleOperationQueue::AddOperationAtFront(Operation operation) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ready_.push_front(std::move(operation));
  }
  wake_.notify_one();
}

void SimpleOperationQueue::AddOperationAt(std::chrono::milliseconds due_time, Operation operation) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    timed_.emplace_back(due_time, std::move(operation));
    std::push_heap(timed_.begin(), timed_.end(), &CompareDueTime);
  }
  wake_.notify_one();
}

void SimpleOperationQueue::AddOperationIn(std::chrono::milliseconds delay, Operation operation) {
  AddOperationAt(NowMs() + delay, std::move(operation));
}

std::list<SimpleOperationQueue::Operation> SimpleOperationQueue::TakeReady() {
  std::list<Operation> ready;
  std::lock_guard<std::mutex> lock(mutex_);
  NextWait();
  ready.swap(ready_);
  return ready;
}

void* SimpleOperationQueue::ThreadMain(void* queue) {
  static_cast<SimpleOperationQueue*>(queue)->Run();
  return nullptr;
}

// Moves the due operations behind the ready ones; returns how long the worker
// may sleep.
std::chrono::milliseconds SimpleOperationQueue::NextWait() {
  while (!timed_.empty()) {
    const std::chrono::milliseconds now = NowMs();
    if (now < timed_.front().first) return timed_.front().first - now;
    std::pop_heap(timed_.begin(), timed_.end(), &CompareDueTime);
    ready_.push_back(std::move(timed_.back().second));
    timed_.pop_back();
  }
  return kIdleWait;
}

// Nothing pending and no owner but the keep-alive and the worker's own hold.
bool SimpleOperationQueue::Abandoned() const {
  return ready_.empty() && timed_.empty() && keep_alive_.use_count() == 2;
}

void SimpleOperationQueue::Run() {
  SetCurrentThreadName(name_);
  std::unique_lock<std::mutex> lock(mutex_);
  std::shared_ptr<SimpleOperationQueue> self = keep_alive_;
  for (;;) {
    std::chrono::milliseconds wait;
    while (true) {
      wait = NextWait();
      if (ready_.empty()) break;
      Operation operation = std::move(ready_.front());
      ready_.pop_front();
      lock.unlock();
      operation();
      // Destroyed before the mutex is taken again: what the closure held may
      // post to other queues as it goes, and must not do so under this mutex.
      operation = nullptr;
      lock.lock();
    }
    // Checked before every sleep, so a queue whose last owner left while work
    // was pending ends right after that work instead of one idle wait later.
    if (Abandoned()) break;
    // Far due times are re-checked after an idle wait rather than converted
    // into a deadline that could overflow the clock.
    wake_.wait_for(lock, std::min(wait, kIdleWait));
  }
  keep_alive_.reset();
  lock.unlock();
  self.reset();  // the last reference: destroys the queue
}

}  // namespace tovo
