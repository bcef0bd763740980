#pragma once

#include <functional>
#include <utility>

namespace tovo {

// A thread's own reason to end a wait that the code it calls may make: while
// one lives on a thread, such a wait (of the kind `Kind` names) also ends once
// `released` returns true. Scopes nest; the innermost one counts. Made and
// destroyed on one thread, on the stack.
template <typename Kind>
class ScopedRelease {
 public:
  explicit ScopedRelease(std::function<bool()> released) : released_(std::move(released)), outer_(current_) {
    current_ = this;
  }
  ~ScopedRelease() { current_ = outer_; }
  ScopedRelease(const ScopedRelease&) = delete;
  ScopedRelease& operator=(const ScopedRelease&) = delete;

  // The calling thread's innermost release, or null.
  static const std::function<bool()>* Current() {
    return current_ != nullptr && current_->released_ ? &current_->released_ : nullptr;
  }

 private:
  std::function<bool()> released_;
  const ScopedRelease* outer_;
  static thread_local const ScopedRelease* current_;
};

template <typename Kind>
thread_local const ScopedRelease<Kind>* ScopedRelease<Kind>::current_ = nullptr;

}  // namespace tovo
