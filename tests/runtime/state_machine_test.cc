/*
 * Drives a StateMachine through a small forest of tracing states and compares the exact sequence
 * of hooks with what is expected. A test sets the callbacks of the states, starts the machine and
 * posts messages; the worker runs the hooks, which write into a shared Trace. Sync then posts a
 * marker message that the states pass up unhandled, and its arrival at the machine shows that the
 * earlier messages are done, so the Trace can be taken and compared. The last tests use MessageLog
 * and StateInfo directly, without a worker.
 */
#include "runtime/state_machine.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "runtime/thread_name.h"
#include "tests/runtime/test_support.h"

namespace tovo {
namespace {

using tovo_test::AndroidLines;
using tovo_test::Gate;
using tovo_test::WaitUntil;
using Lines = std::vector<std::string>;

// Passed up to the machine unhandled; releases a waiting Sync.
constexpr int32_t kSync = 999;

class Trace {
 public:
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
  }
  Lines Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Moving out of the vector leaves it empty, so each Take returns only what was added since the
    // one before.
    return std::move(entries_);
  }

 private:
  std::mutex mutex_;
  Lines entries_;
};

// Traces its hooks; what it does with a message is set by the test before the
// message is posted.
class TestState : public State {
 public:
  TestState(StateMachine* owner, std::string name, Trace* trace)
      : State(owner, std::move(name)), trace_(trace) {}

  void enter() override {
    trace_->Add("enter " + getName());
    if (on_enter) on_enter();
  }
  void exit() override { trace_->Add("exit " + getName()); }
  int32_t processMessage(std::shared_ptr<Message> message) override {
    // Comes before the trace and the test's callback, so a Sync gets through whatever the test has
    // set up and leaves no entry.
    if (message->Type() == kSync) return 1;
    trace_->Add(getName() + " got " + std::to_string(message->Type()));
    // 0 means handled and 1 passes the message to the parent. A callback, when set, takes
    // precedence over the fixed result.
    return on_message ? on_message(*message) : result;
  }

  std::function<void()> on_enter;
  std::function<int32_t(const Message&)> on_message;
  int32_t result = 1;

 private:
  Trace* const trace_;
};

class TestMachine : public StateMachine {
 public:
  TestMachine(const std::string& name, Trace* trace) : StateMachine(name), trace_(trace) {}

  // True once every message posted before has been handled.
  bool Sync() {
    // A promise can be fulfilled only once, so each call makes its own.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> future = done->get_future();
    {
      std::lock_guard<std::mutex> lock(sync_mutex_);
      // Must be in place before the message is sent; otherwise the worker could handle the marker
      // first and find nothing to release, and the wait would run out.
      sync_ = done;
    }
    SendMessage(std::make_shared<Message>(kSync));
    return future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }

  using StateMachine::haltingState;
  using StateMachine::messageLog;

  Lines records_at_quit;  // written on the worker before the tear-down

 protected:
  // A halted machine hands its messages to this hook instead of the states, so the marker of Sync
  // has to be recognised here as well as in unhandledMessage.
  void processMessageWhileHalted(std::shared_ptr<Message> message) override {
    if (!ReleaseSync(*message)) trace_->Add("halted got " + std::to_string(message->Type()));
  }
  void unhandledMessage(std::shared_ptr<Message> message) override {
    if (ReleaseSync(*message)) return;
    trace_->Add("unhandled " + std::to_string(message->Type()));
    // The base class writes the error line that a test looks for in the Android log.
    StateMachine::unhandledMessage(message);
  }
  void onHaltReached() override { trace_->Add("halt reached"); }
  void onQuitReached() override {
    trace_->Add("quit reached");
    // Copied now because the log is already empty when isStopped turns true.
    records_at_quit = messageLog().records();
  }
  bool shouldRecordMessage(std::shared_ptr<Message> message) override {
    // Keeps the marker out of the log, so the records hold only the messages a test is about.
    return message->Type() != kSync;
  }
  std::string logRecordText(std::shared_ptr<Message> message) override {
    return message->Type() == 42 ? "extra=42" : "";
  }

