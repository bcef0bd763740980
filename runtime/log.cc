#include "runtime/log.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "runtime/debug_string.h"

namespace tovo {
namespace {

using ThreadLogHandlerStack = std::deque<LogHandlers>;
using AndroidLogWriteFunction = int (*)(int priority, const char* tag, const char* text);

constexpr int kAndroidInfo = 4;

// The one lookup of the Android log, shared by both writers; null where the
// process has none. Resolved once, on first use.
AndroidLogWriteFunction AndroidLogWrite() {
  static const AndroidLogWriteFunction write =
      reinterpret_cast<AndroidLogWriteFunction>(dlsym(RTLD_DEFAULT, "__android_log_write"));
  return write;
}

// First use is at load, on the loading thread: a failed lookup leaves the
// loader's error text in the looking thread's storage, which a short-lived
// worker would otherwise take with it unfreed.
const AndroidLogWriteFunction g_android_log_write_at_load = AndroidLogWrite();

// One flushed line "<LEVEL>: <text>"; built first so that it goes out in one write.
void WriteToStandardError(LogLevel level, const std::string& text) {
  std::string line = DebugString(level);
  line += ": ";
  line += text;
  line += '\n';
  std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
  std::cerr.flush();
}

// Each thread's handler stack lives in thread-specific storage, so that it is
// freed when its thread ends. The key goes away at process exit; threads that
// still log after that get the default handlers.
pthread_key_t g_stack_key;
std::atomic<bool> g_stack_key_live{false};

void DestroyStack(void* stack) { delete static_cast<ThreadLogHandlerStack*>(stack); }

void DeleteStackKey() {
  g_stack_key_live.store(false);
  DestroyStack(pthread_getspecific(g_stack_key));
  pthread_setspecific(g_stack_key, nullptr);
  // The key is kept: threads that end after this still free their stacks.
}

bool CreateStackKey() {
  if (pthread_key_create(&g_stack_key, &DestroyStack) != 0) return false;
  g_stack_key_live.store(true);
  std::atexit(&DeleteStackKey);
  return true;
}

// The calling thread's stack, created on its first use; null when there is no key.
ThreadLogHandlerStack* CurrentStack() {
  static const bool key_created = CreateStackKey();
  if (!key_created || !g_stack_key_live.load()) return nullptr;
  auto* stack = static_cast<ThreadLogHandlerStack*>(pthread_getspecific(g_stack_key));
  if (stack == nullptr) {
    stack = new ThreadLogHandlerStack();
    if (pthread_setspecific(g_stack_key, stack) != 0) {
      delete stack;
      return nullptr;
    }
  }
  return stack;
}

}  // namespace

void Log(LogLevel level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* buffer = nullptr;
  const int length = vasprintf(&buffer, format, args);
  va_end(args);
  if (length < 0) return;
  std::string text(buffer, static_cast<size_t>(length));
  free(buffer);
  DispatchLog(level, text);
}

void DispatchLog(LogLevel level, const std::string& text) {
  // A copy, so that a handler may change the stack underneath.
  const LogHandlers handlers = CurrentLogHandlers();
  if (!handlers.sink) return;
  if (handlers.dispatcher) {
    handlers.dispatcher([sink = handlers.sink, level, text] { sink(level, text); });
    return;
  }
  handlers.sink(level, text);
}

LogHandlers CurrentLogHandlers() {
  const ThreadLogHandlerStack* stack = CurrentStack();
  if (stack != nullptr && !stack->empty()) return stack->back();
  return LogHandlers{nullptr, &DEFAULT_ON_LOG};
}

void DEFAULT_ON_LOG(LogLevel level, const std::string& text) {
  const AndroidLogWriteFunction write = AndroidLogWrite();
  if (write == nullptr) {
    WriteToStandardError(level, text);
    return;
  }
  static const uint8_t kPriorities[4] = {2, kAndroidInfo, 5, 6};
  const int n = static_cast<int>(level);
  const int priority = n >= 1 && n <= 4 ? kPriorities[n - 1] : 0;
  write(priority, "OrlithApp", text.c_str());
}

ScopedLogHandlers::ScopedLogHandlers(LogHandlers handlers) : pushed_(false) {
  ThreadLogHandlerStack* stack = CurrentStack();
  if (stack == nullptr) return;
  stack->push_back(std::move(handlers));
  pushed_ = true;
}

ScopedLogHandlers::~ScopedLogHandlers() {
  if (!pushed_) return;
  ThreadLogHandlerStack* stack = CurrentStack();
  if (stack != nullptr && !stack->empty()) stack->pop_back();
}

LogWrapper::LogWrapper() = default;

LogWrapper::~LogWrapper() {
  const std::string text = stream_.str();
  const AndroidLogWriteFunction write = AndroidLogWrite();
  if (write == nullptr) {
    WriteToStandardError(LogLevel::INFO, text);
    return;
  }
  write(kAndroidInfo, "log_wrapper", text.c_str());
}

}  // namespace tovo
