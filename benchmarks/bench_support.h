// Small pieces the benchmarks share.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>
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

// Writes straight to one descriptor, unbuffered as standard error is.
class DescriptorBuffer : public std::streambuf {
 public:
  explicit DescriptorBuffer(int fd) : fd_(fd) {}
  void set_fd(int fd) { fd_ = fd; }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* data, std::streamsize n) override {
    std::streamsize done = 0;
    while (done < n) {
      const ssize_t w = ::write(fd_, data + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += w;
    }
    return done;
  }

 private:
  int fd_;
};

inline DescriptorBuffer& TerminalBuffer() {
  static DescriptorBuffer buffer(STDERR_FILENO);
  return buffer;
}

// The standard error this program was started with, for its own messages;
// it stays there after SendLibraryLogToFile.
inline std::ostream& Terminal() {
  static std::ostream stream(&TerminalBuffer());
  return stream;
}

// A benchmark library reporter whose context and warnings, which it writes to
// standard error, stay on the terminal.
template <typename Reporter>
Reporter* WithTerminalErrors(Reporter* reporter) {
  reporter->SetErrorStream(&Terminal());
  return reporter;
}

// Holds the log's path in a benchmark's environment, and so in every process
// it starts.
constexpr char kLogVariable[] = "ORLITH_BENCH_LOG";

// The library logs to standard error where there is no Android log, and so
// do the device programs and JVMs a benchmark starts, which inherit it:
// hundreds of lines among the result tables. So descriptor 2 goes to
// "<this program>.log", new each run, which every child then inherits, and
// one line names it. A benchmark started by another one keeps the descriptor
// it was given: opening the file again would truncate the other's log.
inline void SendLibraryLogToFile() {
  if (std::getenv(kLogVariable) != nullptr) return;
  const std::string path = SelfPath() + ".log";
  const int log = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  const int terminal = log >= 0 ? ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3) : -1;
  if (terminal < 0 || ::dup2(log, STDERR_FILENO) < 0) {
    std::printf("library log: standard error (%s: %s)\n", path.c_str(), std::strerror(errno));
    std::fflush(stdout);
    if (terminal >= 0) ::close(terminal);
    if (log >= 0) ::close(log);
    return;
  }
  ::close(log);
  TerminalBuffer().set_fd(terminal);
  ::setenv(kLogVariable, path.c_str(), 1);
  std::printf("library log: %s\n", path.c_str());
  std::fflush(stdout);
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
