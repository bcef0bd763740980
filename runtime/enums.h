#pragma once

// Public enumerations of the library; their texts come from DebugString
// (runtime/debug_string.h). All are int-sized, and values outside the listed
// ones may still be passed around: they get the enumeration's default text.
namespace tovo {

enum class LogLevel : int { VERBOSE = 1, INFO = 2, WARNING = 3, ERROR = 4 };

// The numbers shared by BaseStatus::StatusCode and the eight status
// enumerations below, so one value means the same in all of them.
#define TOVO_STATUS_CODE_ENUMERATORS                                            \
  VALID = 1, VALID_BUT_STALE = 2, VALID_WITH_CONFLICT = 3, FLUSHED = 4,         \
  ERROR_INTERNAL = -2, ERROR_NOT_AUTHORIZED = -3,                               \
  ERROR_VERSION_UPDATE_REQUIRED = -4, ERROR_TIMEOUT = -5, ERROR_CANCELED = -6,  \
  ERROR_MATCH_ALREADY_REMATCHED = -7, ERROR_INACTIVE_MATCH = -8,                \
  ERROR_INVALID_RESULTS = -9, ERROR_INVALID_MATCH = -10,                        \
  ERROR_MATCH_OUT_OF_DATE = -11, ERROR_UI_BUSY = -12,                           \
  ERROR_QUEST_NO_LONGER_AVAILABLE = -13, ERROR_QUEST_NOT_STARTED = -14,         \
  ERROR_MILESTONE_ALREADY_CLAIMED = -15, ERROR_MILESTONE_CLAIM_FAILED = -16,    \
  ERROR_REAL_TIME_ROOM_NOT_JOINED = -17, ERROR_LEFT_ROOM = -18

struct BaseStatus {
  enum StatusCode : int { TOVO_STATUS_CODE_ENUMERATORS };
};

enum class AuthStatus : int { TOVO_STATUS_CODE_ENUMERATORS };
enum class FlushStatus : int { TOVO_STATUS_CODE_ENUMERATORS };
enum class MultiplayerStatus : int { TOVO_STATUS_CODE_ENUMERATORS };
enum class QuestAcceptStatus : int { TOVO_STATUS_CODE_ENUMERATORS };
enum class QuestClaimMilestoneStatus : int { TOVO_STATUS_CODE_ENUMERATORS };
enum class ResponseStatus : int { TOVO_STATUS_CODE_ENUMERATORS };
enum class SnapshotOpenStatus : int { TOVO_STATUS_CODE_ENUMERATORS };
enum class UIStatus : int { TOVO_STATUS_CODE_ENUMERATORS };

#undef TOVO_STATUS_CODE_ENUMERATORS

enum class DataSource : int { CACHE_OR_NETWORK = 1, NETWORK_ONLY = 2, CACHE_ONLY = 3 };

enum class AuthOperation : int { SIGN_IN = 1, SIGN_OUT = 2 };

enum class ImageResolution : int { ICON = 1, HI_RES = 2 };

enum class EventVisibility : int { HIDDEN = 1, REVEALED = 2 };

enum class ParticipantStatus : int {
  INVITED = 1,
  JOINED = 2,
  DECLINED = 3,
  LEFT = 4,
  NOT_INVITED_YET = 5,
  FINISHED = 6,
  UNRESPONSIVE = 7,
};

enum class MatchResult : int { DISAGREED = 1, DISCONNECTED = 2, LOSS = 3, NONE = 4, TIE = 5, WIN = 6 };

enum class MatchStatus : int {
  INVITED = 1,
  THEIR_TURN = 2,
  MY_TURN = 3,
  PENDING_COMPLETION = 4,
  COMPLETED = 5,
  CANCELED = 6,
  EXPIRED = 7,
};

enum class MultiplayerEvent : int { UPDATED = 1, UPDATED_FROM_APP_LAUNCH = 2, REMOVED = 3 };

enum class SnapshotConflictPolicy : int {
  MANUAL = 1,
  LONGEST_PLAYTIME = 2,
  LAST_KNOWN_GOOD = 3,
  MOST_RECENTLY_MODIFIED = 4,
  HIGHEST_PROGRESS = 5,
};

}  // namespace tovo
