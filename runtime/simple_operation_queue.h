#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tovo {

// Runs closures one at a time, in order, on a detached worker thread of its own
// that is named after the queue. Always create it with std::make_shared. Once
// started, the worker holds the queue and ends by itself when nothing is pending
// and nobody else holds the queue: right after its last operation, or, when it
// was idle as the last owner left, at its next wake-up (at the latest 300000 ms
// later). Every method may be called from any thread, the worker's own
// operations included. One mutex guards the lists; operations run, and are
// destroyed, without it.
class SimpleOperationQueue : public std::enable_shared_from_this<SimpleOperationQueue> {
 public:
  using Operation = std::function<void()>;

  // Does not start the worker; operations added before Start wait for it.
  explicit SimpleOperationQueue(const std::string& name);
  // Pending operations are destroyed without being run.
  ~SimpleOperationQueue();
  SimpleOperationQueue(const SimpleOperationQueue&) = delete;
  SimpleOperationQueue& operator=(const SimpleOperationQueue&) = delete;

  // Starts the worker; later calls do nothing.
  void Start();

  // Runs after every operation already waiting.
  void AddOperation(Operation operation);
  // Runs before every operation already waiting; the latest such addition first.
  void AddOperationAtFront(Operation operation);
  // Runs once NowMs reaches `due_time`, behind the operations ready by then.
  void AddOperationAt(std::chrono::milliseconds due_time, Operation operation);
  void AddOperationIn(std::chrono::milliseconds delay, Operation operation);

  // Takes out every operation ready to run now, in the order the worker would
  // run them, for a caller that runs them itself (on the worker, from inside
  // one of its operations, so the order holds). Timed ones not yet due stay.
  std::list<Operation> TakeReady();

 private:
  using TimedOperation = std::pair<std::chrono::milliseconds, Operation>;

  static bool CompareDueTime(const TimedOperation& a, const TimedOperation& b);
  static void* ThreadMain(void* queue);
  void Run();
  std::chrono::milliseconds NextWait();
  bool Abandoned() const;

  const std::string name_;
  std::mutex mutex_;
  // Guarded by mutex_: set while started, the worker's hold on the queue.
  std::shared_ptr<SimpleOperationQueue> keep_alive_;
  std::list<Operation> ready_;
  std::vector<TimedOperation> timed_;  // a heap, earliest due time on top
  std::condition_variable wake_;
};

}  // namespace tovo
