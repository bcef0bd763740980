#pragma once

#include <deque>
#include <functional>
#include <sstream>
#include <string>

#include "runtime/enums.h"
#include "runtime/export.h"
#include "runtime/log_sink.h"

namespace tovo {

// Where a finished log line goes. The dispatcher, when set, decides where and
// when the deferred sink call runs; an empty sink drops the line.
struct LogHandlers {
  std::function<void(std::function<void()>)> dispatcher;
  std::function<void(LogLevel, const std::string&)> sink;
};

// printf-style log line at `level`, routed through the calling thread's
// handlers. Callable from any thread; takes no lock.
void Log(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Hands one finished line to the calling thread's current handlers.
void DispatchLog(LogLevel level, const std::string& text);

// A copy of the top of the calling thread's handler stack, or the defaults.
LogHandlers CurrentLogHandlers();

// Puts `handlers` on top of the calling thread's handler stack for the life of
// the object; lines logged on that thread meanwhile go through them. Belongs to
// the thread that declared it; scopes must end in reverse order.
class ScopedLogHandlers {
 public:
  explicit ScopedLogHandlers(LogHandlers handlers);
  ~ScopedLogHandlers();
  ScopedLogHandlers(const ScopedLogHandlers&) = delete;
  ScopedLogHandlers& operator=(const ScopedLogHandlers&) = delete;

 private:
  bool pushed_;
};

// Stream logger: collects insertions and writes them as one info line with tag
// "log_wrapper" when destroyed (without the Android log: "INFO: <text>" on
// standard error). Belongs to the thread that declared it.
class LogWrapper {
 public:
  LogWrapper();
  ~LogWrapper();
  LogWrapper(const LogWrapper&) = delete;
  LogWrapper& operator=(const LogWrapper&) = delete;

  std::ostream& stream() { return stream_; }

 private:
  std::stringstream stream_;
};

}  // namespace tovo
