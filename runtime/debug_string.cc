#include "runtime/debug_string.h"

#include <cstddef>
#include <sstream>

namespace tovo {
namespace {

// Serves BaseStatus::StatusCode and every enumeration that shares its numbers.
const char* StatusText(int value) {
  switch (value) {
    case 1: return "VALID";
    case 2: return "VALID_BUT_STALE";
    case 3: return "VALID_WITH_CONFLICT";
    case 4: return "FLUSHED";
    case -2: return "ERROR_INTERNAL";
    case -3: return "ERROR_NOT_AUTHORIZED";
    case -4: return "ERROR_VERSION_UPDATE_REQUIRED";
    case -5: return "ERROR_TIMEOUT";
    case -6: return "ERROR_CANCELED";
    case -7: return "ERROR_MATCH_ALREADY_REMATCHED";
    case -8: return "ERROR_INACTIVE_MATCH";
    case -9: return "ERROR_INVALID_RESULTS";
    case -10: return "ERROR_INVALID_MATCH";
    case -11: return "ERROR_MATCH_OUT_OF_DATE";
    case -12: return "ERROR_UI_BUSY";
    case -13: return "ERROR_QUEST_NO_LONGER_AVAILABLE";
    case -14: return "ERROR_QUEST_NOT_STARTED";
    case -15: return "ERROR_MILESTONE_ALREADY_CLAIMED";
    case -16: return "ERROR_MILESTONE_CLAIM_FAILED";
    case -17: return "ERROR_REAL_TIME_ROOM_NOT_JOINED";
    case -18: return "ERROR_LEFT_ROOM";
    default: return "ERROR_UNKNOWN_ERROR";
  }
}

// Texts of an enumeration numbered from 1 without gaps.
template <typename Enum, size_t N>
std::string Numbered(Enum value, const char* const (&texts)[N]) {
  const int n = static_cast<int>(value);
  return n >= 1 && n <= static_cast<int>(N) ? texts[n - 1] : "INVALID";
}

template <typename T>
std::ostream& Write(std::ostream& os, T value) {
  return os << DebugString(value);
}

const char* const kDataSource[] = {"CACHE OR NETWORK", "NETWORK ONLY", "CACHE ONLY"};
const char* const kLogLevel[] = {"VERBOSE", "INFO", "WARNING", "ERROR"};
const char* const kAuthOperation[] = {"SIGN IN", "SIGN OUT"};
const char* const kImageResolution[] = {"ICON", "HI RES"};
const char* const kEventVisibility[] = {"HIDDEN", "REVEALED"};
const char* const kParticipantStatus[] = {"INVITED",         "JOINED",   "DECLINED",    "LEFT",
                                          "NOT INVITED YET", "FINISHED", "UNRESPONSIVE"};
const char* const kMatchResult[] = {"DISAGREED", "DISCONNECTED", "LOSS", "NONE", "TIE", "WIN"};
const char* const kMatchStatus[] = {"INVITED",   "THEIR TURN", "MY TURN", "PENDING COMPLETION",
                                    "COMPLETED", "CANCELED",   "EXPIRED"};
const char* const kMultiplayerEvent[] = {"UPDATED", "UPDATED FROM APP LAUNCH", "REMOVED"};
const char* const kSnapshotConflictPolicy[] = {"MANUAL", "LONGEST PLAYTIME", "LAST KNOWN GOOD",
                                               "MOST RECENTLY MODIFIED", "HIGHEST PROGRESS"};

}  // namespace

std::string DebugString(BaseStatus::StatusCode status) { return StatusText(status); }
std::string DebugString(AuthStatus status) { return StatusText(static_cast<int>(status)); }
std::string DebugString(FlushStatus status) { return StatusText(static_cast<int>(status)); }
std::string DebugString(MultiplayerStatus status) { return StatusText(static_cast<int>(status)); }
std::string DebugString(QuestAcceptStatus status) { return StatusText(static_cast<int>(status)); }
std::string DebugString(QuestClaimMilestoneStatus status) {
  return StatusText(static_cast<int>(status));
}
std::string DebugString(ResponseStatus status) { return StatusText(static_cast<int>(status)); }
std::string DebugString(SnapshotOpenStatus status) { return StatusText(static_cast<int>(status)); }
std::string DebugString(UIStatus status) { return StatusText(static_cast<int>(status)); }

std::string DebugString(DataSource source) { return Numbered(source, kDataSource); }
std::string DebugString(LogLevel level) { return Numbered(level, kLogLevel); }
std::string DebugString(AuthOperation operation) { return Numbered(operation, kAuthOperation); }
std::string DebugString(ImageResolution resolution) {
  return Numbered(resolution, kImageResolution);
}
std::string DebugString(EventVisibility visibility) {
  return Numbered(visibility, kEventVisibility);
}
std::string DebugString(ParticipantStatus status) { return Numbered(status, kParticipantStatus); }
std::string DebugString(MatchResult result) { return Numbered(result, kMatchResult); }
std::string DebugString(MatchStatus status) { return Numbered(status, kMatchStatus); }
std::string DebugString(MultiplayerEvent event) { return Numbered(event, kMultiplayerEvent); }
std::string DebugString(SnapshotConflictPolicy policy) {
  return Numbered(policy, kSnapshotConflictPolicy);
}

std::string DebugString(std::chrono::milliseconds duration) {
  std::ostringstream text;
  text << static_cast<int64_t>(duration.count()) << " ms";
  return text.str();
}

std::ostream& operator<<(std::ostream& os, BaseStatus::StatusCode status) { return Write(os, status); }
std::ostream& operator<<(std::ostream& os, AuthStatus status) { return Write(os, status); }
std::ostream& operator<<(std::ostream& os, FlushStatus status) { return Write(os, status); }
std::ostream& operator<<(std::ostream& os, MultiplayerStatus status) { return Write(os, status); }
std::ostream& operator<<(std::ostream& os, QuestAcceptStatus status) { return Write(os, status); }
std::ostream& operator<<(std::ostream& os, QuestClaimMilestoneStatus status) {
  return Write(os, status);
}
std::ostream& operator<<(std::ostream& os, ResponseStatus status) { return Write(os, status); }
std::ostream& operator<<(std::ostream& os, SnapshotOpenStatus status) { return Write(os, status); }
std::ostream& operator<<(std::ostream& os, UIStatus status) { return Write(os, status); }
std::ostream& operator<<(std::ostream& os, DataSource source) { return Write(os, source); }
std::ostream& operator<<(std::ostream& os, LogLevel level) { return Write(os, level); }
std::ostream& operator<<(std::ostream& os, AuthOperation operation) { return Write(os, operation); }
std::ostream& operator<<(std::ostream& os, std::chrono::milliseconds duration) {
  return Write(os, duration);
}

}  // namespace tovo
