/*
 * Sends unreliable messages through the MessageSender base, which takes over the packet socket and
 * the handler; the two free functions use the same message id and differ in whether the caller
 * gets a future for the outcome.
 */
#include "connections/peer/local_connection_unreliable_sender.h"

#include <utility>

namespace tovo {

LocalConnectionUnreliableSender::LocalConnectionUnreliableSender(
    std::unique_ptr<vantor::AsyncPacketSocket> socket, std::string name,
    std::shared_ptr<RequestMessageHandler> handler)
    : MessageSender(std::move(socket), std::move(name), std::move(handler)) {}

LocalConnectionUnreliableSender::~LocalConnectionUnreliableSender() = default;

vantor::SimpleFuture<bool> SendUnreliableMessageRequest(LocalConnectionUnreliableSender& sender,
                                                        const proto::UnreliableMessageRequest& request) {
  return sender.SendAutoMessage(kUnreliableMessageRequestId, request);
}

void PostUnreliableMessageRequest(LocalConnectionUnreliableSender& sender,
                                  const proto::UnreliableMessageRequest& request) {
  // MessageService::SendUnreliableMessage comes here once per connected peer with the service lock
  // held, so waiting for an outcome would hold up everyone who needs that lock.
  sender.PostAutoMessage(kUnreliableMessageRequestId, request);
}

}  // namespace tovo
