#pragma once

#include <chrono>
#include <string>

namespace tovo {

// Names the calling thread; the operating system keeps the first 15 characters,
// the process-wide registry keeps the whole name.
void SetCurrentThreadName(const std::string& name);

// Wall-clock milliseconds since the Unix epoch: the one clock of the system.
std::chrono::milliseconds NowMs();

}  // namespace tovo
