#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connections/mdns/i_mdns_service.h"
#include "connections/peer/i_message_service.h"
#include "connections/local_connection_messages.h"
#include "connections/local_connection_types.h"

namespace tovo {

// Advertises one manager's local endpoint over DNS-SD, discovers other
// instances, forwards the manager's connection operations to the message
// service under the local endpoint id and reports what happens to its owner.
// Owned by the manager's state machine (its only listener); shares the
// DNS-SD and message services with the rest of the process.
//
// Threads: construction and every operation run on the state machine's
// worker; DNS-SD replies arrive on the DNS-SD service's thread and the
// IMessageService::IMessageListener events on the message service's threads.
// Stop withdraws everything from both services before the owner lets go; a
// reply that is still under way when the registry goes is dropped.
class LocalInstanceRegistry : public IMessageService::IMessageListener {
 public:
  // How the registry reports to its owner. Called on any of the threads
  // above, the worker included; an implementation only records the event.
  class IInstanceListener {
   public:
    virtual ~IInstanceListener() = default;
    virtual void OnRegisterResult(const StartAdvertisingResult& result) = 0;
    virtual void OnConnectionRequest(const ConnectionRequest& request) = 0;
    virtual void OnBrowseAdd(const MdnsAddBrowseReply& reply) = 0;
    virtual void OnResolved(const MdnsResolveReply& reply) = 0;
    virtual void OnInstanceFound(const std::string& service_id, const EndpointDetails& details,
                                 const std::vector<AppIdentifier>& app_identifiers) = 0;
    virtual void OnInstanceRemoved(const std::string& service_id,
                                   const std::string& endpoint_id) = 0;
    virtual void OnDiscoveryError(const std::string& service_id) = 0;
    virtual void OnConnectionResponse(const ConnectionResponse& response) = 0;
    virtual void OnMessage(const std::string& remote_endpoint_id,
                           const std::vector<uint8_t>& payload, bool reliable) = 0;
    // A reliable message with its delivery token (IMessageService::DeliveryToken),
    // to be kept until the application has had the message.
    virtual void OnReliableDelivery(const std::string& remote_endpoint_id, const std::vector<uint8_t>& payload,
                                    std::shared_ptr<const void> /*token*/) {
      OnMessage(remote_endpoint_id, payload, true);
    }
    virtual void OnDisconnect(const std::string& remote_endpoint_id) = 0;
  };

  LocalInstanceRegistry(IInstanceListener* listener, std::shared_ptr<IMdnsService> mdns,
                        std::shared_ptr<IMessageService> message_service,
                        const std::string& device_id, const std::string& default_service_id,
                        const std::string& local_endpoint_id);
  // Withdraws nothing (Stop does); from here on no reply reaches the listener.
  ~LocalInstanceRegistry() override;
  LocalInstanceRegistry(const LocalInstanceRegistry&) = delete;
  LocalInstanceRegistry& operator=(const LocalInstanceRegistry&) = delete;

  const std::string& GetLocalDeviceId() const { return local_device_id_; }
  const std::string& GetLocalEndpointId() const { return local_endpoint_id_; }

  // Advertising; a registration replaces the one in force. A registration of
  // a name whose earlier registration (of any registry on the same engine)
  // is still being withdrawn waits, up to two seconds, until the engine has
  // let go of it, so the engine does not rename the new one.
  bool RegisterLocalInstance(const std::string& name, const std::string& service_id,
                             const std::vector<AppIdentifier>& app_identifiers,
                             int64_t app_collection);
  bool Unregister();
  // Ends advertising, discovery and every connection of the local endpoint.
  // From here on every operation below does nothing and returns false: the
  // endpoint id may already belong to the manager's next registry.
  void Stop();

  // Discovery: browse, then (driven by the owner) resolve, then address lookup.
  bool StartDiscovery(const std::string& service_id, int64_t app_collection);
  bool StopDiscovery(const std::string& service_id);
  bool ResolveInstance(const MdnsAddBrowseReply& reply);
  bool GetInstanceAddress(const MdnsResolveReply& reply);

  // Connection operations on behalf of the local endpoint.
  bool SendConnectionRequest(const std::string& name, const std::string& remote_endpoint_id,
                             const std::vector<uint8_t>& payload);
  bool AcceptConnection(const std::string& remote_endpoint_id, const std::vector<uint8_t>& payload);
  bool RejectConnection(const std::string& remote_endpoint_id);
  // With `written` (the link's send token), the message is counted by its
  // link, which bounds it; the token is held until it is written.
  bool SendReliableMessage(const std::string& remote_endpoint_id, const std::vector<uint8_t>& payload,
                           std::shared_ptr<const void> written = nullptr);
  void SendUnreliableMessage(const std::vector<std::string>& remote_endpoint_ids,
                             const std::vector<uint8_t>& payload);
  bool Disconnect(const std::string& remote_endpoint_id, bool notify);
  // Any thread: fails the connection as the peer service fails one over its
  // bound; the end is reported through OnDisconnect.
  void FailConnection(const std::string& remote_endpoint_id, const std::string& reason);
  // Any thread: see IMessageService::PauseReading.
  void PauseReading(const std::string& remote_endpoint_id, std::chrono::milliseconds pause);

  // IMessageService::IMessageListener: the local endpoint's peer events.
  void OnConnectionRequest(const proto::LocalConnectionRequest& request) override;
  void OnConnectionAccepted(const std::string& local_endpoint_id,
                            const std::string& remote_endpoint_id,
                            const proto::AcceptConnectionRequest& request) override;
  void OnConnectionRejected(const std::string& local_endpoint_id,
                            const std::string& remote_endpoint_id) override;
  void OnReliableMessage(const std::string& local_endpoint_id,
                         const std::string& remote_endpoint_id,
                         const proto::ReliableMessageRequest& message) override;
  void OnReliableDelivery(const std::string& local_endpoint_id, const std::string& remote_endpoint_id,
                          const proto::ReliableMessageRequest& message, IMessageService::DeliveryToken token) override;
  void OnUnreliableMessage(const std::string& local_endpoint_id,
                           const std::string& remote_endpoint_id,
                           const proto::UnreliableMessageRequest& message) override;
  void OnDisconnect(const std::string& local_endpoint_id,
                    const std::string& remote_endpoint_id) override;

  // What the DNS-SD replies share with the worker; see the .cc files.
  struct State;

 private:
  const std::string local_device_id_;
  const std::string default_service_id_;
  const std::string local_endpoint_id_;
  IInstanceListener* const listener_;
  const std::shared_ptr<IMdnsService> mdns_;
  const std::shared_ptr<IMessageService> message_service_;
  const std::shared_ptr<State> state_;
  bool stopped_ = false;  // the worker alone
};

}  // namespace tovo