 private:
  bool ReleaseSync(const Message& message) {
    if (message.Type() != kSync) return false;
    std::lock_guard<std::mutex> lock(sync_mutex_);
    if (sync_) sync_->set_value();
    // Cleared under the lock so that a later marker without a waiter cannot set the same promise
    // twice, which would throw.
    sync_.reset();
    return true;
  }

  Trace* const trace_;
  std::mutex sync_mutex_;
  std::shared_ptr<std::promise<void>> sync_;
};

// R with children A and C, A with child B, and the unrelated root X; B is the
// initial state. The machine is quit (and its worker ends) with the forest.
class Forest {
 public:
  explicit Forest(const std::string& name = "LocalConnectionStateMachine")
      : machine(std::make_shared<TestMachine>(name, &trace)) {
    // The captured Android lines belong to the whole process, so those of earlier tests are
    // dropped before the machine can write its own.
    tovo_test::ClearAndroidLines();
    R = Add("R", nullptr);
    A = Add("A", R);
    B = Add("B", A);
    C = Add("C", R);
    X = Add("X", nullptr);
    machine->setInitialState(B);
  }
  ~Forest() {
    if (!machine->isStopped()) machine->Quit();
    // The hooks on the worker write into trace, a member of this object, so destruction waits for
    // the tear-down.
    EXPECT_TRUE(WaitUntil([this] { return machine->isStopped(); }));
  }

  std::shared_ptr<TestState> Add(const std::string& name, const std::shared_ptr<TestState>& parent) {
    auto state = std::make_shared<TestState>(machine.get(), name, &trace);
    if (parent) {
      machine->addState(state, parent);
    } else {
      machine->addState(state);
    }
    return state;
  }
  // Starts the machine and waits until the initial states are entered.
  bool Start() {
    machine->start();
    return machine->Sync();
  }
  void Send(int32_t type) { machine->SendMessage(std::make_shared<Message>(type)); }
  // On message 1, `state` moves the machine to `destination`.
  void TransitionOnOne(const std::shared_ptr<TestState>& state, std::weak_ptr<State> destination) {
    // The callback is stored in the state itself, so it holds the destination weakly: with B
    // moving to B, a shared pointer would keep the state alive forever. Returning 0 for other
    // types too means that `state` handles whatever reaches it.
    state->on_message = [this, destination](const Message& message) {
      if (message.Type() == 1) machine->transitionTo(destination.lock());
      return 0;
    };
  }

  // Declared before the machine and the states that point to it, so it is built first and
  // destroyed last.
  Trace trace;
  std::shared_ptr<TestMachine> machine;
  std::shared_ptr<TestState> R, A, B, C, X;
};

bool HasAndroidLine(int priority, const std::string& text) {
  for (const auto& line : AndroidLines()) {
    if (line.priority == priority && line.tag == "OrlithApp" && line.text == text) return true;
  }
  return false;
}

TEST(StateMachineTest, StartEntersTheInitialChainRootFirstOnTheNamedWorker) {
  Forest f;
  std::string os_name;
  f.B->on_message = [&os_name](const Message&) {
    // Written on the worker and read after the next Sync, whose promise orders the two accesses.
    os_name = tovo_test::OsThreadName();
    return 0;
  };
  ASSERT_TRUE(f.Start());
  EXPECT_EQ(f.trace.Take(), (Lines{"enter R", "enter A", "enter B"}));
  f.Send(1);
  ASSERT_TRUE(f.machine->Sync());
  EXPECT_EQ(f.trace.Take(), Lines{"B got 1"});
  EXPECT_EQ(os_name, "LocalConnection");
}

