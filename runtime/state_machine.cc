/*
 * Drives a tree of states with messages that one worker handles in turn. A post wraps the message
 * in a queued operation; handleMessage offers it to the deepest active state, then up the parent
 * chain, and applies the destination set through transitionTo once that walk has ended. States
 * must be added and an initial one set before start, which posts its own message ahead of those
 * still waiting; a message handled earlier is logged and dropped. queue_mutex_ guards queue_ and
 * start_called_, and a null queue_ marks the machine as torn down.
 */
#include "runtime/state_machine.h"

#include <algorithm>
#include <utility>

#include "runtime/log.h"

namespace tovo {

// Current while the machine is halted: every message goes to the machine's
// processMessageWhileHalted and counts as handled.
class StateMachine::HaltingState : public State {
 public:
  explicit HaltingState(StateMachine* owner) : State(owner, "HaltingState") {}

  int32_t processMessage(std::shared_ptr<Message> message) override {
    owner()->processMessageWhileHalted(std::move(message));
    // Zero ends the walk in processMessage, so unhandledMessage is not called. A quit message is
    // caught before the states are asked, so a halted machine can still quit.
    return 0;
  }
};

// Entering it tears the machine down.
class StateMachine::QuittingState : public State {
 public:
  explicit QuittingState(StateMachine* owner) : State(owner, "QuittingState") {}
};

StateMachine::StateMachine(const std::string& name)
    : name_(name),
      halting_state_(std::make_shared<HaltingState>(this)),
      quitting_state_(std::make_shared<QuittingState>(this)),
      started_(false),
      queue_(std::make_shared<SimpleOperationQueue>(name)),
      start_called_(false) {
  queue_->Start();
  addState(halting_state_);
  addState(quitting_state_);
}

StateMachine::~StateMachine() = default;

void StateMachine::addState(std::shared_ptr<State> state) { addStateInternal(state, nullptr); }

void StateMachine::addState(std::shared_ptr<State> state, std::shared_ptr<State> parent) {
  addStateInternal(state, parent);
}

StateInfo* StateMachine::addStateInternal(const std::shared_ptr<State>& state,
                                          const std::shared_ptr<State>& parent) {
  StateInfo* parent_record = nullptr;
  if (parent) {
    parent_record = recordOf(parent);
    if (parent_record == nullptr) parent_record = addStateInternal(parent, nullptr);
  }
  StateInfo* record = recordOf(state);
  if (record == nullptr) {
    auto created = std::make_unique<StateInfo>(state, parent_record);
    record = created.get();
    records_.emplace(state, std::move(created));
  }
  // Adding a state again under the same parent gives back its record. A state that has a parent is
  // refused under another one, or under none, and keeps the parent it had.
  if (record->parent() != nullptr && record->parent() != parent_record) {
    Log(LogLevel::ERROR, "state already added");
    return nullptr;
  }
  return record;
}

StateInfo* StateMachine::recordOf(const std::shared_ptr<State>& state) const {
  const auto found = records_.find(state);
  return found == records_.end() ? nullptr : found->second.get();
}

void StateMachine::setInitialState(std::shared_ptr<State> state) { initial_state_ = std::move(state); }

void StateMachine::start() {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (!queue_) {
      Log(LogLevel::ERROR, "Trying to start a state machine that has already been quit.");
      return;
    }
    if (start_called_) {
      Log(LogLevel::ERROR, "StateMachine.start: already started");
      return;
    }
    start_called_ = true;
  }
  // Runs after the guard is released: it posts the start message, and post locks the same mutex,
  // which is not recursive.
  completeConstruction();
}

void StateMachine::completeConstruction() {
  if (recordOf(initial_state_) == nullptr) {
    Log(LogLevel::ERROR, "StateMachine.start: the initial state has not been added");
    return;
  }
  // Finds the longest chain from a state up to its root, both included: a root with a child and a
  // grandchild gives 3. An active chain of these states cannot be longer, so the reserved stacks
  // need not grow during transitions.
  size_t max_depth = 0;
  for (const auto& entry : records_) {
    size_t depth = 0;
    for (const StateInfo* record = entry.second.get(); record != nullptr; record = record->parent()) {
      ++depth;
    }
    max_depth = std::max(max_depth, depth);
  }
  state_stack_.reserve(max_depth);
  temp_state_stack_.reserve(max_depth);
  setupInitialStateStack();
  SendMessageAtFrontOfQueue(std::make_shared<Message>(kStartMessageType));
}

