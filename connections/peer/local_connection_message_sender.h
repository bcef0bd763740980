#pragma once

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "connections/jni/connection_msg.pb.h"
#include "connections/peer/request_dispatcher.h"
#include "connections/peer/request_message_handler.h"
#include "messaging/async_socket.h"
#include "messaging/message_sender.h"
#include "messaging/simple_future.h"
#include "runtime/simple_operation_queue.h"

namespace tovo {

template <typename Resp>
using ResponseFuture = vantor::SimpleFuture<std::unique_ptr<Resp>>;

// The sender over one peer TCP stream: sends the peer requests and keeps the
// connection alive with pings. Created by std::make_shared and owned by the
// message service (its sender list and connection table); owns its stream,
// reader and handler. Sends may come from any thread; pings tick on the
// service's "MessageService" queue.
class LocalConnectionMessageSender
    : public vantor::MessageSender<RequestDispatcher, RequestMessageHandler>,
      public std::enable_shared_from_this<LocalConnectionMessageSender> {
 public:
  // Reading starts before this returns.
  LocalConnectionMessageSender(std::unique_ptr<vantor::AsyncStreamSocket> stream, std::string name,
                               std::shared_ptr<RequestMessageHandler> handler,
                               std::shared_ptr<SimpleOperationQueue> queue);
  ~LocalConnectionMessageSender() override;

  ResponseFuture<proto::LocalConnectionResponse> SendLocalConnectionRequest(
      const proto::LocalConnectionRequest& request);
  ResponseFuture<proto::AcceptConnectionResponse> SendAcceptConnectionRequest(
      const proto::AcceptConnectionRequest& request);
  ResponseFuture<proto::RejectConnectionResponse> SendRejectConnectionRequest(
      const proto::RejectConnectionRequest& request);
  ResponseFuture<proto::ReliableMessageResponse> SendReliableMessageRequest(
      const proto::ReliableMessageRequest& request);
  // The same request when nobody awaits its answer: nothing is kept for it, and
  // the answer is dropped when it arrives.
  void SendUnawaitedReliableMessageRequest(const proto::ReliableMessageRequest& request);

  // Pings now and every 10 s; `on_failure` runs once (with no lock held) when
  // a ping goes unanswered, and pings stop. Ignored while pings run.
  // `owner` names who started them, for StopPingsOf.
  void StartPings(std::function<void()> on_failure, const void* owner = nullptr);
  void StopPings();
  // Stops the pings only when `owner` started them.
  void StopPingsOf(const void* owner);
  // One tick of the ping timer.
  void Ping();

  // The peer's address as the stream reported it at construction.
  std::shared_ptr<sockaddr> GetAddress() const { return address_; }

  // Set by the service, under its lock, when it lets go of this sender: from
  // then on the handler passes nothing on.
  void MarkRemoved() { removed_ = true; }
  bool IsRemoved() const { return removed_; }

 private:
  LocalConnectionMessageSender(std::shared_ptr<sockaddr> address,
                               std::unique_ptr<vantor::AsyncStreamSocket>&& stream, std::string name,
                               std::shared_ptr<RequestMessageHandler> handler,
                               std::shared_ptr<SimpleOperationQueue> queue);

  template <typename Req, typename Resp>
  ResponseFuture<Resp> Request(PeerMessageId id, const Req& request,
                               std::chrono::milliseconds timeout = kPeerRequestTimeout);

  std::shared_ptr<SimpleOperationQueue> queue_;
  std::mutex ping_mutex_;  // a leaf but for the ping's own send
  std::function<void()> ping_failure_;
  const void* ping_owner_ = nullptr;
  std::shared_ptr<ResponseFuture<proto::PingResponse>> last_ping_;
  std::shared_ptr<sockaddr> address_;
  std::atomic<bool> removed_{false};
};

// One-way: the disconnect notice (id 8193) on the stream.
vantor::SimpleFuture<bool> SendDisconnectRequest(LocalConnectionMessageSender& sender,
                                                 const proto::DisconnectRequest& request);

}  // namespace tovo