TEST(StateMachineTest, TransitionsExitToTheCommonAncestorAndEnterDownToTheDestination) {
  // Starting from B, R stays entered for C because it is the common ancestor. A destination on the
  // active chain is itself left and entered again: moving to A exits B and A, then enters A alone.
  // X shares no ancestor with B, so R is exited too.
  const struct {
    std::string destination;
    Lines expected;
  } cases[] = {
      {"C", {"B got 1", "exit B", "exit A", "enter C"}},
      {"B", {"B got 1", "exit B", "enter B"}},
      {"A", {"B got 1", "exit B", "exit A", "enter A"}},
      {"X", {"B got 1", "exit B", "exit A", "exit R", "enter X"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    Forest f;
    const std::shared_ptr<TestState> states[] = {f.A, f.B, f.C, f.X};
    for (const auto& state : states) {
      if (state->getName() == c.destination) f.TransitionOnOne(f.B, state);
      // Lets the destination handle message 2, so that it adds a single entry and does not travel
      // on to the parents.
      state->result = 0;
    }
    ASSERT_TRUE(f.Start());
    f.trace.Take();
    f.Send(1);
    // Posted without waiting for the transition; arriving at the destination shows that the move
    // was complete before the next message was taken.
    f.Send(2);
    ASSERT_TRUE(f.machine->Sync());
    Lines expected = c.expected;
    expected.push_back(c.destination + " got 2");
    EXPECT_EQ(f.trace.Take(), expected);
  }
}

TEST(StateMachineTest, TransitionAskedForByAnEnterHookIsMadeBeforeTheNextMessage) {
  Forest f;
  f.TransitionOnOne(f.B, f.C);
  f.C->on_enter = [&f] { f.machine->transitionTo(f.X); };
  f.X->result = 0;
  ASSERT_TRUE(f.Start());
  f.trace.Take();
  f.Send(1);
  f.Send(2);
  ASSERT_TRUE(f.machine->Sync());
  // R is not entered a second time on the way to C, but it is still active and so has to be exited
  // on the way to X.
  EXPECT_EQ(f.trace.Take(), (Lines{"B got 1", "exit B", "exit A", "enter C", "exit C", "exit R",
                                   "enter X", "X got 2"}));
}

TEST(StateMachineTest, MessagesGoUpTheChainUntilAStateHandlesThem) {
  Forest f;
  ASSERT_TRUE(f.Start());
  f.trace.Take();
  // A handles the message, so R must not see it; with the result 1 further down, it goes past R to
  // unhandledMessage.
  f.A->result = 0;
  f.Send(5);
  ASSERT_TRUE(f.machine->Sync());
  EXPECT_EQ(f.trace.Take(), (Lines{"B got 5", "A got 5"}));

  f.A->result = 1;
  f.Send(6);
  ASSERT_TRUE(f.machine->Sync());
  EXPECT_EQ(f.trace.Take(), (Lines{"B got 6", "A got 6", "R got 6", "unhandled 6"}));
  // Priority 6 is the error level of the Android log.
  EXPECT_TRUE(HasAndroidLine(6, " - unhandledMessage: message.type=6"));
}

TEST(StateMachineTest, HaltedMachineHandsEveryMessageToItsHookAndStillQuits) {
  Forest f;
  // The halting state shares no parent with B, so the whole chain is exited. It is not a TestState
  // and adds no enter line of its own.
  f.TransitionOnOne(f.B, f.machine->haltingState());
  ASSERT_TRUE(f.Start());
  f.trace.Take();
  f.Send(1);
  f.Send(2);
  ASSERT_TRUE(f.machine->Sync());
  EXPECT_EQ(f.trace.Take(),
            (Lines{"B got 1", "exit B", "exit A", "exit R", "halt reached", "halted got 2"}));

  f.machine->Quit();
  EXPECT_TRUE(WaitUntil([&f] { return f.machine->isStopped(); }));
  // No exit lines follow, since the states were already left when the machine halted.
  EXPECT_EQ(f.trace.Take(), Lines{"quit reached"});
}

TEST(StateMachineTest, QuitExitsEveryStateTearsDownAndDropsWhatFollows) {
  Forest f;
  ASSERT_TRUE(f.Start());
  f.trace.Take();
  f.machine->Quit();
  ASSERT_TRUE(WaitUntil([&f] { return f.machine->isStopped(); }));
  EXPECT_EQ(f.trace.Take(), (Lines{"exit B", "exit A", "exit R", "quit reached"}));
  EXPECT_TRUE(f.machine->messageLog().records().empty());

  // Posts after the tear-down are dropped where they are made.
  f.Send(3);
  f.machine->Quit();
  f.machine->start();
  EXPECT_TRUE(f.trace.Take().empty());
  int quit_lines = 0;
  // Each true comparison adds 1. The Quit before the tear-down and the one after it both write the
  // line, hence 2, although the second has no other effect.
  for (const auto& line : AndroidLines()) quit_lines += line.priority == 2 && line.text == "Quit:";
  EXPECT_EQ(quit_lines, 2);
  EXPECT_TRUE(HasAndroidLine(6, "Trying to start a state machine that has already been quit."));
}

TEST(StateMachineTest, MessagesBeforeStartAreDroppedUnlessStillQueuedAtStart) {
  Forest f;
  f.B->result = 0;
  // The worker drops message 100 and is held while it logs that, so message 7
  // is still queued when start runs.
  Gate dropping, release;
  tovo_test::SetAndroidLineHook([&](const tovo_test::AndroidLine& line) {
    if (line.text.find("received message:100") != std::string::npos) {
      dropping.Open();
      release.Wait();
    }
  });
  f.Send(100);
  ASSERT_TRUE(dropping.Wait());
  f.Send(7);
  f.machine->start();
  release.Open();
  ASSERT_TRUE(f.machine->Sync());
  tovo_test::SetAndroidLineHook(nullptr);

  // Message 7 was posted before start, yet the initial states are entered first and B then
  // receives it.
  EXPECT_EQ(f.trace.Take(), (Lines{"enter R", "enter A", "enter B", "B got 7"}));
  EXPECT_TRUE(HasAndroidLine(
      6, "StateMachine.handleMessage: The start method not called, received message:100"));
}

TEST(StateMachineTest, RegistrationKeepsTheFirstParentAndRejectsUnknownDestinations) {
  Forest f;
  // B already has the parent A. The trace after the start shows that this second call changed
  // nothing, since A is entered and C is not.
  f.machine->addState(f.B, f.C);
  EXPECT_TRUE(HasAndroidLine(6, "state already added"));
  // A parent that was not registered becomes a root.
  const auto Y = std::make_shared<TestState>(f.machine.get(), "Y", &f.trace);
  const auto Z = std::make_shared<TestState>(f.machine.get(), "Z", &f.trace);
  const auto unknown = std::make_shared<TestState>(f.machine.get(), "unknown", &f.trace);
  // Only Z is passed as the state to add; Y gets registered along with it, which the entry of Y
  // before Z confirms at the end.
  f.machine->addState(Z, Y);
  f.B->on_message = [&](const Message& message) {
    f.machine->transitionTo(message.Type() == 1 ? std::shared_ptr<State>(Z) : unknown);
    return 0;
  };
  ASSERT_TRUE(f.Start());
  EXPECT_EQ(f.trace.Take(), (Lines{"enter R", "enter A", "enter B"}));
  // Type 2 asks for the state that was never added. The machine logs an error and stays in B,
  // which is why B also gets message 1.
  f.Send(2);
  ASSERT_TRUE(f.machine->Sync());
  EXPECT_EQ(f.trace.Take(), Lines{"B got 2"});
  EXPECT_TRUE(HasAndroidLine(6, "StateMachine.transitionTo: the state has not been added"));
  f.Send(1);
  ASSERT_TRUE(f.machine->Sync());
  EXPECT_EQ(f.trace.Take(),
            (Lines{"B got 1", "exit B", "exit A", "exit R", "enter Y", "enter Z"}));
}

TEST(StateMachineMessageLogTest, RecordsNameHandlerOriginDestinationAndType) {
  Forest f;
  f.TransitionOnOne(f.B, f.C);
  // Every time stamp must lie between these two readings of the same clock, as the exact value
  // cannot be known.
  const std::chrono::milliseconds before = NowMs();
  ASSERT_TRUE(f.Start());
  f.Send(1);
  f.Send(6);
  f.Send(42);
  ASSERT_TRUE(f.machine->Sync());
  const std::chrono::milliseconds after = NowMs();

  const Lines records = f.machine->messageLog().records();
  // The start message comes first, with B as its origin and no handler. Message 1 is handled by B
  // and names C as destination; 6 and 42 find C active, but nobody handles them. The text from
  // logRecordText goes at the end.
  const Lines expected = {
      " processed=<nullptr> org=B dest=<nullptr> message_type=-2",
      " processed=B org=B dest=C message_type=1",
      " processed=<nullptr> org=C dest=<nullptr> message_type=6",
      " processed=<nullptr> org=C dest=<nullptr> message_type=42 extra=42",
  };
  ASSERT_EQ(records.size(), expected.size());
  const std::regex form(R"(time=(-?\d+) ms(.*))");
  for (size_t i = 0; i < records.size(); ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(records[i], match, form)) << records[i];
    const std::chrono::milliseconds time(std::stoll(match[1].str()));
    EXPECT_LE(before, time);
    EXPECT_LE(time, after);
    EXPECT_EQ(match[2].str(), expected[i]);
  }

  f.machine->Quit();
  ASSERT_TRUE(WaitUntil([&f] { return f.machine->isStopped(); }));
  ASSERT_FALSE(f.machine->records_at_quit.empty());
  const std::string& quit = f.machine->records_at_quit.back();
  EXPECT_NE(quit.find(" processed=C org=C dest=QuittingState message_type=-1"), std::string::npos)
      << quit;
  EXPECT_TRUE(f.machine->messageLog().records().empty());
}

TEST(MessageLogTest, KeepsTheLatest256Records) {
  MessageLog log;
  const State handler(nullptr, "Handler");
  // The log has 256 slots. Message 257 therefore overwrites slot 0, which held message 1, and the
  // oldest record left is message 2 in slot 1. The records come back in slot order, not by age.
  for (int32_t type = 1; type <= 257; ++type) {
    log.add(std::make_shared<Message>(type), "", &handler, nullptr, nullptr);
  }
  const auto ends_with = [](const std::string& text, const std::string& end) {
    // The size is compared first, since the subtraction would wrap around for a text shorter than
    // the ending.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
  };
  Lines records = log.records();
  ASSERT_EQ(records.size(), 256u);
  EXPECT_TRUE(ends_with(records[0], " processed=Handler org=<nullptr> dest=<nullptr> message_type=257"))
      << records[0];
  EXPECT_TRUE(ends_with(records[1], " message_type=2")) << records[1];
  EXPECT_TRUE(ends_with(records[255], " message_type=256")) << records[255];
  EXPECT_EQ(log.oldestIndex(), 1);
  EXPECT_EQ(log.totalCount(), 257);

  // A null message is still recorded, with type 0. It takes slot 1, so the oldest index moves on
  // to 2.
  log.add(nullptr, "", nullptr, nullptr, nullptr);
  records = log.records();
  EXPECT_TRUE(ends_with(records[1], " processed=<nullptr> org=<nullptr> dest=<nullptr> message_type=0"))
      << records[1];
  EXPECT_EQ(log.oldestIndex(), 2);

  log.clear();
  EXPECT_TRUE(log.records().empty());
  // Clearing removes the records but not the running total, 257 plus the null message.
  EXPECT_EQ(log.totalCount(), 258);
}

TEST(StateValuesTest, DefaultsReservedTypesAndRecordFlags) {
  EXPECT_EQ(Message(kQuitMessageType).Type(), -1);
  EXPECT_EQ(Message(kStartMessageType).Type(), -2);

  class Probe : public State {
   public:
    Probe() : State(nullptr, "Probe") {}
    // Notes the flag as the hook sees it: enter still finds the state inactive and exit still
    // finds it active, so StateInfo changes the flag only after the hook returns.
    void enter() override { seen.push_back(info->active()); }
    void exit() override { seen.push_back(info->active()); }
    StateInfo* info = nullptr;
    std::vector<bool> seen;
  };
  auto probe = std::make_shared<Probe>();
  // The qualified call reaches the default of the base class, which leaves a message unhandled.
  EXPECT_EQ(probe->State::processMessage(std::make_shared<Message>(3)), 1);
  StateInfo info(probe, nullptr);
  probe->info = &info;
  EXPECT_FALSE(info.active());
  info.enter();
  EXPECT_TRUE(info.active());
  info.exit();
  EXPECT_FALSE(info.active());
  EXPECT_EQ(probe->seen, (std::vector<bool>{false, true}));
  EXPECT_EQ(info.state(), probe);
  EXPECT_EQ(info.parent(), nullptr);
}

}  // namespace
}  // namespace tovo
