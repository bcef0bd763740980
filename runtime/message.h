#pragma once

#include <cstdint>

namespace tovo {

// Types that belong to the state machine itself.
constexpr int32_t kQuitMessageType = -1;   // ends the machine
constexpr int32_t kStartMessageType = -2;  // posted by StateMachine::start

// Base of everything posted to a StateMachine; always held by a shared pointer,
// shared by the machine and the queue operation that carries it. Payload
// classes derive from it and are told apart by their type.
class Message {
 public:
  explicit Message(int32_t type);
  virtual ~Message();

  int32_t Type() const { return type_; }

 private:
  const int32_t type_;
};

}  // namespace tovo
