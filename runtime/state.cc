#include "runtime/state.h"

#include <utility>

namespace tovo {

State::State(StateMachine* owner, std::string name) : owner_(owner), name_(std::move(name)) {}

State::~State() = default;

void State::enter() {}

void State::exit() {}

const std::string& State::getName() const { return name_; }

int32_t State::processMessage(std::shared_ptr<Message> /*message*/) { return 1; }

}  // namespace tovo
