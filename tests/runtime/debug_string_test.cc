#include "runtime/debug_string.h"

#include <gtest/gtest.h>

#include <sstream>
#include <type_traits>
#include <utility>
#include <vector>

namespace tovo {
namespace {

template <typename T, typename = void>
struct Streamable : std::false_type {};
template <typename T>
struct Streamable<T, std::void_t<decltype(std::declval<std::ostream&>() << std::declval<T>())>>
    : std::true_type {};

static_assert(Streamable<BaseStatus::StatusCode>::value && Streamable<UIStatus>::value &&
                  Streamable<DataSource>::value && Streamable<LogLevel>::value &&
                  Streamable<AuthOperation>::value && Streamable<std::chrono::milliseconds>::value,
              "these have stream operators");
static_assert(!Streamable<ImageResolution>::value && !Streamable<EventVisibility>::value &&
                  !Streamable<ParticipantStatus>::value && !Streamable<MatchResult>::value &&
                  !Streamable<MatchStatus>::value && !Streamable<MultiplayerEvent>::value &&
                  !Streamable<SnapshotConflictPolicy>::value,
              "these have none");

template <typename E>
std::string Streamed(E value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

// Every status enumeration maps every number to the same text, by stream too.
TEST(DebugStringTest, StatusCodesShareOneTable) {
  const std::vector<std::pair<int, const char*>> table = {
      {1, "VALID"}, {2, "VALID_BUT_STALE"}, {3, "VALID_WITH_CONFLICT"}, {4, "FLUSHED"},
      {-2, "ERROR_INTERNAL"}, {-3, "ERROR_NOT_AUTHORIZED"}, {-4, "ERROR_VERSION_UPDATE_REQUIRED"},
      {-5, "ERROR_TIMEOUT"}, {-6, "ERROR_CANCELED"}, {-7, "ERROR_MATCH_ALREADY_REMATCHED"},
      {-8, "ERROR_INACTIVE_MATCH"}, {-9, "ERROR_INVALID_RESULTS"}, {-10, "ERROR_INVALID_MATCH"},
      {-11, "ERROR_MATCH_OUT_OF_DATE"}, {-12, "ERROR_UI_BUSY"},
      {-13, "ERROR_QUEST_NO_LONGER_AVAILABLE"}, {-14, "ERROR_QUEST_NOT_STARTED"},
      {-15, "ERROR_MILESTONE_ALREADY_CLAIMED"}, {-16, "ERROR_MILESTONE_CLAIM_FAILED"},
      {-17, "ERROR_REAL_TIME_ROOM_NOT_JOINED"}, {-18, "ERROR_LEFT_ROOM"},
      {0, "ERROR_UNKNOWN_ERROR"}, {-1, "ERROR_UNKNOWN_ERROR"}, {-19, "ERROR_UNKNOWN_ERROR"},
      {5, "ERROR_UNKNOWN_ERROR"}};
  for (const auto& [n, text] : table) {
    SCOPED_TRACE(n);
    const auto check = [n = n, text = text](auto zero) {
      const auto value = static_cast<decltype(zero)>(n);
      EXPECT_EQ(DebugString(value), text);
      EXPECT_EQ(Streamed(value), text);
    };
    check(BaseStatus::StatusCode{});
    check(AuthStatus{});
    check(FlushStatus{});
    check(MultiplayerStatus{});
    check(QuestAcceptStatus{});
    check(QuestClaimMilestoneStatus{});
    check(ResponseStatus{});
    check(SnapshotOpenStatus{});
    check(UIStatus{});
  }
  EXPECT_EQ(DebugString(UIStatus::ERROR_UI_BUSY), "ERROR_UI_BUSY");
  EXPECT_EQ(DebugString(ResponseStatus::VALID), "VALID");
}

// Texts of 1..N in order; every other value is "INVALID".
template <typename E>
void ExpectNumbered(const std::vector<const char*>& texts) {
  const int n = static_cast<int>(texts.size());
  for (int i = 1; i <= n; ++i) EXPECT_EQ(DebugString(static_cast<E>(i)), texts[i - 1]) << i;
  for (int i : {0, -1, n + 1}) EXPECT_EQ(DebugString(static_cast<E>(i)), "INVALID") << i;
}

TEST(DebugStringTest, OtherEnumerationsAndTheirDefault) {
  ExpectNumbered<DataSource>({"CACHE OR NETWORK", "NETWORK ONLY", "CACHE ONLY"});
  ExpectNumbered<LogLevel>({"VERBOSE", "INFO", "WARNING", "ERROR"});
  ExpectNumbered<AuthOperation>({"SIGN IN", "SIGN OUT"});
  ExpectNumbered<ImageResolution>({"ICON", "HI RES"});
  ExpectNumbered<EventVisibility>({"HIDDEN", "REVEALED"});
  ExpectNumbered<ParticipantStatus>(
      {"INVITED", "JOINED", "DECLINED", "LEFT", "NOT INVITED YET", "FINISHED", "UNRESPONSIVE"});
  ExpectNumbered<MatchResult>({"DISAGREED", "DISCONNECTED", "LOSS", "NONE", "TIE", "WIN"});
  ExpectNumbered<MatchStatus>({"INVITED", "THEIR TURN", "MY TURN", "PENDING COMPLETION",
                               "COMPLETED", "CANCELED", "EXPIRED"});
  ExpectNumbered<MultiplayerEvent>({"UPDATED", "UPDATED FROM APP LAUNCH", "REMOVED"});
  ExpectNumbered<SnapshotConflictPolicy>({"MANUAL", "LONGEST PLAYTIME", "LAST KNOWN GOOD",
                                          "MOST RECENTLY MODIFIED", "HIGHEST PROGRESS"});
  EXPECT_EQ(Streamed(DataSource::NETWORK_ONLY), "NETWORK ONLY");
  EXPECT_EQ(Streamed(AuthOperation::SIGN_OUT), "SIGN OUT");
  EXPECT_EQ(Streamed(static_cast<LogLevel>(5)), "INVALID");
}

TEST(DebugStringTest, MillisecondDurations) {
  using std::chrono::milliseconds;
  EXPECT_EQ(DebugString(milliseconds(1500)), "1500 ms");
  EXPECT_EQ(DebugString(milliseconds(-3)), "-3 ms");
  EXPECT_EQ(DebugString(milliseconds(0)), "0 ms");
  EXPECT_EQ(DebugString(milliseconds(INT64_MIN)), "-9223372036854775808 ms");
  EXPECT_EQ(Streamed(milliseconds(1500)), "1500 ms");
}

TEST(DebugStringTest, StreamOperatorAppendsAndReturnsTheSameStream) {
  std::ostringstream os;
  os << "level=";
  std::ostream& returned = os << LogLevel::ERROR;
  EXPECT_EQ(&returned, &os);
  returned << " after " << std::chrono::milliseconds(2);
  EXPECT_EQ(os.str(), "level=ERROR after 2 ms");
}

}  // namespace
}  // namespace tovo