void StateMachine::setupInitialStateStack() {
  temp_state_stack_.clear();
  for (StateInfo* record = recordOf(initial_state_); record != nullptr; record = record->parent()) {
    temp_state_stack_.push_back(record);
  }
  state_stack_.clear();
  moveTempStackToStateStack();
}

// Reverses the list of states to enter onto the active chain and returns where the new part
// begins. With P active and C, B listed (C the destination, B its parent), the chain becomes P, B,
// C and the result is 1, so invokeEnterMethods enters B, then C, and leaves P alone.
size_t StateMachine::moveTempStackToStateStack() {
  const size_t index = state_stack_.size();
  state_stack_.insert(state_stack_.end(), temp_state_stack_.rbegin(), temp_state_stack_.rend());
  return index;
}

void StateMachine::SendMessage(std::shared_ptr<Message> message) { post(std::move(message), false); }

void StateMachine::SendMessageAtFrontOfQueue(std::shared_ptr<Message> message) {
  post(std::move(message), true);
}

void StateMachine::post(std::shared_ptr<Message> message, bool at_front) {
  if (!message) return;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (!queue_) return;
  }
  std::shared_ptr<StateMachine> self = weak_from_this().lock();
  if (!self) {
    // Either the machine is being destroyed (a late post races its last owner)
    // or it was never held by a shared pointer; the message is dropped.
    Log(LogLevel::WARNING, "StateMachine: message %d dropped: the machine is not held by a shared pointer",
        message->Type());
    return;
  }
  // Declared ahead of the guard and so destroyed after it: if this held the last reference to the
  // machine, letting go under the lock would destroy a locked mutex.
  std::function<void()> operation = [self = std::move(self), message = std::move(message)] {
    self->handleMessage(message);
  };
  {
    // Added under the guard, never through a copy of the queue pointer: once
    // tear-down has let go of the queue nobody else holds it, so its worker
    // ends right after its last operation instead of at its next idle wake-up.
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (queue_) {
      if (at_front) {
        queue_->AddOperationAtFront(std::move(operation));
      } else {
        queue_->AddOperation(std::move(operation));
      }
      return;
    }
  }
  // Torn down meanwhile: the operation, and with it perhaps the machine, goes
  // here, outside the guard.
}

void StateMachine::Quit() {
  Log(LogLevel::VERBOSE, "Quit:");
  if (isStopped()) return;
  SendMessage(std::make_shared<Message>(kQuitMessageType));
}

void StateMachine::HandlePostedMessagesNow() {
  std::shared_ptr<SimpleOperationQueue> queue;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    // Copied out so that the lock is free while the operations run, as each of them takes it again
    // through isStopped.
    queue = queue_;
  }
  if (!queue) return;
  // Each operation is a posted message; destroyed one by one, as the worker
  // destroys them, so what a message holds goes once it has been handled.
  std::list<SimpleOperationQueue::Operation> ready = queue->TakeReady();
  while (!ready.empty()) {
    SimpleOperationQueue::Operation operation = std::move(ready.front());
    ready.pop_front();
    operation();
  }
}

void StateMachine::transitionTo(std::shared_ptr<State> state) {
  // setupTempStateStackWithStatesToEnter uses the destination's record without a null check, so an
  // unknown state has to stop here. A destination set earlier stays in force.
  if (recordOf(state) == nullptr) {
    Log(LogLevel::ERROR, "StateMachine.transitionTo: the state has not been added");
    return;
  }
  destination_ = std::move(state);
}

bool StateMachine::isStopped() const {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return !queue_;
}

bool StateMachine::isQuitMessage(const std::shared_ptr<Message>& message) {
  return message && message->Type() == kQuitMessageType;
}

void StateMachine::handleMessage(std::shared_ptr<Message> message) {
  // Operations queued behind the quit message still run after tearDown, when the state stack is
  // empty and processMessage would have no last element to take.
  if (isStopped()) return;
  current_message_ = message;
  std::shared_ptr<State> handled_by;
  if (started_) {
    handled_by = processMessage(message);
  } else if (message->Type() != kStartMessageType) {
    DispatchLog(LogLevel::ERROR,
                "StateMachine.handleMessage: The start method not called, received message:" +
                    std::to_string(message->Type()));
    current_message_.reset();
    return;
  } else {
    started_ = true;
    invokeEnterMethods(0);
  }
  applyTransitions(handled_by, message);
  // Only while it is handled: what a message holds (its payload, the tokens
  // that count it against a bound) goes with it, not with the next message.
  current_message_.reset();
}

