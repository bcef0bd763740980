#include "runtime/state_info.h"

#include <utility>

namespace tovo {

StateInfo::StateInfo(std::shared_ptr<State> state, StateInfo* parent)
    : state_(std::move(state)), parent_(parent), active_(false) {}

void StateInfo::enter() {
  state_->enter();
  active_ = true;
}

void StateInfo::exit() {
  state_->exit();
  active_ = false;
}

}  // namespace tovo
