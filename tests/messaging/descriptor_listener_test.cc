/*
 * Runs a real DescriptorListener against pipes and socket pairs and checks when, in what order and
 * on which descriptors its callbacks run. The usual path is to register a callback, make the
 * descriptor readable, and poll with WaitFor for what the callback recorded on the loop thread.
 * Readiness lasts as long as unread data does, so a callback either consumes its byte, removes
 * itself or expects to be called again. Several tests register before Start so that the first pass
 * sees a known set of ready descriptors. Callbacks capture test locals by reference, so the loop
 * has to be done with them before the test returns.
 */
#include "messaging/descriptor_listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/messaging/channel_test_util.h"

namespace vantor_test {
namespace {

using vantor::DescriptorListener;

// A pipe whose read end the tests watch; closed at the end of the test.
struct Pipe {
  int fds[2] = {-1, -1};
  // EXPECT and not ASSERT, because a fatal assertion returns from the function and gtest does not
  // allow that in a constructor. If pipe fails, the -1 values make the destructor skip both ends.
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  int read_end() const { return fds[0]; }
  // Adds one byte, which Consume takes out again; the pipe stops being readable when the two
  // balance.
  void MakeReadable() { ASSERT_EQ(write(fds[1], "x", 1), 1); }
  void Consume() {
    char c;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
  }
};

// Calls seen by the listener callbacks, by label.
struct Calls {
  std::mutex mutex;
  std::vector<std::string> labels;
  void Add(const std::string& label) {
    std::lock_guard<std::mutex> lock(mutex);
    labels.push_back(label);
  }
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mutex);
    return labels;
  }
  size_t Count(const std::string& label) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::count(labels.begin(), labels.end(), label);
  }
};

TEST(DescriptorListenerTest, AddBeforeStartIsServedOnceRunningAndReplaceSwitchesCallback) {
  auto listener = std::make_shared<DescriptorListener>();
  Pipe p;
  Calls calls;
  // True reports a new registration; the second call below, for the same descriptor, returns false
  // because it replaces the first.
  EXPECT_TRUE(listener->AddReadFd(p.read_end(), "Readable Socket", [&](int fd) {
    calls.Add("first");
    char c;
    // Without this read the pipe would stay readable, "first" would be counted again and the
    // checks for exactly one call would fail.
    ASSERT_EQ(read(fd, &c, 1), 1);
  }));
  p.MakeReadable();
  ASSERT_TRUE(listener->Start());
  ASSERT_TRUE(WaitFor([&] { return calls.Count("first") == 1; }));

  EXPECT_FALSE(listener->AddReadFd(p.read_end(), "Readable Socket", [&](int fd) {
    calls.Add("second");
    char c;
    ASSERT_EQ(read(fd, &c, 1), 1);
  }));
  p.MakeReadable();
  ASSERT_TRUE(WaitFor([&] { return calls.Count("second") == 1; }));
  EXPECT_EQ(calls.Count("first"), 1u);
  listener->Stop();
}

// Both pipes are readable before the first pass; the lower descriptor's
// callback runs first and removes the other, re-adds a third under a new
// callback and removes itself.
TEST(DescriptorListenerTest, ChangesMadeInsideAPassTakeEffectAtOnce) {
  auto listener = std::make_shared<DescriptorListener>();
  Pipe a, b, c;
  // Callbacks run in ascending descriptor order, so `a` has to be the lowest for its callback to
  // remove `b` before `b` gets its turn.
  ASSERT_LT(a.read_end(), b.read_end());
  Calls calls;
  listener->AddReadFd(a.read_end(), "a", [&](int) {
    calls.Add("a");
    listener->RemoveReadFd(b.read_end());
    listener->RemoveReadFd(c.read_end());
    // Registers `c` again from inside a callback. The captured references are to the test's
    // locals, so they stay valid after the callback for `a` is gone.
    listener->AddReadFd(c.read_end(), "c", [&](int) {
      calls.Add("c new");
      c.Consume();
    });
    listener->RemoveReadFd(a.read_end());
  });
  listener->AddReadFd(b.read_end(), "b", [&](int) { calls.Add("b"); });
  listener->AddReadFd(c.read_end(), "c", [&](int) { calls.Add("c old"); });
  a.MakeReadable();
  b.MakeReadable();
  ASSERT_TRUE(listener->Start());
  ASSERT_TRUE(WaitFor([&] { return calls.Count("a") == 1; }));
  // Written once `a` has run, so this byte has to reach the new callback; "c old" in the record
  // would mean the earlier registration survived.
  c.MakeReadable();
  ASSERT_TRUE(WaitFor([&] { return calls.Count("c new") == 1; }));
  // a stays readable (never consumed) but was removed; b was removed while ready.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The pause before this gives a wrongly kept `a` or `b` time to show up as an extra label.
  listener->Stop();
  EXPECT_EQ(calls.Get(), (std::vector<std::string>{"a", "c new"}));
}

