#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/log.h"

namespace vantor {

// One-shot result slot. Copies share one state: the producer sets it once from
// any thread, the waiter blocks in Get until it is set. Request futures are
// bounded by their producer (time-outs set null); WaitFor bounds a wait for a
// value that a stalled peer might never let arrive.
template <typename T>
class SimpleFuture {
 public:
  struct SharedState {
    std::mutex mutex;
    bool ready = false;
    std::condition_variable cv;
    T value{};
  };

  SimpleFuture() : state_(std::make_shared<SharedState>()) {}

  // True when this call stored the value; a second set is refused and logged,
  // and the offered value is destroyed by the caller's copy.
  bool Set(T value) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->ready) {
      tovo::LogWrapper().stream() << "Result already set for future";
      return false;
    }
    state_->value = std::move(value);
    state_->ready = true;
    state_->cv.notify_all();
    return true;
  }

  bool IsReady() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->ready;
  }

  // True once set; false when `timeout` passed first.
  bool WaitFor(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->cv.wait_for(lock, timeout, [this] { return state_->ready; });
  }

  // Blocks until set, then moves the value out: a unique pointer is handed out
  // once, a bool stays.
  T Get() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->cv.wait(lock, [this] { return state_->ready; });
    return std::move(state_->value);
  }

 private:
  std::shared_ptr<SharedState> state_;
};

}  // namespace vantor
