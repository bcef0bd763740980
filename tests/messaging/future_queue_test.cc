/*
 * Checks SimpleFuture and OperationQueue with real threads and short real delays. The queue tests
 * use futures as signals: an operation sets one and the test thread blocks in Get, so results are
 * read only once that operation has got far enough. Where nothing may run, a counter is checked
 * after a sleep longer than the dropped delay.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "messaging/operation_queue.h"
#include "messaging/simple_future.h"
#include "runtime/thread_name.h"

namespace vantor {
namespace {

using std::chrono::milliseconds;

TEST(SimpleFuture, FirstSetWinsAndGetBlocksUntilSet) {
  SimpleFuture<bool> future;
  EXPECT_FALSE(future.IsReady());
  // The lambda holds a copy, and setting the copy must wake the Get on the original, so copies
  // share one state.
  std::thread setter([future]() mutable {
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_TRUE(future.Set(true));
  });
  EXPECT_TRUE(future.Get());
  setter.join();
  EXPECT_TRUE(future.IsReady());
  EXPECT_FALSE(future.Set(false));
  EXPECT_TRUE(future.Get());  // a bool stays
}

TEST(SimpleFuture, WaitForEndsAtItsTimeOutOrWhenSet) {
  SimpleFuture<bool> future;
  EXPECT_FALSE(future.WaitFor(milliseconds(10)));
  std::thread setter([future]() mutable { EXPECT_TRUE(future.Set(true)); });
  EXPECT_TRUE(future.WaitFor(milliseconds(10000)));
  setter.join();
  EXPECT_TRUE(future.Get());
}

TEST(SimpleFuture, UniquePointerIsHandedOutOnce) {
  SimpleFuture<std::unique_ptr<int>> answered;
  EXPECT_TRUE(answered.Set(std::make_unique<int>(7)));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(answered.Set(std::make_unique<int>(8)));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Result already set for future"),
            std::string::npos);
  std::unique_ptr<int> first = answered.Get();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 7);
  // The first Get moved the pointer out. The future still counts as set, so a second Get returns
  // null rather than blocking.
  EXPECT_EQ(answered.Get(), nullptr);

  SimpleFuture<std::unique_ptr<int>> timed_out;
  // Null is a value like another here: it makes the future ready, and Get returns at once.
  EXPECT_TRUE(timed_out.Set(nullptr));
  EXPECT_TRUE(timed_out.IsReady());
  EXPECT_EQ(timed_out.Get(), nullptr);
}

// Records the order in which operations ran.
struct Trace {
  std::mutex mutex;
  std::vector<int> order;
  void Add(int v) {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back(v);
  }
  std::vector<int> Get() {
    std::lock_guard<std::mutex> lock(mutex);
    return order;
  }
};

TEST(OperationQueue, RunsByDueTimeAndNotEarly) {
  Trace trace;
  SimpleFuture<bool> done;
  // Declared after trace and done, so it is destroyed before the objects its operations refer to.
  OperationQueue queue("test");
  const milliseconds start = tovo::NowMs();
  milliseconds ran_at{0};
  // Added in the reverse of due order (100, 50, -5), so the expected trace cannot come from
  // insertion order.
  queue.AddOperationIn(milliseconds(100), [&] {
    ran_at = tovo::NowMs();
    trace.Add(100);
    done.Set(true);
  });
  queue.AddOperationIn(milliseconds(50), [&] { trace.Add(50); });
  queue.AddOperationIn(milliseconds(-5), [&] {
    trace.Add(0);
    // Added from a running operation with delay 0: runs right after it.
    queue.AddOperationIn(milliseconds(0), [&] { trace.Add(1); });
  });
  queue.Start();  // operations added before the start run once it is up
  queue.Start();
  done.Get();
  EXPECT_EQ(trace.Get(), (std::vector<int>{0, 1, 50, 100}));
  EXPECT_GE((ran_at - start).count(), 100);
}

TEST(OperationQueue, ClearAndDestructionDropPendingOperations) {
  std::atomic<int> ran{0};
  SimpleFuture<bool> after_clear;
  {
    OperationQueue queue("test");
    queue.Start();
    queue.AddOperationIn(milliseconds(30), [&] { ++ran; });
    // The dropped operation was due before the next one, so by the time after_clear is set it
    // would have run.
    queue.Clear();
    queue.AddOperationIn(milliseconds(30), [&] { after_clear.Set(true); });
    EXPECT_TRUE(after_clear.Get());
    queue.AddOperationIn(milliseconds(10000), [&] { ++ran; });
  }  // must return without waiting for the 10 s operation
  std::this_thread::sleep_for(milliseconds(60));
  EXPECT_EQ(ran.load(), 0);
}

TEST(OperationQueue, DestructionWaitsForTheRunningOperation) {
  std::atomic<bool> finished{false};
  SimpleFuture<bool> started;
  {
    OperationQueue queue("test");
    queue.Start();
    queue.AddOperationIn(milliseconds(0), [&] {
      started.Set(true);
      std::this_thread::sleep_for(milliseconds(50));
      finished = true;
    });
    // Without this wait the scope could end while the operation is still pending, and destruction
    // would drop it instead of waiting for it.
    started.Get();
  }
  EXPECT_TRUE(finished.load());
  OperationQueue never_started("idle");  // destroying it returns at once
}

}  // namespace
}  // namespace vantor