TEST(DescriptorListenerTest, ReadsBeforeWritesInAscendingOrder) {
  auto listener = std::make_shared<DescriptorListener>();
  int pair1[2], pair2[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair1), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair2), 0);
  // A byte from the far end makes each near end readable, and its empty send buffer makes it
  // writable, so all four registrations are ready in the first pass.
  ASSERT_EQ(write(pair1[1], "x", 1), 1);
  ASSERT_EQ(write(pair2[1], "x", 1), 1);
  Calls calls;
  std::atomic<bool> done{false};
  int low = std::min(pair1[0], pair2[0]);
  int high = std::max(pair1[0], pair2[0]);
  // Every callback removes itself, so one pass records the order.
  auto add = [&](bool write_side, int fd, const std::string& label) {
    auto callback = [&, write_side, fd, label](int) {
      calls.Add(label);
      if (write_side) {
        listener->RemoveWriteFd(fd);
      } else {
        listener->RemoveReadFd(fd);
      }
      // Runs after the callback has removed its own registration and still uses its captures, so
      // the listener must keep a running callback alive until it returns.
      if (calls.Get().size() == 4) done = true;
    };
    if (write_side) {
      listener->AddWriteFd(fd, label, callback);
    } else {
      listener->AddReadFd(fd, label, callback);
    }
  };
  // Added in exactly the reverse of the expected order, so serving in registration order would
  // fail the test.
  add(true, high, "write high");
  add(true, low, "write low");
  add(false, high, "read high");
  add(false, low, "read low");
  ASSERT_TRUE(listener->Start());
  ASSERT_TRUE(WaitFor([&] { return done.load(); }));
  listener->Stop();
  EXPECT_EQ(calls.Get(), (std::vector<std::string>{"read low", "read high", "write low", "write high"}));
  for (int fd : {pair1[0], pair1[1], pair2[0], pair2[1]}) close(fd);
}

TEST(DescriptorListenerTest, StopReturnsWhileBlockedAndNothingIsServedAfterwards) {
  auto listener = std::make_shared<DescriptorListener>();
  Pipe p;
  std::atomic<int> calls{0};
  listener->AddReadFd(p.read_end(), "Readable Socket", [&](int) { ++calls; });
  ASSERT_TRUE(listener->Start());
  // Gives the loop time to block with nothing ready, so Stop has to wake it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  listener->Stop();
  EXPECT_FALSE(listener->IsLoopThread());
  // The byte is not consumed while the listener is stopped; it is what makes the pipe ready right
  // after the second Start.
  p.MakeReadable();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls.load(), 0);

  // A new Start serves the kept registrations on a new thread.
  ASSERT_TRUE(listener->Start());
  // The callback does not read, so it can run many times before the removal; hence more than zero
  // and not exactly one.
  ASSERT_TRUE(WaitFor([&] { return calls.load() > 0; }));
  listener->RemoveReadFd(p.read_end());
  listener->Stop();
}

TEST(DescriptorListenerTest, NeverStartedListenerAndUnknownRemoveAreHarmless) {
  // Passing means that none of these calls crashes or hangs with no loop thread and with
  // descriptor 42 not registered.
  auto listener = std::make_shared<DescriptorListener>();
  listener->RemoveReadFd(42);
  listener->RemoveWriteFd(42);
  listener->Notify();
  listener->Stop();
  listener.reset();
}

