#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace tovo_test {

// One line that reached the process's Android log.
struct AndroidLine {
  int priority;
  std::string tag;
  std::string text;
};

// Lines written to the Android log of this test binary, oldest first.
std::vector<AndroidLine> AndroidLines();
void ClearAndroidLines();
// Runs on the writing thread for every line before it is kept; may block it.
void SetAndroidLineHook(std::function<void(const AndroidLine&)> hook);

// Polls `condition` until it holds or `limit` has passed; returns the last result.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

// Number of this process's threads whose operating-system name is `name`.
int CountThreadsNamed(const std::string& name);

// The calling thread's operating-system name.
std::string OsThreadName();

// Opened once by one thread; Wait blocks until then (at most 10 s).
class Gate {
 public:
  Gate() : future_(promise_.get_future().share()) {}
  void Open() { promise_.set_value(); }
  bool Wait() const {
    return future_.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_;
};

}  // namespace tovo_test
