#pragma once

#include <chrono>
#include <string>
#include <thread>

namespace tovo {

// Names the calling thread; the operating system keeps the first 15 characters,
// the process-wide registry keeps the whole name. Callable from any thread.
void SetCurrentThreadName(const std::string& name);

// The whole name that `thread` last gave itself, or an empty string.
std::string RegisteredThreadName(std::thread::id thread);

// Wall-clock milliseconds since the Unix epoch: the one clock of the system.
std::chrono::milliseconds NowMs();

}  // namespace tovo