std::shared_ptr<State> StateMachine::processMessage(const std::shared_ptr<Message>& message) {
  // Caught before the states see it, so none of them can swallow it. The deepest active state is
  // still reported as the handler, for the message log.
  if (isQuitMessage(message)) {
    transitionTo(quitting_state_);
    return state_stack_.back()->state();
  }
  for (StateInfo* record = state_stack_.back(); record != nullptr; record = record->parent()) {
    std::shared_ptr<State> state = record->state();
    if (state->processMessage(message) == 0) return state;
  }
  unhandledMessage(message);
  return nullptr;
}

StateInfo* StateMachine::setupTempStateStackWithStatesToEnter(
    const std::shared_ptr<State>& destination) {
  temp_state_stack_.clear();
  StateInfo* record = recordOf(destination);
  // The test comes after the push, so the destination is entered even if it is active already.
  // With P and its child A active, going to A lists A and returns P: A is exited and entered
  // again. Going to P lists P and returns null, so A and P are both exited before P is entered.
  do {
    temp_state_stack_.push_back(record);
    record = record->parent();
  } while (record != nullptr && !record->active());
  return record;
}

void StateMachine::invokeExitMethods(const StateInfo* common_ancestor) {
  while (!state_stack_.empty() && state_stack_.back() != common_ancestor) {
    state_stack_.back()->exit();
    state_stack_.pop_back();
  }
}

void StateMachine::invokeEnterMethods(size_t index) {
  for (size_t i = index; i < state_stack_.size(); ++i) state_stack_[i]->enter();
}

void StateMachine::applyTransitions(const std::shared_ptr<State>& handled_by,
                                    const std::shared_ptr<Message>& message) {
  const std::shared_ptr<State> origin =
      state_stack_.empty() ? nullptr : state_stack_.back()->state();
  // Recorded before the transition runs, so the entry names the first destination and not one that
  // an exit or enter hook puts in its place.
  if (shouldRecordMessage(message)) {
    message_log_.add(message, logRecordText(message), handled_by.get(), origin.get(),
                     destination_.get());
  }
  std::shared_ptr<State> destination = destination_;
  const bool transitioned = destination != nullptr;
  while (destination) {
    StateInfo* common_ancestor = setupTempStateStackWithStatesToEnter(destination);
    invokeExitMethods(common_ancestor);
    invokeEnterMethods(moveTempStackToStateStack());
    // An exit or enter hook may have asked for another destination.
    if (destination_ == destination) break;
    // If the enter hook of destination A asks for B, a second round exits A and enters B. A hook
    // that handles posted messages may have completed a transition of its own and left
    // destination_ null, which ends the loop.
    destination = destination_;
  }
  destination_.reset();
  if (!transitioned || !destination) return;
  // Only the state where the chain of transitions ended counts here. onQuitReached comes first
  // because tearDown empties the log, the stacks and the records.
  if (destination == quitting_state_) {
    onQuitReached();
    tearDown();
  } else if (destination == halting_state_) {
    onHaltReached();
  }
}

void StateMachine::tearDown() {
  std::shared_ptr<SimpleOperationQueue> queue;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    // Taking the pointer out makes isStopped true and turns away new posts at once. This reference
    // to the queue is dropped at the end of the function, outside the guard.
    queue.swap(queue_);
  }
  current_message_.reset();
  message_log_.clear();
  state_stack_.clear();
  temp_state_stack_.clear();
  records_.clear();
  initial_state_.reset();
  destination_.reset();
}

void StateMachine::processMessageWhileHalted(std::shared_ptr<Message> /*message*/) {}

void StateMachine::unhandledMessage(std::shared_ptr<Message> message) {
  DispatchLog(LogLevel::ERROR, " - unhandledMessage: message.type=" + std::to_string(message->Type()));
}

void StateMachine::onHaltReached() {}

void StateMachine::onQuitReached() {}

bool StateMachine::shouldRecordMessage(std::shared_ptr<Message> /*message*/) { return true; }

std::string StateMachine::logRecordText(std::shared_ptr<Message> /*message*/) { return std::string(); }

}  // namespace tovo
