/*
 * Checks that naming a thread sets both the short name kept by the operating system and the full
 * name in the registry, and that NowMs agrees with the system clock. NameAThread does the naming
 * on a fresh thread and hands both results back for comparison.
 */
#include "runtime/thread_name.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/runtime/test_support.h"

namespace tovo {
namespace {

using tovo_test::OsThreadName;

struct Named {
  std::string os_name;
  std::string registered;
};

// Names a fresh thread `names` in turn and reports what it ended with.
Named NameAThread(const std::vector<std::string>& names) {
  Named result;
  std::thread::id id;
  std::thread thread([&] {
    for (const auto& name : names) SetCurrentThreadName(name);
    result.os_name = OsThreadName();
    id = std::this_thread::get_id();
  });
  thread.join();
  // Looked up after the join, so the entry has to outlast its thread. The join also makes id and
  // os_name safe to read here.
  result.registered = RegisteredThreadName(id);
  return result;
}

TEST(ThreadNameTest, OsKeepsFifteenCharactersRegistryTheWholeName) {
  const struct {
    std::string name;
    std::string os_name;
  } cases[] = {
      {"LocalConnectionStateMachine", "LocalConnection"},
      {"MessageService", "MessageService"},
      {"fifteen-chars-x", "fifteen-chars-x"},
      {"sixteen-chars-xy", "sixteen-chars-x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases surround the limit: 15 characters stay whole, while the sixteenth, the final y, is
    // cut.
    const Named named = NameAThread({c.name});
    EXPECT_EQ(named.os_name, c.os_name);
    EXPECT_EQ(named.registered, c.name);
  }
}

TEST(ThreadNameTest, LatestNameWins) {
  const Named named = NameAThread({"first name", "SecondNameOfThisThread"});
  EXPECT_EQ(named.os_name, "SecondNameOfThi");
  EXPECT_EQ(named.registered, "SecondNameOfThisThread");
}

TEST(ThreadNameTest, LoadingThreadIsNamedMain) {
  EXPECT_EQ(OsThreadName(), "main");
  EXPECT_EQ(RegisteredThreadName(std::this_thread::get_id()), "main");
}

TEST(ThreadNameTest, NowMsFollowsTheWallClock) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  const milliseconds before = duration_cast<milliseconds>(system_clock::now().time_since_epoch());
  const milliseconds now = NowMs();
  const milliseconds after = duration_cast<milliseconds>(system_clock::now().time_since_epoch());
  // All three values are whole milliseconds, so equal readings are normal and must pass.
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace tovo
