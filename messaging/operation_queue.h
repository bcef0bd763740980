#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vantor {

// Runs timed closures on one joinable worker thread of its own. Owned by one
// requester; every method may be called from any thread, also from a running
// operation, except the destructor, which must not run on the worker.
class OperationQueue {
 public:
  using Operation = std::function<void()>;

  explicit OperationQueue(std::string name);
  ~OperationQueue();
  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  // Starts the worker once; later calls do nothing.
  void Start();
  // `due` is a wall-clock time as given by tovo::NowMs.
  void AddOperationAt(std::chrono::milliseconds due, Operation operation);
  void AddOperationIn(std::chrono::milliseconds delay, Operation operation);
  // Drops every operation that has not started; a running one finishes.
  void Clear();

 private:
  using Timed = std::pair<std::chrono::milliseconds, Operation>;
  static bool CompareDueTime(const Timed& a, const Timed& b);

  std::chrono::milliseconds NextWait();
  void Run();

  std::string name_;
  std::recursive_mutex mutex_;
  bool running_ = false;
  std::thread thread_;
  std::list<Operation> ready_;
  std::priority_queue<Timed, std::vector<Timed>, bool (*)(const Timed&, const Timed&)> timed_;
  std::condition_variable_any wake_;
};

}  // namespace vantor
