/*
 * Picks the protobuf type for a message id, parses the payload into it and calls the matching
 * Handle overload of the connection's handler. Stream requests pass through DoResponse, which ties
 * the answer to the request's header; one-way messages are parsed in place and have no way to
 * reply. The datagram side takes just two ids, answers pings itself and drops the rest.
 */
#include "connections/peer/request_dispatcher.h"

#include "runtime/log.h"

namespace tovo {

void RequestDispatcher::HandleRequest(const std::string& payload, const vantor::CommandHeader& header,
                                      ReplyFunction reply) {
  // Our own reference: the handler may be replaced while it runs.
  std::shared_ptr<RequestMessageHandler> handler = handler_;
  switch (header.message_id()) {
    // The two template arguments select the Handle overload: id 4, for example, parses a
    // ReliableMessageRequest and lets the handler answer with a ReliableMessageResponse.
    case kLocalConnectionRequestId:
      DoResponse<proto::LocalConnectionRequest, proto::LocalConnectionResponse>(payload, header, handler,
                                                                                std::move(reply));
      break;
    case kAcceptConnectionRequestId:
      DoResponse<proto::AcceptConnectionRequest, proto::AcceptConnectionResponse>(payload, header, handler,
                                                                                  std::move(reply));
      break;
    case kRejectConnectionRequestId:
      DoResponse<proto::RejectConnectionRequest, proto::RejectConnectionResponse>(payload, header, handler,
                                                                                  std::move(reply));
      break;
    case kReliableMessageRequestId:
      DoResponse<proto::ReliableMessageRequest, proto::ReliableMessageResponse>(payload, header, handler,
                                                                                std::move(reply));
      break;
    case kPingRequestId:
      DoResponse<proto::PingRequest, proto::PingResponse>(payload, header, handler, std::move(reply));
      break;
    // `reply` is dropped uncalled here, so an unknown id gets no answer. One-way ids end up here
    // too when sent as requests, 8193 for instance.
    default:
      Log(LogLevel::ERROR, "Unexpected message id in RequestDispatcher: %d",
          static_cast<int>(header.message_id()));
      break;
  }
}

void RequestDispatcher::HandleAutoMessage(const std::string& payload, const vantor::CommandHeader& header) {
  std::shared_ptr<RequestMessageHandler> handler = handler_;
  switch (header.message_id()) {
    case kDisconnectRequestId: {
      proto::DisconnectRequest message;
      (void)message.ParseFromString(payload);
      handler->Handle(std::move(message));
      break;
    }
    case kUnreliableMessageRequestId: {
      proto::UnreliableMessageRequest message;
      (void)message.ParseFromString(payload);
      handler->Handle(std::move(message));
      break;
    }
    default:
      Log(LogLevel::ERROR, "Unexpected auto message id in RequestDispatcher: %d",
          static_cast<int>(header.message_id()));
      break;
  }
}

void DatagramDispatcher::HandleRequest(const std::string&, const vantor::CommandHeader& header, ReplyFunction reply) {
  // The ping is answered without the handler, whose ping overload would call NotePeerFrame and
  // NotePeerPing and so count the datagram as life on the stream.
  if (header.message_id() != kPingRequestId) {
    Refuse(header);
    return;
  }
  std::string bytes;
  proto::PingResponse().AppendPartialToString(&bytes);
  reply(vantor::MakeResponseHeader(header), std::move(bytes));
}

void DatagramDispatcher::HandleAutoMessage(const std::string& payload, const vantor::CommandHeader& header) {
  if (header.message_id() != kUnreliableMessageRequestId) {
    Refuse(header);
    return;
  }
  proto::UnreliableMessageRequest message;
  (void)message.ParseFromString(payload);
  handler_->Handle(std::move(message));
}

void DatagramDispatcher::Refuse(const vantor::CommandHeader& header) {
  // Set once and never cleared, whatever the id: if 4 is refused and then 8193, only 4 is logged.
  if (refusal_logged_) return;
  refusal_logged_ = true;
  Log(LogLevel::WARNING, "Ignoring message id %d in a datagram: only unreliable messages and pings come that way.",
      static_cast<int>(header.message_id()));
}

}  // namespace tovo
