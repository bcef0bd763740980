#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bridge/i_orlith_request_message_handler.h"
#include "messaging/kel_message.h"

namespace tovo_orlith {

// Message ids of the IPC protocol (the envelope's message_id).
enum IpcMessageId : uint32_t {
  kCreateLocalConnectionManagerId = 1,
  kDeleteLocalConnectionManagerId = 2,
  kStartAdvertisingId = 3,
  kStopAdvertisingId = 4,
  kStartDiscoveryId = 5,
  kStopDiscoveryId = 6,
  kSendConnectionRequestId = 9,
  kAcceptConnectionRequestId = 10,
  kRejectConnectionRequestId = 11,
  kDisconnectFromEndpointId = 12,
  kStopAllEndpointsId = 13,
  // One-way commands, Java side to native.
  kCommandSendReliableMessageId = 1001,
  kCommandSendUnreliableMessageId = 1002,
  // One-way events, native to the Java side.
  kAutoStartAdvertisingResultId = 8192,
  kAutoConnectionRequestId = 8193,
  kAutoEndpointFoundId = 8196,
  kAutoEndpointLostId = 8197,
  kAutoConnectionResponseId = 8198,
  kAutoMessageReceivedId = 8199,
  kAutoDisconnectId = 8200,
};

// The dispatcher of the IPC sender: decodes each request or command by its id
// and hands it to the handler; a request's response goes back under the
// request's id and sequence. Owned by the IPC sender, runs on its listener
// thread. Payloads that do not parse are handled with what was read.
class OrlithIpcRequestDispatcher {
 public:
  using Reply = std::function<void(vantor::CommandHeader, std::string)>;

  explicit OrlithIpcRequestDispatcher(std::shared_ptr<IOrlithRequestMessageHandler> handler);

  // Requests of unknown ids are logged and left unanswered.
  void HandleRequest(const std::string& payload, const vantor::CommandHeader& header, Reply reply);
  // One-way messages other than the two commands are logged and dropped.
  void HandleAutoMessage(const std::string& payload, const vantor::CommandHeader& header);

 private:
  std::shared_ptr<IOrlithRequestMessageHandler> handler_;
};

}  // namespace tovo_orlith
