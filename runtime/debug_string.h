#pragma once

#include <chrono>
#include <ostream>
#include <string>

#include "runtime/enums.h"
#include "runtime/export.h"

// Texts of the public enumerations and of millisecond durations. Stateless;
// callable from any thread. A value outside an enumeration's list gets its
// default text ("ERROR_UNKNOWN_ERROR" for the status codes, else "INVALID").
namespace tovo {

ORLITH_EXPORT std::string DebugString(BaseStatus::StatusCode status);
ORLITH_EXPORT std::string DebugString(AuthStatus status);
ORLITH_EXPORT std::string DebugString(FlushStatus status);
ORLITH_EXPORT std::string DebugString(MultiplayerStatus status);
ORLITH_EXPORT std::string DebugString(QuestAcceptStatus status);
ORLITH_EXPORT std::string DebugString(QuestClaimMilestoneStatus status);
ORLITH_EXPORT std::string DebugString(ResponseStatus status);
ORLITH_EXPORT std::string DebugString(SnapshotOpenStatus status);
ORLITH_EXPORT std::string DebugString(UIStatus status);
ORLITH_EXPORT std::string DebugString(DataSource source);
ORLITH_EXPORT std::string DebugString(LogLevel level);
ORLITH_EXPORT std::string DebugString(AuthOperation operation);
ORLITH_EXPORT std::string DebugString(ImageResolution resolution);
ORLITH_EXPORT std::string DebugString(EventVisibility visibility);
ORLITH_EXPORT std::string DebugString(ParticipantStatus status);
ORLITH_EXPORT std::string DebugString(MatchResult result);
ORLITH_EXPORT std::string DebugString(MatchStatus status);
ORLITH_EXPORT std::string DebugString(MultiplayerEvent event);
ORLITH_EXPORT std::string DebugString(SnapshotConflictPolicy policy);
// The count in decimal, a blank and "ms".
ORLITH_EXPORT std::string DebugString(std::chrono::milliseconds duration);

// Each writes DebugString of the value and returns the stream.
ORLITH_EXPORT std::ostream& operator<<(std::ostream& os, BaseStatus::StatusCode status);
ORLITH_EXPORT std::ostream& operator<<(std::ostream& os, AuthStatus status);
ORLITH_EXPORT std::ostream& operator<<(std::ostream& os, FlushStatus status);
ORLITH_EXPORT std::ostream& operator<<(std::ostream& os, MultiplayerStatus status);
ORLITH_EXPORT std::ostream& operator<<(std::ostream& os, QuestAcceptStatus status);
ORLITH_EXPORT std::ostream& operator<<(std::ostream& os, QuestClaimMilestoneStatus status);
ORLITH_EXPORT std::ostream& operator<<(std::ostream& os, ResponseStatus status);
ORLITH_EXPORT std::ostream& operator<<(std::ostream& os, SnapshotOpenStatus status);
ORLITH_EXPORT std::ostream& operator<<(std::ostream& os, UIStatus status);
ORLITH_EXPORT std::ostream& operator<<(std::ostream& os, DataSource source);
ORLITH_EXPORT std::ostream& operator<<(std::ostream& os, LogLevel level);
ORLITH_EXPORT std::ostream& operator<<(std::ostream& os, AuthOperation operation);
ORLITH_EXPORT std::ostream& operator<<(std::ostream& os, std::chrono::milliseconds duration);

}  // namespace tovo
