#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connections/jni/connection_msg.pb.h"

namespace tovo {

class LocalConnectionMessageSender;

// The peer connection service, called on behalf of one local endpoint by its
// registry. Held by shared pointer; every implementation accepts calls from
// any thread.
class IMessageService {
 public:
  // Handed with each reliable message: the message counts as waiting for the
  // application until the last copy of its token is released. While too many
  // wait, the service stops reading that peer's stream (TCP then holds the
  // peer back) and reads on once they have drained. A listener that hands
  // messages on to another thread keeps the token with the message until the
  // application has had it; dropping it at once means "consumed".
  using DeliveryToken = std::shared_ptr<const void>;

  // The events of one local endpoint. Called on the service's listener
  // thread, except on the ping queue's worker: OnDisconnect after a failed
  // ping or a send over the bound, and the messages read right after reading
  // resumed. Not owned; must stay valid until the service forgot it.
  class IMessageListener {
   public:
    virtual ~IMessageListener() = default;
    virtual void OnConnectionRequest(const proto::LocalConnectionRequest& request) = 0;
    virtual void OnConnectionAccepted(const std::string& local_endpoint_id,
                                      const std::string& remote_endpoint_id,
                                      const proto::AcceptConnectionRequest& request) = 0;
    virtual void OnConnectionRejected(const std::string& local_endpoint_id,
                                      const std::string& remote_endpoint_id) = 0;
    virtual void OnReliableMessage(const std::string& local_endpoint_id,
                                   const std::string& remote_endpoint_id,
                                   const proto::ReliableMessageRequest& message) = 0;
    // What the service calls for a reliable message. By default the message
    // counts as consumed once OnReliableMessage has returned.
    virtual void OnReliableDelivery(const std::string& local_endpoint_id, const std::string& remote_endpoint_id,
                                    const proto::ReliableMessageRequest& message, DeliveryToken /*token*/) {
      OnReliableMessage(local_endpoint_id, remote_endpoint_id, message);
    }
    virtual void OnUnreliableMessage(const std::string& local_endpoint_id,
                                     const std::string& remote_endpoint_id,
                                     const proto::UnreliableMessageRequest& message) = 0;
    virtual void OnDisconnect(const std::string& local_endpoint_id,
                              const std::string& remote_endpoint_id) = 0;
  };

  virtual ~IMessageService() = default;

  virtual int GetPort() = 0;
  virtual bool AddServerListener(const std::string& local_endpoint_id, IMessageListener* listener) = 0;
  virtual bool RemoveServerListener(const std::string& local_endpoint_id) = 0;
  // `address` is an IPv4 sockaddr_in (16 bytes).
  virtual void AddInstanceAddress(const std::string& endpoint_id, const sockaddr* address) = 0;
  virtual bool SendConnectionRequest(const std::string& local_endpoint_id, const std::string& name,
                                     const std::string& remote_endpoint_id,
                                     const std::vector<uint8_t>& payload,
                                     IMessageListener* listener) = 0;
  virtual bool AcceptConnection(const std::string& local_endpoint_id,
                                const std::string& remote_endpoint_id,
                                const std::vector<uint8_t>& payload, IMessageListener* listener) = 0;
  virtual bool SendReliableMessage(const std::string& local_endpoint_id,
                                   const std::string& remote_endpoint_id,
                                   const std::vector<uint8_t>& payload) = 0;
  // For a caller that bounds what waits for the connection itself: as
  // SendReliableMessage, without the connection's own bound, holding
  // `written` until the message has been written to the system or dropped.
  virtual bool SendCountedReliableMessage(const std::string& local_endpoint_id,
                                          const std::string& remote_endpoint_id,
                                          const std::vector<uint8_t>& payload,
                                          std::shared_ptr<const void> /*written*/) {
    return SendReliableMessage(local_endpoint_id, remote_endpoint_id, payload);
  }
  // Fails a connected connection as a send over its bound does (the peer is
  // told at once, the stream reset, the listener's OnDisconnect follows);
  // `reason` goes to the log.
  virtual void FailConnection(const std::string& /*local_endpoint_id*/, const std::string& /*remote_endpoint_id*/,
                              const std::string& /*reason*/) {}
  // Stops reading the connection's stream for `pause` (TCP then holds the
  // peer back), unless such a pause runs already; it always ends by itself.
  virtual void PauseReading(const std::string& /*local_endpoint_id*/, const std::string& /*remote_endpoint_id*/,
                            std::chrono::milliseconds /*pause*/) {}
  virtual void SendUnreliableMessage(const std::string& local_endpoint_id,
                                     const std::vector<std::string>& remote_endpoint_ids,
                                     const std::vector<uint8_t>& payload) = 0;
  virtual bool RejectConnection(const std::string& local_endpoint_id,
                                const std::string& remote_endpoint_id) = 0;
  virtual bool IsConnected(const std::string& local_endpoint_id,
                           const std::string& remote_endpoint_id) = 0;
  virtual bool Disconnect(const std::string& local_endpoint_id,
                          const std::string& remote_endpoint_id, bool notify) = 0;
  virtual bool DisconnectAll(const std::string& local_endpoint_id) = 0;
  // Returns the name to advertise: unique within the process, numbered on repeats.
  virtual std::string ReserveEndpointName(const std::string& requested_name) = 0;
  virtual void ReleaseEndpointName(const std::string& name) = 0;
  virtual void Stop() = 0;
};

// The hook through which the handler of a newly accepted stream files an
// incoming connection request. Not owned by its callers.
class IConnectionRequestHandler {
 public:
  virtual ~IConnectionRequestHandler() = default;
  virtual void OnConnectionRequest(std::shared_ptr<LocalConnectionMessageSender> sender,
                                   proto::LocalConnectionRequest request,
                                   std::function<void(proto::LocalConnectionResponse)> respond) = 0;
  // The peer of a stream whose request was filed and not yet accepted has
  // sent a disconnect notice.
  virtual void OnRequestWithdrawn(std::shared_ptr<LocalConnectionMessageSender> /*sender*/) {}
};

}  // namespace tovo
