#pragma once

#include <string>

#include "runtime/enums.h"
#include "runtime/export.h"

namespace tovo {

// Default sink: the Android log when the process has one (tag "OrlithApp"),
// else one line "<LEVEL>: <text>" on standard error. Callable from any thread.
// Kept apart from runtime/log.h so that the installed headers declare only
// what the shared library exports.
ORLITH_EXPORT void DEFAULT_ON_LOG(LogLevel level, const std::string& text);

}  // namespace tovo