TEST(DescriptorListenerTest, ServesADescriptorAbove1023) {
  Pipe p;
  // select's fd_set covers descriptors 0 to 1023 under the usual FD_SETSIZE of 1024, so 1500 fails
  // with a loop built on it.
  int high = MoveFdTo(p.fds[0], 1500);
  if (high < 0) GTEST_SKIP() << "cannot raise the descriptor limit to 1501";
  // MoveFdTo closed the old number, so the pipe must take over the new one for its destructor to
  // close the right descriptor.
  p.fds[0] = high;
  auto listener = std::make_shared<DescriptorListener>();
  std::atomic<int> calls{0};
  listener->AddReadFd(high, "Readable Socket", [&](int fd) {
    EXPECT_EQ(fd, 1500);
    char c;
    ASSERT_EQ(read(fd, &c, 1), 1);
    ++calls;
  });
  ASSERT_TRUE(listener->Start());
  p.MakeReadable();
  ASSERT_TRUE(WaitFor([&] { return calls.load() == 1; }));
  listener->Stop();
}

// Callbacks may stop their own listener, and the last reference to it may go
// inside one of its callbacks; the loop then ends by itself.
TEST(DescriptorListenerTest, StopAndReleaseFromInsideACallback) {
  Pipe p;
  std::atomic<int> calls{0};
  {
    auto listener = std::make_shared<DescriptorListener>();
    // A raw pointer, because a shared one would make the listener own itself through its callback.
    listener->AddReadFd(p.read_end(), "Readable Socket", [&, raw = listener.get()](int) {
      ++calls;
      raw->Stop();
    });
    ASSERT_TRUE(listener->Start());
    p.MakeReadable();
    ASSERT_TRUE(WaitFor([&] { return calls.load() == 1; }));
    // A second Stop, now from the test thread. The byte is still unread, so a loop that went on
    // after the first would push the count past 1.
    listener->Stop();
  }
  EXPECT_EQ(calls.load(), 1);

  // The box holds the last reference; the callback empties it.
  auto box = std::make_shared<std::shared_ptr<DescriptorListener>>(std::make_shared<DescriptorListener>());
  // Watches the listener without owning it. The callback likewise holds the box weakly, or box,
  // listener and callback would keep each other alive.
  std::weak_ptr<DescriptorListener> weak = *box;
  std::atomic<bool> released{false};
  (*box)->AddReadFd(p.read_end(), "Readable Socket",
                    [box_weak = std::weak_ptr<std::shared_ptr<DescriptorListener>>(box), &released](int) {
                      if (auto b = box_weak.lock()) b->reset();
                      released = true;
                    });
  // Needs no new write: the byte left unread by the first half makes the pipe ready at once.
  ASSERT_TRUE((*box)->Start());
  ASSERT_TRUE(WaitFor([&] { return released.load(); }));
  EXPECT_TRUE(WaitFor([&] { return weak.expired(); }));
}

TEST(DescriptorListenerTest, ConcurrentRegistrationsFromManyThreads) {
  auto listener = std::make_shared<DescriptorListener>();
  ASSERT_TRUE(listener->Start());
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // A new pipe for each round means descriptor numbers are soon reused, also across threads,
        // so a stale registration could be served for another round's pipe.
        Pipe p;
        // Shared with the callback by value, so the flag stays valid even if the listener still
        // holds the callback when the round ends.
        auto state = std::make_shared<std::atomic<bool>>(false);
        listener->AddReadFd(p.read_end(), "Readable Socket", [state](int fd) {
          char c;
          if (read(fd, &c, 1) == 1) state->store(true);
        });
        p.MakeReadable();
        if (WaitFor([&] { return state->load(); })) ++served;
        // Runs before the Pipe destructor closes the descriptor, so the listener is not left
        // watching a closed or reused number.
        listener->RemoveReadFd(p.read_end());
      }
    });
  }
  for (auto& t : threads) t.join();
  listener->Stop();
  // 4 threads of 200 rounds give 800; a round that times out is not counted.
  EXPECT_EQ(served.load(), kThreads * kRounds);
}

}  // namespace
}  // namespace vantor_test
