/*
 * Carries out decoded peer messages: notes the arrival on the sender, passes the event to the
 * listener or request hook, then answers. Events go out through Deliver, which takes the service
 * lock and checks for removal before calling; PassOn adds the choice between listener and log
 * line. Most answers are sent after that lock is released, but a connection request hands its
 * respond function to the hook. Failed pings and the peer's disconnect notice meet in
 * NotifyDisconnected, which reports once.
 */
#include "connections/peer/request_message_handler.h"

#include <mutex>
#include <thread>
#include <utility>

#include "connections/peer/local_connection_message_sender.h"
#include "connections/peer/service_lock.h"
#include "runtime/log.h"

namespace tovo {
namespace {
// Shared by all handlers in the process; atomic, so it can be set while a ping is being answered
// on another thread.
std::atomic<int64_t> ping_answer_delay_ms{0};
}  // namespace

void RequestMessageHandler::SetPingAnswerDelay(std::chrono::milliseconds delay) {
  ping_answer_delay_ms = delay.count();
}

RequestMessageHandler::RequestMessageHandler(IMessageService::IMessageListener* listener,
                                             std::string local_endpoint_id,
                                             std::string remote_endpoint_id)
    : listener_(listener),
      local_endpoint_id_(std::move(local_endpoint_id)),
      remote_endpoint_id_(std::move(remote_endpoint_id)) {}

// Leaves listener_ null and both ids empty. The Handle overloads for connection and disconnect
// requests use that null to recognise a stream that is not a connection yet.
RequestMessageHandler::RequestMessageHandler(IConnectionRequestHandler* request_handler)
    : request_handler_(request_handler) {}

RequestMessageHandler::~RequestMessageHandler() {
  // Only its own: a handler that replaced this one may have started pings since.
  if (std::shared_ptr<LocalConnectionMessageSender> sender = Sender()) sender->StopPingsOf(this);
}

void RequestMessageHandler::SetSender(std::shared_ptr<LocalConnectionMessageSender> sender) {
  std::lock_guard<std::mutex> lock(sender_mutex_);
  sender_ = sender;
  // An expired weak pointer looks the same as one never set, so this flag keeps the difference for
  // Sender.
  has_sender_ = sender != nullptr;
}

std::shared_ptr<LocalConnectionMessageSender> RequestMessageHandler::Sender(bool* removed) const {
  std::lock_guard<std::mutex> lock(sender_mutex_);
  std::shared_ptr<LocalConnectionMessageSender> sender = sender_.lock();
  // No sender ever set gives false, so such a handler still delivers; one set and since destroyed
  // gives true; a live one is asked. IsRemoved runs under sender_mutex_, so it must not call back
  // into Sender or SetSender.
  if (removed) *removed = has_sender_ && (!sender || sender->IsRemoved());
  return sender;
}

// Called before Deliver waits for the service lock, so a busy listener does not delay the note
// that the peer was heard.
std::shared_ptr<LocalConnectionMessageSender> RequestMessageHandler::Arrived() const {
  std::shared_ptr<LocalConnectionMessageSender> sender = Sender();
  if (sender) sender->NotePeerFrame();
  return sender;
}

// Nothing guards lock_, so set it before events can arrive on another thread.
void RequestMessageHandler::SetServiceLock(std::shared_ptr<ServiceLock> lock) { lock_ = std::move(lock); }

// Templates rather than std::function: an event costs no allocation here.
template <typename Call>
bool RequestMessageHandler::Deliver(const Call& deliver) {
  // Without a service lock this stays empty and the call runs unlocked. The removal check has to
  // follow the locking: made earlier, it could be out of date by the time the lock was obtained.
  std::unique_lock<ServiceLock> lock;
  if (lock_) lock = std::unique_lock<ServiceLock>(*lock_);
  bool removed = false;
  Sender(&removed);
  if (removed) return false;
  deliver();
  return true;
}

template <typename Call>
bool RequestMessageHandler::PassOn(const char* without_listener, const Call& call) {
  // True also when there is no listener and only the log line was written, so the caller still
  // answers the peer. False means just that the sender was removed.
  return Deliver([&] {
    if (listener_) {
      call();
    } else {
      Log(LogLevel::INFO, "%s", without_listener);
    }
  });
}

void RequestMessageHandler::StartPings() {
  std::shared_ptr<LocalConnectionMessageSender> sender = Sender();
  if (!sender) return;
  // Held weakly, so the callback does not keep the handler alive and a ping failing after it has
  // gone does nothing. The `this` passed along serves as the owner that the destructor later names
  // to StopPingsOf.
  std::weak_ptr<RequestMessageHandler> weak = weak_from_this();
  sender->StartPings([weak] {
    if (std::shared_ptr<RequestMessageHandler> self = weak.lock()) {
      Log(LogLevel::INFO, "Disconnecting from %s due to failed ping", self->remote_endpoint_id_.c_str());
      self->NotifyDisconnected();
    }
  }, this);
}

void RequestMessageHandler::NotifyDisconnected() {
  // The exchange settles a race between a failed ping and a disconnect notice: one of them goes
  // on, the other returns. The flag is spent even if PassOn then finds no listener.
  if (disconnect_reported_.exchange(true)) return;
  PassOn("No listener registered; ignoring disconnect.",
         [this] { listener_->OnDisconnect(local_endpoint_id_, remote_endpoint_id_); });
}

// The sender is held for the whole call of each Handle: a listener may remove
// the very connection being served, and the answer written afterwards must
// still find its sender (it then fails quietly on the closed stream).

void RequestMessageHandler::Handle(proto::LocalConnectionRequest request,
                                   Respond<proto::LocalConnectionResponse> respond) {
  std::shared_ptr<LocalConnectionMessageSender> sender = Arrived();
  Deliver([&] {
    if (listener_) {
      Log(LogLevel::INFO, "Already connected %s, %s: ignoring connection request.",
          local_endpoint_id_.c_str(), remote_endpoint_id_.c_str());
      return;
    }
    // The hook files the request and answers it.
    if (request_handler_ && sender) {
      // The hook runs under the service lock. `respond` owns its header and reply function, so it
      // stays usable after this call has returned. Moving out of the captures is fine because
      // Deliver runs the lambda at most once.
      request_handler_->OnConnectionRequest(sender, std::move(request), std::move(respond));
    }
  });
}

void RequestMessageHandler::Handle(proto::AcceptConnectionRequest request,
                                   Respond<proto::AcceptConnectionResponse> respond) {
  std::shared_ptr<LocalConnectionMessageSender> sender = Arrived();
  // After removal the peer gets no answer and no pings are started.
  if (!PassOn("No listener registered; ignoring connection acceptance.", [&] {
        listener_->OnConnectionAccepted(local_endpoint_id_, remote_endpoint_id_, request);
      })) {
    return;
  }
  respond(proto::AcceptConnectionResponse());
  // A peer that accepts again (or one that should not accept at all) does not
  // restart what runs already, nor make us log it.
  if (!sender || !sender->PingsRunning()) StartPings();
}

void RequestMessageHandler::Handle(proto::RejectConnectionRequest,
                                   Respond<proto::RejectConnectionResponse> respond) {
  std::shared_ptr<LocalConnectionMessageSender> sender = Arrived();
  if (PassOn("No listener registered; ignoring connection rejection.",
             [&] { listener_->OnConnectionRejected(local_endpoint_id_, remote_endpoint_id_); })) {
    respond(proto::RejectConnectionResponse());
  }
}

void RequestMessageHandler::Handle(proto::ReliableMessageRequest request,
                                   Respond<proto::ReliableMessageResponse> respond) {
  std::shared_ptr<LocalConnectionMessageSender> sender = Arrived();
  // Taken for the payload's size before the wait for the service lock: a 4096-byte payload asks
  // for 4096. If the listener is not called, the token is released when this function returns.
  IMessageService::DeliveryToken token = sender ? sender->TakeDeliveryToken(request.payload().size()) : nullptr;
  if (PassOn("No listener registered; ignoring reliable message.", [&] {
        listener_->OnReliableDelivery(local_endpoint_id_, remote_endpoint_id_, request, std::move(token));
      })) {
    // Sent only once the listener has returned, so its running time adds to the requester's wait.
    respond(proto::ReliableMessageResponse());
  }
}

void RequestMessageHandler::Handle(proto::PingRequest, Respond<proto::PingResponse> respond) {
  std::shared_ptr<LocalConnectionMessageSender> sender = Arrived();
  // A ping skips Deliver: it needs neither the service lock nor the removal check, so a listener
  // call on another thread does not hold up the answer.
  if (sender) sender->NotePeerPing();
  if (const int64_t delay = ping_answer_delay_ms.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
  respond(proto::PingResponse());
}

void RequestMessageHandler::Handle(proto::DisconnectRequest) {
  std::shared_ptr<LocalConnectionMessageSender> sender = Arrived();
  if (sender) sender->StopPings();
  // A withdrawal leaves disconnect_reported_ untouched. If the hook or the sender is missing,
  // control falls through to NotifyDisconnected, which logs the absent listener.
  if (!listener_ && request_handler_ && sender) {
    // Before it was accepted: the request is withdrawn.
    Deliver([&] { request_handler_->OnRequestWithdrawn(sender); });
    return;
  }
  NotifyDisconnected();
}

// A datagram is no sign that the stream works: it does not count as a frame.
void RequestMessageHandler::Handle(proto::UnreliableMessageRequest request) {
  std::shared_ptr<LocalConnectionMessageSender> sender = Sender();
  // The result is ignored, as there is nothing to answer: after removal the message is dropped
  // without a log line.
  PassOn("No listener registered; ignoring unreliable message.",
         [&] { listener_->OnUnreliableMessage(local_endpoint_id_, remote_endpoint_id_, request); });
}

}  // namespace tovo
