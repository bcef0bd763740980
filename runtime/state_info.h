#pragma once

#include <memory>

#include "runtime/state.h"

namespace tovo {

// A machine's record of one registered state: the state, its parent's record
// and whether it is active. Owned by the machine, like the parent record it
// points to; used on the machine's worker (and by set-up before start).
class StateInfo {
 public:
  StateInfo(std::shared_ptr<State> state, StateInfo* parent);

  std::shared_ptr<State> state() const { return state_; }
  StateInfo* parent() const { return parent_; }
  bool active() const { return active_; }

  // The state's hook first, then the flag.
  void enter();
  void exit();

 private:
  const std::shared_ptr<State> state_;
  StateInfo* const parent_;
  bool active_;
};

}  // namespace tovo
