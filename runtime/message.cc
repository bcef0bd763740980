#include "runtime/message.h"

namespace tovo {

Message::Message(int32_t type) : type_(type) {}

Message::~Message() = default;

}  // namespace tovo
