#include "connections/peer/local_connection_message_sender.h"

#include <utility>

#include "runtime/log.h"

namespace tovo {
namespace {

constexpr std::chrono::milliseconds kPingPeriod{10000};

std::shared_ptr<sockaddr> PeerAddressOf(vantor::AsyncStreamSocket* stream) {
  return stream ? stream->GetAddress() : nullptr;
}

}  // namespace

LocalConnectionMessageSender::LocalConnectionMessageSender(
    std::unique_ptr<vantor::AsyncStreamSocket> stream, std::string name,
    std::shared_ptr<RequestMessageHandler> handler, std::shared_ptr<SimpleOperationQueue> queue)
    : LocalConnectionMessageSender(PeerAddressOf(stream.get()), std::move(stream), std::move(name),
                                   std::move(handler), std::move(queue)) {}

LocalConnectionMessageSender::LocalConnectionMessageSender(
    std::shared_ptr<sockaddr> address, std::unique_ptr<vantor::AsyncStreamSocket>&& stream,
    std::string name, std::shared_ptr<RequestMessageHandler> handler,
    std::shared_ptr<SimpleOperationQueue> queue)
    : MessageSender(std::move(stream), std::move(name), std::move(handler)),
      queue_(std::move(queue)),
      address_(std::move(address)) {}

LocalConnectionMessageSender::~LocalConnectionMessageSender() = default;

template <typename Req, typename Resp>
ResponseFuture<Resp> LocalConnectionMessageSender::Request(PeerMessageId id, const Req& request,
                                                           std::chrono::milliseconds timeout) {
  return DoRequestResponse<Req, Resp>(id, timeout, request);
}

ResponseFuture<proto::LocalConnectionResponse> LocalConnectionMessageSender::SendLocalConnectionRequest(
    const proto::LocalConnectionRequest& request) {
  return Request<proto::LocalConnectionRequest, proto::LocalConnectionResponse>(kLocalConnectionRequestId, request);
}

ResponseFuture<proto::AcceptConnectionResponse> LocalConnectionMessageSender::SendAcceptConnectionRequest(
    const proto::AcceptConnectionRequest& request) {
  return Request<proto::AcceptConnectionRequest, proto::AcceptConnectionResponse>(kAcceptConnectionRequestId,
                                                                                  request);
}

ResponseFuture<proto::RejectConnectionResponse> LocalConnectionMessageSender::SendRejectConnectionRequest(
    const proto::RejectConnectionRequest& request) {
  return Request<proto::RejectConnectionRequest, proto::RejectConnectionResponse>(kRejectConnectionRequestId,
                                                                                  request);
}

ResponseFuture<proto::ReliableMessageResponse> LocalConnectionMessageSender::SendReliableMessageRequest(
    const proto::ReliableMessageRequest& request) {
  return Request<proto::ReliableMessageRequest, proto::ReliableMessageResponse>(kReliableMessageRequestId, request);
}

void LocalConnectionMessageSender::SendUnawaitedReliableMessageRequest(const proto::ReliableMessageRequest& request) {
  SendUnawaitedRequest(kReliableMessageRequestId, request);
}

void LocalConnectionMessageSender::StartPings(std::function<void()> on_failure, const void* owner) {
  {
    std::lock_guard<std::mutex> lock(ping_mutex_);
    if (ping_failure_) {
      Log(LogLevel::ERROR, "Already handling pings; ignoring StartPings().");
      return;
    }
    ping_failure_ = std::move(on_failure);
    ping_owner_ = owner;
  }
  if (queue_) queue_->Start();
  Ping();
}

void LocalConnectionMessageSender::StopPings() {
  std::lock_guard<std::mutex> lock(ping_mutex_);
  ping_failure_ = nullptr;
}

void LocalConnectionMessageSender::StopPingsOf(const void* owner) {
  std::lock_guard<std::mutex> lock(ping_mutex_);
  if (ping_owner_ == owner) ping_failure_ = nullptr;
}

void LocalConnectionMessageSender::Ping() {
  std::function<void()> failed;
  {
    std::lock_guard<std::mutex> lock(ping_mutex_);
    if (!ping_failure_) return;  // the timer chain ends here
    if (last_ping_) {
      // An answer not in by this tick counts as lost, like a time-out.
      bool answered = last_ping_->IsReady() && last_ping_->Get() != nullptr;
      if (!answered) {
        failed = std::move(ping_failure_);
        ping_failure_ = nullptr;
      }
    }
    if (!failed) {
      last_ping_ = std::make_shared<ResponseFuture<proto::PingResponse>>(
          Request<proto::PingRequest, proto::PingResponse>(kPingRequestId, proto::PingRequest(), kPingTimeout));
      if (queue_) {
        std::weak_ptr<LocalConnectionMessageSender> weak = weak_from_this();
        queue_->AddOperationIn(kPingPeriod, [weak] {
          if (std::shared_ptr<LocalConnectionMessageSender> sender = weak.lock()) sender->Ping();
        });
      }
    }
  }
  // Outside the lock: the action reports to the service, whose lock is taken
  // before this one elsewhere.
  if (failed) failed();
}

vantor::SimpleFuture<bool> SendDisconnectRequest(LocalConnectionMessageSender& sender,
                                                 const proto::DisconnectRequest& request) {
  return sender.SendAutoMessage(kDisconnectRequestId, request);
}

}  // namespace tovo
