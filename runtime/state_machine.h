#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/message.h"
#include "runtime/message_log.h"
#include "runtime/simple_operation_queue.h"
#include "runtime/state.h"
#include "runtime/state_info.h"

namespace tovo {

// Base of the hierarchical state machines. Owns its states and a
// SimpleOperationQueue worker named after the machine; every message is handled
// there, one at a time, first by the current state, then by its ancestors.
//
// Threads: create it with std::make_shared, then add states, set the initial
// state and call start on one thread before messages flow. SendMessage,
// SendMessageAtFrontOfQueue, Quit, start and isStopped may be called from any
// thread; everything else, every hook included, runs on the worker.
// Every posted message holds the machine, so it lives until its messages have
// been handled or dropped.
class StateMachine : public std::enable_shared_from_this<StateMachine> {
 public:
  // Creates and starts the worker at once.
  explicit StateMachine(const std::string& name);

  // Enters the initial state and its ancestors, root first, on the worker,
  // before any message still waiting there.
  virtual void start();
  virtual ~StateMachine();

  StateMachine(const StateMachine&) = delete;
  StateMachine& operator=(const StateMachine&) = delete;

  // A parent that is not registered yet is registered first, as a root.
  void addState(std::shared_ptr<State> state);
  void addState(std::shared_ptr<State> state, std::shared_ptr<State> parent);
  void setInitialState(std::shared_ptr<State> state);

  // Dropped silently once the machine has quit.
  void SendMessage(std::shared_ptr<Message> message);
  void SendMessageAtFrontOfQueue(std::shared_ptr<Message> message);
  // Exits every active state, enters the quitting state and tears down.
  void Quit();
  // On the worker, from inside a message's handling: handles at once, in
  // order, every message posted before this call and not yet handled.
  void HandlePostedMessagesNow();

  // For state code on the worker: where to go once the current message has
  // been handled; the last call wins.
  void transitionTo(std::shared_ptr<State> state);

  // True once the machine has torn down.
  bool isStopped() const;
  const std::string& getName() const { return name_; }

 protected:
  // Receives every message while the halting state is current.
  virtual void processMessageWhileHalted(std::shared_ptr<Message> message);
  // No active state handled the message; the default logs it at ERROR.
  virtual void unhandledMessage(std::shared_ptr<Message> message);
  virtual void onHaltReached();
  // Runs before the tear-down.
  virtual void onQuitReached();
  virtual bool shouldRecordMessage(std::shared_ptr<Message> message);
  // Appended to the message's record.
  virtual std::string logRecordText(std::shared_ptr<Message> message);

  std::shared_ptr<State> haltingState() const { return halting_state_; }
  std::shared_ptr<State> quittingState() const { return quitting_state_; }
  const MessageLog& messageLog() const { return message_log_; }

  static bool isQuitMessage(const std::shared_ptr<Message>& message);

 private:
  class HaltingState;
  class QuittingState;

  StateInfo* addStateInternal(const std::shared_ptr<State>& state,
                              const std::shared_ptr<State>& parent);
  StateInfo* recordOf(const std::shared_ptr<State>& state) const;
  void post(std::shared_ptr<Message> message, bool at_front);
  void completeConstruction();
  void setupInitialStateStack();
  size_t moveTempStackToStateStack();
  StateInfo* setupTempStateStackWithStatesToEnter(const std::shared_ptr<State>& destination);
  void invokeExitMethods(const StateInfo* common_ancestor);
  void invokeEnterMethods(size_t index);
  void handleMessage(std::shared_ptr<Message> message);
  std::shared_ptr<State> processMessage(const std::shared_ptr<Message>& message);
  void applyTransitions(const std::shared_ptr<State>& handled_by,
                        const std::shared_ptr<Message>& message);
  void tearDown();

  const std::string name_;
  const std::shared_ptr<State> halting_state_;
  const std::shared_ptr<State> quitting_state_;
  MessageLog message_log_;
  bool started_;
  std::vector<StateInfo*> state_stack_;       // active chain, root first
  std::vector<StateInfo*> temp_state_stack_;  // states to enter, destination first
  std::map<std::shared_ptr<State>, std::unique_ptr<StateInfo>> records_;
  std::shared_ptr<State> initial_state_;
  std::shared_ptr<State> destination_;
  std::shared_ptr<Message> current_message_;  // while it is being handled

  // The queue guard is only ever held to copy or clear queue_, never while
  // calling into the queue or a state, so it cannot join a lock cycle.
  mutable std::mutex queue_mutex_;
  std::shared_ptr<SimpleOperationQueue> queue_;  // null once torn down
  bool start_called_;                            // guarded by queue_mutex_
};

}  // namespace tovo
