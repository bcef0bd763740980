/*
 * Helpers that let tests wait for another thread by polling and inspect thread names through
 * Linux's /proc and pthread calls.
 */
#include "tests/runtime/test_support.h"

#include <dirent.h>
#include <pthread.h>

#include <fstream>
#include <thread>

namespace tovo_test {

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // Asks once more, so a condition that came true during the last sleep still counts.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int CountThreadsNamed(const std::string& name) {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string thread_name;
    // A thread that ended since the directory was read has no readable name and is skipped.
    if (std::getline(comm, thread_name) && thread_name == name) ++count;
  }
  closedir(tasks);
  return count;
}

std::string OsThreadName() {
  char name[64] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

}  // namespace tovo_test
