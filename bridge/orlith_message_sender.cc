#include "bridge/orlith_message_sender.h"

#include <utility>

namespace tovo_orlith {

OrlithMessageSender::OrlithMessageSender(std::unique_ptr<vantor::PosixStreamPipe> pipe,
                                         std::shared_ptr<IOrlithRequestMessageHandler> handler)
    : MessageSender(std::move(pipe), "OrlithIpc", std::move(handler)) {}

OrlithMessageSender::~OrlithMessageSender() = default;

}  // namespace tovo_orlith
