// Built without an Android log, so every line takes the standard-error form.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "runtime/log.h"

namespace tovo {
namespace {

// Sends file descriptor 2 into a temporary file for the life of the object.
class StderrCapture {
 public:
  StderrCapture() : file_(tmpfile()), saved_(dup(STDERR_FILENO)) {
    std::cerr.flush();
    fflush(stderr);
    dup2(fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() { Restore(); }

  std::string Take() {
    Restore();
    std::string text;
    rewind(file_);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, n);
    return text;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::cerr.flush();
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }

  FILE* const file_;
  int saved_;
};

TEST(LogFallbackTest, DefaultSinkWritesTheLevelWordToStandardError) {
  const struct {
    int level;
    const char* text;
    const char* expected;
  } cases[] = {
      {1, "verbose", "VERBOSE: verbose\n"}, {2, "info", "INFO: info\n"},
      {3, "disk low", "WARNING: disk low\n"}, {4, "failed", "ERROR: failed\n"},
      {9, "odd level", "INVALID: odd level\n"}, {0, "", "INVALID: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    StderrCapture capture;
    DEFAULT_ON_LOG(static_cast<LogLevel>(c.level), c.text);
    EXPECT_EQ(capture.Take(), c.expected);
  }
}

TEST(LogFallbackTest, LogAndLogWrapperUseTheSameForm) {
  StderrCapture capture;
  Log(LogLevel::ERROR, "code %d", 7);
  { LogWrapper wrapper; wrapper.stream() << "wrapped " << 12 << " error"; }
  { LogWrapper empty; }
  EXPECT_EQ(capture.Take(), "ERROR: code 7\nINFO: wrapped 12 error\nINFO: \n");
}

}  // namespace
}  // namespace tovo
