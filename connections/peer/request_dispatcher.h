#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "connections/peer/request_message_handler.h"
#include "messaging/kel_message.h"

namespace tovo {

// The peer protocol: message ids and how long a requester waits.
enum PeerMessageId : uint32_t {
  kLocalConnectionRequestId = 1,
  kAcceptConnectionRequestId = 2,
  kRejectConnectionRequestId = 3,
  kReliableMessageRequestId = 4,
  kPingRequestId = 5,
  kDisconnectRequestId = 8193,         // one-way, TCP
  kUnreliableMessageRequestId = 8194,  // one-way, UDP
};
constexpr std::chrono::milliseconds kPeerRequestTimeout{1000};
constexpr std::chrono::milliseconds kPingTimeout{10000};

using ReplyFunction = std::function<void(vantor::CommandHeader, std::string)>;

// Decodes the peer requests and one-way messages of one sender by message id
// and hands them to the connection's handler. Owned by the sender; runs on the
// service's listener thread.
class RequestDispatcher {
 public:
  explicit RequestDispatcher(std::shared_ptr<RequestMessageHandler> handler)
      : handler_(std::move(handler)) {}

  void HandleRequest(const std::string& payload, const vantor::CommandHeader& header,
                     ReplyFunction reply);
  void HandleAutoMessage(const std::string& payload, const vantor::CommandHeader& header);

 private:
  std::shared_ptr<RequestMessageHandler> handler_;
};

// Decodes what arrives by datagram on one peer's share of the UDP socket.
// Nothing there is a sign of life, whatever it carries: unreliable messages
// go to the handler, a ping is answered (a peer may ping that way) without
// counting, and every other request or message is refused, with one line per
// dispatcher. Owned by the unreliable sender; runs on the listener thread.
class DatagramDispatcher {
 public:
  explicit DatagramDispatcher(std::shared_ptr<RequestMessageHandler> handler) : handler_(std::move(handler)) {}

  void HandleRequest(const std::string& payload, const vantor::CommandHeader& header, ReplyFunction reply);
  void HandleAutoMessage(const std::string& payload, const vantor::CommandHeader& header);

 private:
  void Refuse(const vantor::CommandHeader& header);

  std::shared_ptr<RequestMessageHandler> handler_;
  bool refusal_logged_ = false;  // listener thread only
};

// Parses one request (whatever parses is used) and hands it to the handler
// with a respond function that answers with the request's id and sequence.
template <typename Req, typename Resp>
void DoResponse(const std::string& payload, vantor::CommandHeader header,
                std::shared_ptr<RequestMessageHandler> handler, ReplyFunction reply) {
  Req request;
  (void)request.ParseFromString(payload);
  RequestMessageHandler::Respond<Resp> respond = [reply = std::move(reply),
                                                  header = std::move(header)](Resp answer) {
    std::string bytes;
    answer.AppendPartialToString(&bytes);
    reply(vantor::MakeResponseHeader(header), std::move(bytes));
  };
  handler->Handle(std::move(request), std::move(respond));
}

}  // namespace tovo
