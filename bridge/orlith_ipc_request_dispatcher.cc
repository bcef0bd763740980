#include "bridge/orlith_ipc_request_dispatcher.h"

#include <utility>

#include "runtime/log.h"

namespace tovo_orlith {

// Decodes one request (whatever parses; the outcome is not consulted) and has
// the handler answer it through a function that frames the response as the
// reply to `header`. Required fields need not be set in the response.
template <typename Req, typename Resp>
void DoResponse(const std::string& payload, vantor::CommandHeader header,
                std::shared_ptr<IOrlithRequestMessageHandler> handler,
                OrlithIpcRequestDispatcher::Reply reply) {
  Req request;
  (void)request.ParseFromString(payload);
  std::function<void(Resp)> respond = [reply = std::move(reply),
                                       header = std::move(header)](Resp response) {
    reply(vantor::MakeResponseHeader(header), response.SerializePartialAsString());
  };
  handler->Handle(request, std::move(respond));
}

namespace {

// Decodes one command the same way and hands it over; nothing answers it.
template <typename Command>
void DoCommand(const std::string& payload, IOrlithRequestMessageHandler& handler) {
  Command command;
  (void)command.ParseFromString(payload);
  handler.Handle(command);
}

}  // namespace

OrlithIpcRequestDispatcher::OrlithIpcRequestDispatcher(
    std::shared_ptr<IOrlithRequestMessageHandler> handler)
    : handler_(std::move(handler)) {}

void OrlithIpcRequestDispatcher::HandleRequest(const std::string& payload,
                                               const vantor::CommandHeader& header, Reply reply) {
  // Each request id names a <Name>Request answered by a <Name>Response.
#define ORLITH_IPC_REQUEST(Name)                                                   \
  case k##Name##Id:                                                                \
    DoResponse<Name##Request, Name##Response>(payload, header, handler_, std::move(reply)); \
    break;
  switch (header.message_id()) {
    ORLITH_IPC_REQUEST(CreateLocalConnectionManager)
    ORLITH_IPC_REQUEST(DeleteLocalConnectionManager)
    ORLITH_IPC_REQUEST(StartAdvertising)
    ORLITH_IPC_REQUEST(StopAdvertising)
    ORLITH_IPC_REQUEST(StartDiscovery)
    ORLITH_IPC_REQUEST(StopDiscovery)
    ORLITH_IPC_REQUEST(SendConnectionRequest)
    ORLITH_IPC_REQUEST(AcceptConnectionRequest)
    ORLITH_IPC_REQUEST(RejectConnectionRequest)
    ORLITH_IPC_REQUEST(DisconnectFromEndpoint)
    ORLITH_IPC_REQUEST(StopAllEndpoints)
    default:
      tovo::LogWrapper().stream() << "Unexpected request message id in OrlithIpcRequestDispatcher";
      break;
  }
#undef ORLITH_IPC_REQUEST
}

void OrlithIpcRequestDispatcher::HandleAutoMessage(const std::string& payload,
                                                   const vantor::CommandHeader& header) {
  switch (header.message_id()) {
    case kCommandSendReliableMessageId:
      DoCommand<CommandSendReliableMessage>(payload, *handler_);
      break;
    case kCommandSendUnreliableMessageId:
      DoCommand<CommandSendUnreliableMessage>(payload, *handler_);
      break;
    default:
      tovo::LogWrapper().stream() << "Unexpected auto message id in OrlithIpcRequestDispatcher";
      break;
  }
}

}  // namespace tovo_orlith
