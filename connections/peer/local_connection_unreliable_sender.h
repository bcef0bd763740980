#pragma once

#include <memory>
#include <string>

#include "connections/jni/connection_msg.pb.h"
#include "connections/peer/request_dispatcher.h"
#include "connections/peer/request_message_handler.h"
#include "messaging/async_socket.h"
#include "messaging/message_sender.h"
#include "messaging/simple_future.h"

namespace tovo {

// The sender over one peer's share of the service's UDP socket: carries the
// unreliable messages both ways, one frame per datagram. Owned by the message
// service's connection table; shares the connection's handler. Sends may come
// from any thread; datagrams arrive on the service's listener thread and
// count for nothing in the connection's liveness.
class LocalConnectionUnreliableSender
    : public vantor::MessageSender<DatagramDispatcher, RequestMessageHandler> {
 public:
  LocalConnectionUnreliableSender(std::unique_ptr<vantor::AsyncPacketSocket> socket, std::string name,
                                  std::shared_ptr<RequestMessageHandler> handler);
  ~LocalConnectionUnreliableSender() override;
};

// One-way: an unreliable message (id 8194) as one datagram.
vantor::SimpleFuture<bool> SendUnreliableMessageRequest(LocalConnectionUnreliableSender& sender,
                                                        const proto::UnreliableMessageRequest& request);
// The same when nobody looks at the outcome of the send.
void PostUnreliableMessageRequest(LocalConnectionUnreliableSender& sender,
                                  const proto::UnreliableMessageRequest& request);

}  // namespace tovo
