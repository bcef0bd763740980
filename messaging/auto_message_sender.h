#pragma once

#include <google/protobuf/message_lite.h>

#include "messaging/simple_future.h"

namespace vantor {

// The one-way half of a channel endpoint, implemented by every sender;
// callable from any thread.
class IAutoMessageSender {
 public:
  virtual ~IAutoMessageSender() = default;
  // Sends `message` as one AUTO envelope with the sender's one-way counter; the
  // future becomes true once the whole frame is written.
  virtual SimpleFuture<bool> SendAutoMessage(unsigned int message_id,
                                             const google::protobuf::MessageLite& message) = 0;
};

}  // namespace vantor
