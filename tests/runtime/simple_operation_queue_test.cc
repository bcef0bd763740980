/*
 * Runs a SimpleOperationQueue on its real worker thread and checks the order, timing and lifetime
 * of the operations added to it. Operations write strings into an Order on the worker, while the
 * test thread polls that Order until enough entries are there and compares the whole sequence.
 * Gates hold the worker inside an operation where the order would otherwise depend on timing.
 * Tests end by dropping their reference and waiting for the queue to be destroyed, because the
 * operations refer to locals of the test.
 */
#include "runtime/simple_operation_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/thread_name.h"
#include "tests/runtime/test_support.h"

namespace tovo {
namespace {

using std::chrono::milliseconds;
using tovo_test::CountThreadsNamed;
using tovo_test::Gate;
using tovo_test::WaitUntil;

// What the operations of one queue did, in order; written on the worker.
class Order {
 public:
  // The operation keeps a plain pointer to this Order, so the Order must live until the worker has
  // run it.
  SimpleOperationQueue::Operation Push(const std::string& entry) {
    return [this, entry] { Add(entry); };
  }
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
  }
  std::vector<std::string> Wait(size_t count) {
    WaitUntil([&] { return Get().size() >= count; });
    return Get();
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

// Lets go of the queue while an operation is still pending, so the worker
// ends right after it; true once the queue is gone.
bool ReleaseAndAwaitEnd(std::shared_ptr<SimpleOperationQueue>& queue) {
  std::weak_ptr<SimpleOperationQueue> weak = queue;
  // Held by the operation too, so the gate stays valid for the worker even if the wait below times
  // out and this function returns.
  auto gate = std::make_shared<Gate>();
  queue->AddOperation([gate] { gate->Wait(); });
  queue.reset();
  gate->Open();
  return WaitUntil([&] { return weak.expired(); });
}

TEST(SimpleOperationQueueTest, RunsFrontBackAndDueOperationsInOrder) {
  auto queue = std::make_shared<SimpleOperationQueue>("OrderQueue");
  Order order;
  Gate entered, hold;
  queue->Start();
  queue->AddOperation([&] {
    entered.Open();
    hold.Wait();
    order.Add("first");
  });
  // From here on the worker is inside the first operation; without this wait, f1 and f2 could
  // still get ahead of it.
  ASSERT_TRUE(entered.Wait());
  queue->AddOperation(order.Push("b1"));
  queue->AddOperation([&] {
    order.Add("b2");
    // b2 is off the queue while it runs, so this lands ahead of b3, the next in line.
    queue->AddOperationAtFront(order.Push("front from b2"));
  });
  queue->AddOperation(order.Push("b3"));
  queue->AddOperationAtFront(order.Push("f1"));
  queue->AddOperationAtFront(order.Push("f2"));
  // These three are due by the time the worker is released. They run after the ready operations
  // and by due time, not in the order of adding: -1000, -300, then 0.
  queue->AddOperationIn(milliseconds(0), order.Push("in 0"));
  queue->AddOperationIn(milliseconds(-300), order.Push("in -300"));
  queue->AddOperationAt(NowMs() - milliseconds(1000), order.Push("at past"));
  hold.Open();

  const std::vector<std::string> expected = {"first", "f2", "f1", "b1", "b2", "front from b2",
                                             "b3", "at past", "in -300", "in 0"};
  EXPECT_EQ(order.Wait(expected.size()), expected);
  EXPECT_TRUE(ReleaseAndAwaitEnd(queue));
}

TEST(SimpleOperationQueueTest, OperationsAddedBeforeStartWaitForOneWorker) {
  const std::string name = "QueueAddedBeforeStart";  // the worker shows "QueueAddedBefor"
  auto queue = std::make_shared<SimpleOperationQueue>(name);
  Order order;
  std::string os_name, registered;
  queue->AddOperation(order.Push("a"));
  queue->AddOperationAtFront(order.Push("f"));
  queue->AddOperationIn(milliseconds(0), order.Push("due"));
  queue->AddOperation([&] {
    os_name = tovo_test::OsThreadName();
    registered = RegisteredThreadName(std::this_thread::get_id());
    // Comes last, because the lock in Order makes the two names written above visible to the test
    // thread once it sees b.
    order.Add("b");
  });
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_TRUE(order.Get().empty());
  EXPECT_EQ(CountThreadsNamed("QueueAddedBefor"), 0);

  queue->Start();
  queue->Start();
  const std::vector<std::string> expected = {"f", "a", "b", "due"};
  EXPECT_EQ(order.Wait(expected.size()), expected);
  EXPECT_EQ(os_name, "QueueAddedBefor");
  EXPECT_EQ(registered, name);
  EXPECT_EQ(CountThreadsNamed("QueueAddedBefor"), 1);
  EXPECT_TRUE(ReleaseAndAwaitEnd(queue));
}

TEST(SimpleOperationQueueTest, TimedOperationsRunNoEarlierThanDue) {
  auto queue = std::make_shared<SimpleOperationQueue>("TimedQueue");
  Order order;
  queue->Start();
  const milliseconds added = NowMs();
  milliseconds ran_at{0};
  // The longest delay is added first, so the run order has to come from the due times: 400 ms for
  // the two below, 700 ms for this one.
  queue->AddOperationIn(milliseconds(700), [&] {
    ran_at = NowMs();
    order.Add("timed");
  });
  const milliseconds due = NowMs() + milliseconds(400);
  queue->AddOperationAt(due, order.Push("same due"));
  queue->AddOperationAt(due, order.Push("same due"));
  // Other work arriving meanwhile runs at once and does not pull the timed one forward.
  queue->AddOperation(order.Push("ready"));
  EXPECT_EQ(order.Wait(1), std::vector<std::string>{"ready"});
  queue->AddOperation(order.Push("ready"));

  const std::vector<std::string> expected = {"ready", "ready", "same due", "same due", "timed"};
  EXPECT_EQ(order.Wait(expected.size()), expected);
  EXPECT_GE(ran_at, added + milliseconds(700));
  EXPECT_TRUE(ReleaseAndAwaitEnd(queue));
}

TEST(SimpleOperationQueueTest, QueueWithoutOwnerEndsOnceItsTimedOperationHasRun) {
  auto queue = std::make_shared<SimpleOperationQueue>("SelfEndingQueue");
  std::weak_ptr<SimpleOperationQueue> weak = queue;
  std::atomic<bool> ran{false};
  queue->Start();
  queue->AddOperationIn(milliseconds(200), [&ran] { ran = true; });
  ASSERT_TRUE(WaitUntil([] { return CountThreadsNamed("SelfEndingQueue") == 1; }));

  queue.reset();
  EXPECT_TRUE(WaitUntil([&] { return weak.expired(); }));
  // Checked only after the queue is gone, so a queue that threw away its pending operation would
  // fail here.
  EXPECT_TRUE(ran);
  EXPECT_TRUE(WaitUntil([] { return CountThreadsNamed("SelfEndingQueue") == 0; }));
}

}  // namespace
}  // namespace tovo
