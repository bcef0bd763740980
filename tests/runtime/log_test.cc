#include "runtime/log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "tests/runtime/test_support.h"

namespace tovo {
namespace {

using tovo_test::AndroidLines;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { tovo_test::ClearAndroidLines(); }
};

TEST_F(LogTest, LevelsGoToTheAndroidLogAtTheirPriorities) {
  const struct {
    int level;
    int priority;
  } cases[] = {{1, 2}, {2, 4}, {3, 5}, {4, 6}, {0, 0}, {5, 0}};
  for (const auto& c : cases) Log(static_cast<LogLevel>(c.level), "level %d", c.level);

  const auto lines = AndroidLines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].level);
    EXPECT_EQ(lines[i].priority, cases[i].priority);
    EXPECT_EQ(lines[i].tag, "OrlithApp");
    EXPECT_EQ(lines[i].text, "level " + std::to_string(cases[i].level));
  }
}

TEST_F(LogTest, ExpandsFormatsAsPrintfDoes) {
  Log(LogLevel::INFO, "n=%d s=%s f=%5.2f x=%#x c=%c", -42, "abc", 3.14159, 255, 'z');
  Log(LogLevel::INFO, "a plain line: no conversions, kept as it is");
  Log(LogLevel::INFO, "%s", std::string(5000, 'y').c_str());

  char expected[128];
  snprintf(expected, sizeof expected, "n=%d s=%s f=%5.2f x=%#x c=%c", -42, "abc", 3.14159, 255, 'z');
  const auto lines = AndroidLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, expected);
  EXPECT_EQ(lines[1].text, "a plain line: no conversions, kept as it is");
  EXPECT_EQ(lines[2].text, std::string(5000, 'y'));
}

TEST_F(LogTest, LogWrapperWritesOneInfoLineWhenDestroyed) {
  {
    LogWrapper wrapper;
    wrapper.stream() << "Error: failed with " << -5 << ", " << uint64_t{18446744073709551615u} << ' '
                     << int16_t{-7} << ' ' << uint32_t{7};
    EXPECT_TRUE(AndroidLines().empty());
  }
  { LogWrapper empty; }

  const auto lines = AndroidLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].priority, 4);
  EXPECT_EQ(lines[0].tag, "log_wrapper");
  EXPECT_EQ(lines[0].text, "Error: failed with -5, 18446744073709551615 -7 7");
  EXPECT_EQ(lines[1].priority, 4);
  EXPECT_EQ(lines[1].tag, "log_wrapper");
  EXPECT_EQ(lines[1].text, "");
}

TEST_F(LogTest, HandlersOnTopOfTheThreadStackRouteItsLines) {
  const LogHandlers defaults = CurrentLogHandlers();
  EXPECT_FALSE(defaults.dispatcher);
  ASSERT_TRUE(defaults.sink);
  defaults.sink(LogLevel::WARNING, "through the default sink");

  std::vector<std::pair<LogLevel, std::string>> sunk;
  std::vector<std::function<void()>> deferred;
  const auto sink = [&sunk](LogLevel level, const std::string& text) { sunk.emplace_back(level, text); };
  {
    ScopedLogHandlers direct({nullptr, sink});
    Log(LogLevel::WARNING, "direct %d", 1);
    std::thread([] { Log(LogLevel::INFO, "another thread keeps the defaults"); }).join();
    {
      ScopedLogHandlers deferring(
          {[&deferred](std::function<void()> call) { deferred.push_back(std::move(call)); }, sink});
      DispatchLog(LogLevel::ERROR, "deferred");
      EXPECT_EQ(sunk.size(), 1u);
    }
    {
      ScopedLogHandlers dropping({nullptr, nullptr});
      Log(LogLevel::ERROR, "dropped");
    }
    Log(LogLevel::VERBOSE, "direct again");
  }
  Log(LogLevel::INFO, "defaults again");

  // The deferred call keeps its own copies of sink, level and text.
  ASSERT_EQ(deferred.size(), 1u);
  deferred[0]();
  const std::vector<std::pair<LogLevel, std::string>> expected_sunk = {
      {LogLevel::WARNING, "direct 1"}, {LogLevel::VERBOSE, "direct again"}, {LogLevel::ERROR, "deferred"}};
  EXPECT_EQ(sunk, expected_sunk);

  std::vector<std::string> android;
  for (const auto& line : AndroidLines()) android.push_back(line.text);
  const std::vector<std::string> expected_android = {
      "through the default sink", "another thread keeps the defaults", "defaults again"};
  EXPECT_EQ(android, expected_android);
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Log(LogLevel::INFO, "thread %d line %d of a longer text", t, i);
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<std::string> expected;
  for (int t = 0; t < 2; ++t) {
    for (int i = 0; i < kLines; ++i) {
      expected.insert("thread " + std::to_string(t) + " line " + std::to_string(i) + " of a longer text");
    }
  }
  std::set<std::string> seen;
  for (const auto& line : AndroidLines()) seen.insert(line.text);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(AndroidLines().size(), expected.size());
}

}  // namespace
}  // namespace tovo
