#pragma once

// Public enumerations of the library; their texts come from DebugString.
namespace tovo {

enum class LogLevel : int { VERBOSE = 1, INFO = 2, WARNING = 3, ERROR = 4 };

}  // namespace tovo
