#include "runtime/thread_name.h"

#include <pthread.h>
#include <sys/time.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>

namespace tovo {
namespace {

constexpr size_t kOsNameLimit = 15;

using ThreadNameRegistry = std::map<std::thread::id, std::string>;

// The registry is freed at process exit while detached workers may still be
// running; the mutex itself is never destroyed, so a late caller finds the
// registry gone instead of touching freed memory.
std::mutex g_registry_mutex;
ThreadNameRegistry* g_registry = nullptr;
bool g_registry_destroyed = false;

void DestroyRegistry() {
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  delete g_registry;
  g_registry = nullptr;
  g_registry_destroyed = true;
}

// Called with the mutex held; null once the registry has been destroyed.
ThreadNameRegistry* Registry() {
  if (g_registry == nullptr && !g_registry_destroyed) {
    g_registry = new ThreadNameRegistry();
    std::atexit(&DestroyRegistry);
  }
  return g_registry;
}

// Runs when the library is loaded, on the loading thread.
const bool g_main_thread_named = [] {
  SetCurrentThreadName("main");
  return true;
}();

}  // namespace

void SetCurrentThreadName(const std::string& name) {
  const std::string cut = name.substr(0, kOsNameLimit);
  pthread_setname_np(pthread_self(), cut.c_str());
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  if (ThreadNameRegistry* registry = Registry()) (*registry)[std::this_thread::get_id()] = name;
}

std::string RegisteredThreadName(std::thread::id thread) {
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  const ThreadNameRegistry* registry = Registry();
  if (registry == nullptr) return std::string();
  const auto entry = registry->find(thread);
  return entry == registry->end() ? std::string() : entry->second;
}

std::chrono::milliseconds NowMs() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return std::chrono::milliseconds(static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000);
}

}  // namespace tovo
