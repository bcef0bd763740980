// Small pieces the two-namespace benchmarks share.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "tests/harness/netns.h"

namespace bench {

// Text lines that callbacks report to a thread that waits for them; any
// thread may push and wait.
class EventQueue {
 public:
  void Push(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }

  // The next event that starts with `prefix`, taken out of the queue (the
  // others stay), or none within `limit`.
  std::optional<std::string> Next(const std::string& prefix, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (it->rfind(prefix, 0) == 0) {
          std::string event = *it;
          events_.erase(it);
          return event;
        }
      }
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> events_;
};

inline std::string Fixed(double value, int decimals = 1) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

// This program's own path, to re-run itself inside a device namespace.
inline std::string SelfPath() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// False, after one line that says why the benchmark `name` is skipped, where
// no device namespaces can be made (not root, or no ip).
inline bool NamespacesAvailable(const char* name) {
  std::string why;
  if (geteuid() != 0) {
    std::printf("%s skipped: needs root (network namespaces)\n", name);
    return false;
  }
  if (!orlith_test::NetnsSupported(&why)) {
    std::printf("%s skipped: %s\n", name, why.c_str());
    return false;
  }
  return true;
}

}  // namespace bench
