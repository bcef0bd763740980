// WriteWithoutSigpipe against a pipe whose reader has gone, from threads that
// block SIGPIPE or not, with or without a SIGPIPE of the host's already
// pending: the write fails with EPIPE, the mask comes back as it was, and
// only the host's own signal is left pending.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "messaging/posix_io.h"

namespace {

bool Pending(int signal) {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  return sigismember(&pending, signal) == 1;
}

bool Blocked(int signal) {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, signal) == 1;
}

// Consumes a pending SIGPIPE of this thread, so the next case starts clean.
void Drain() {
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, SIGPIPE);
  const timespec no_wait{0, 0};
  while (sigtimedwait(&only, nullptr, &no_wait) == SIGPIPE) {
  }
}

struct Case {
  const char* name;
  bool blocked_before;   // the writing thread blocks SIGPIPE itself
  bool pending_before;   // and the host has a SIGPIPE pending on it
};

class WriteWithoutSigpipeTest : public ::testing::TestWithParam<Case> {};

TEST_P(WriteWithoutSigpipeTest, FailsWithEpipeAndLeavesOnlyTheHostsSignal) {
  // The default action would end the test process.
  struct sigaction previous {};
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &default_action, &previous), 0);

  const Case c = GetParam();
  // A thread of its own, so the signal state of the test's thread is untouched.
  std::thread([c] {
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, SIGPIPE);
    if (c.blocked_before) pthread_sigmask(SIG_BLOCK, &only, nullptr);
    if (c.pending_before) pthread_kill(pthread_self(), SIGPIPE);
    ASSERT_EQ(Pending(SIGPIPE), c.pending_before);

    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    char byte = 'x';
    errno = 0;
    EXPECT_EQ(vantor::WriteWithoutSigpipe(ends[1], &byte, 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(ends[1]);

    EXPECT_EQ(Blocked(SIGPIPE), c.blocked_before) << "the mask is restored";
    EXPECT_EQ(Pending(SIGPIPE), c.pending_before) << "the host's signal stays, ours is consumed";
    Drain();
  }).join();

  sigaction(SIGPIPE, &previous, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Masks, WriteWithoutSigpipeTest,
    ::testing::Values(Case{"Unblocked", false, false}, Case{"BlockedNothingPending", true, false},
                      Case{"BlockedHostSignalPending", true, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
