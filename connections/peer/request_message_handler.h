#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "connections/peer/i_message_service.h"
#include "connections/jni/connection_msg.pb.h"

namespace tovo {

class LocalConnectionMessageSender;
class ServiceLock;

// Acts on the peer messages of one connection stream: passes events on to the
// local endpoint's listener (or, for a stream that is not a connection yet, to
// the service's request hook) and answers requests. One per stream, created by
// std::make_shared and owned by its reliable sender (and shared with the
// connection's unreliable sender); refers back to the sender weakly. Runs on
// the service's listener thread, and on the ping queue's worker when a ping
// fails.
//
// With a service lock, every event is passed on under it and only while the
// stream's sender has not been removed, so a removed sender delivers nothing.
class RequestMessageHandler : public std::enable_shared_from_this<RequestMessageHandler> {
 public:
  template <typename Resp>
  using Respond = std::function<void(Resp)>;

  // A connection's handler: listener and both ids, no request hook.
  RequestMessageHandler(IMessageService::IMessageListener* listener, std::string local_endpoint_id,
                        std::string remote_endpoint_id);
  // An accepted stream's first handler: the request hook only.
  explicit RequestMessageHandler(IConnectionRequestHandler* request_handler);
  // Stops the sender's pings, if it started them and the sender is still there.
  ~RequestMessageHandler();
  RequestMessageHandler(const RequestMessageHandler&) = delete;
  RequestMessageHandler& operator=(const RequestMessageHandler&) = delete;

  void SetSender(std::shared_ptr<LocalConnectionMessageSender> sender);
  void SetServiceLock(std::shared_ptr<ServiceLock> lock);

  // Starts the sender's pings; a failed ping reports the disconnect.
  void StartPings();
  // Tells the listener that the peer is gone; only the first call of a
  // handler does (a failed ping, a notice, a send over the bound).
  void NotifyDisconnected();

  // For tests: how long every ping answer is held back on the listener
  // thread (0, the default, answers at once).
  static void SetPingAnswerDelay(std::chrono::milliseconds delay);

  void Handle(proto::LocalConnectionRequest request, Respond<proto::LocalConnectionResponse> respond);
  void Handle(proto::AcceptConnectionRequest request, Respond<proto::AcceptConnectionResponse> respond);
  void Handle(proto::RejectConnectionRequest request, Respond<proto::RejectConnectionResponse> respond);
  void Handle(proto::ReliableMessageRequest request, Respond<proto::ReliableMessageResponse> respond);
  void Handle(proto::PingRequest request, Respond<proto::PingResponse> respond);
  void Handle(proto::DisconnectRequest request);
  void Handle(proto::UnreliableMessageRequest request);

  const std::string& local_endpoint_id() const { return local_endpoint_id_; }
  const std::string& remote_endpoint_id() const { return remote_endpoint_id_; }

 private:
  // Runs `deliver` (under the service lock, when there is one) unless the
  // sender has been removed; false when it did not run.
  template <typename Call>
  bool Deliver(const Call& deliver);
  // Deliver: `call` when there is a listener, else the INFO line.
  template <typename Call>
  bool PassOn(const char* without_listener, const Call& call);
  // Sender(), noting that a frame from the peer has arrived.
  std::shared_ptr<LocalConnectionMessageSender> Arrived() const;
  // With `removed`: whether a sender was set and has gone or been removed.
  std::shared_ptr<LocalConnectionMessageSender> Sender(bool* removed = nullptr) const;

  IConnectionRequestHandler* request_handler_ = nullptr;
  IMessageService::IMessageListener* listener_ = nullptr;
  mutable std::mutex sender_mutex_;  // a leaf: guards sender_ and has_sender_
  std::weak_ptr<LocalConnectionMessageSender> sender_;
  bool has_sender_ = false;
  std::string local_endpoint_id_;
  std::string remote_endpoint_id_;
  std::shared_ptr<ServiceLock> lock_;
  std::atomic<bool> disconnect_reported_{false};
};

}  // namespace tovo
