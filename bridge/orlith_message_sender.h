#pragma once

#include <memory>

#include "bridge/i_orlith_request_message_handler.h"
#include "bridge/ipc_pipe_channel.h"
#include "bridge/orlith_ipc_request_dispatcher.h"
#include "messaging/message_sender.h"

namespace tovo_orlith {

// The IPC channel to the Java side: a sender named "OrlithIpc" over the pipe
// pair, whose dispatcher hands every request and command to the handler. Owns
// the pipe channel; shares the handler. Frames are read on the pipe's
// listener thread and handled and answered on the dispatcher's own thread;
// events may be sent from any thread.
class OrlithMessageSender
    : public vantor::MessageSender<OrlithIpcRequestDispatcher, IOrlithRequestMessageHandler> {
 public:
  OrlithMessageSender(std::unique_ptr<IpcPipeChannel> pipe,
                      std::shared_ptr<IOrlithRequestMessageHandler> handler);
  ~OrlithMessageSender() override;

  // The pipe channel, for its backlog; valid while the sender lives.
  const IpcPipeChannel& pipe() const { return *pipe_; }
  // Closes the pipe without waiting for the request in progress, which it
  // releases if it waits for its connection; the reader then stops on its
  // failed read. Any thread but the dispatch thread.
  void CloseChannel() { pipe_->Close(); }

 private:
  OrlithMessageSender(IpcPipeChannel* pipe, std::shared_ptr<IOrlithRequestMessageHandler> handler);

  IpcPipeChannel* pipe_;  // owned by the base
};

}  // namespace tovo_orlith
