#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "runtime/message.h"

namespace tovo {

class StateMachine;

// Base of every state. Held by its machine through a shared pointer (create it
// with std::make_shared); does not own its machine and must not outlive it.
// Every hook runs on the machine's worker thread, one at a time.
class State : public std::enable_shared_from_this<State> {
 public:
  State(StateMachine* owner, std::string name);
  virtual ~State();

  // Called when the state becomes active.
  virtual void enter();
  // Called when the state stops being active.
  virtual void exit();
  virtual const std::string& getName() const;
  // 0: handled; anything else passes the message to the parent state.
  virtual int32_t processMessage(std::shared_ptr<Message> message);

 protected:
  StateMachine* owner() const { return owner_; }

 private:
  StateMachine* const owner_;
  const std::string name_;
};

}  // namespace tovo
