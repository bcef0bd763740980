#include "bridge/orlith_message_sender.h"

#include <utility>

namespace tovo_orlith {

OrlithMessageSender::OrlithMessageSender(std::unique_ptr<IpcPipeChannel> pipe,
                                         std::shared_ptr<IOrlithRequestMessageHandler> handler)
    : OrlithMessageSender(pipe.release(), std::move(handler)) {}

OrlithMessageSender::OrlithMessageSender(IpcPipeChannel* pipe,
                                         std::shared_ptr<IOrlithRequestMessageHandler> handler)
    : MessageSender(std::unique_ptr<IpcPipeChannel>(pipe), "OrlithIpc", std::move(handler)),
      pipe_(pipe) {}

OrlithMessageSender::~OrlithMessageSender() = default;

}  // namespace tovo_orlith
