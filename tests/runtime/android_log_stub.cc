// The Android log of the test binaries that have one: lines are kept in memory.
#include <mutex>

#include "tests/runtime/test_support.h"

namespace tovo_test {
namespace {

std::mutex g_mutex;
std::vector<AndroidLine> g_lines;
std::function<void(const AndroidLine&)> g_hook;

}  // namespace

std::vector<AndroidLine> AndroidLines() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_lines;
}

void ClearAndroidLines() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.clear();
}

void SetAndroidLineHook(std::function<void(const AndroidLine&)> hook) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_hook = std::move(hook);
}

}  // namespace tovo_test

// Stands in for the platform's log, found by the library at run time; this
// binary exports its symbols for that.
extern "C" __attribute__((visibility("default"))) int __android_log_write(int priority,
                                                                          const char* tag,
                                                                          const char* text) {
  using tovo_test::g_hook;
  using tovo_test::g_lines;
  using tovo_test::g_mutex;
  tovo_test::AndroidLine line{priority, tag, text};
  std::function<void(const tovo_test::AndroidLine&)> hook;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    hook = g_hook;
  }
  if (hook) hook(line);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.push_back(std::move(line));
  return 1;
}
