#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/i_orlith_request_message_handler.h"
#include "connections/local_connection_types.h"

namespace tovo {
class IMdnsService;
class IMessageService;
class LocalConnectionManager;
}  // namespace tovo

namespace tovo_orlith {

class OrlithMessageSender;

// Carries out the Java side's requests on the managers it keeps by client id
// and reports what the managers tell it back to the Java side as IPC events.
// One per process, made with the IPC channel, which it holds and which holds
// it, for the life of the process. Owns the managers and the DNS-SD and peer
// services they share. The Handle operations run on the IPC dispatch thread;
// the listener operations and callbacks run on the reporting manager's worker.
class OrlithRequestMessageHandler : public IOrlithRequestMessageHandler,
                                    public tovo::IEndpointDiscoveryListener,
                                    public tovo::IMessageListener {
 public:
  // The services every manager of the process shares; both set or both empty.
  struct SharedServices {
    std::shared_ptr<tovo::IMdnsService> mdns;
    std::shared_ptr<tovo::IMessageService> message_service;
  };
  using SharedServicesFactory = std::function<SharedServices(const std::string& device_id)>;

  // Shares an EmbeddedMdns and a MessageService named by the creating device id.
  OrlithRequestMessageHandler();
  // Takes the shared services from `factory`, called when the first manager
  // is created after none was mapped.
  explicit OrlithRequestMessageHandler(SharedServicesFactory factory);
  ~OrlithRequestMessageHandler() override;
  OrlithRequestMessageHandler(const OrlithRequestMessageHandler&) = delete;
  OrlithRequestMessageHandler& operator=(const OrlithRequestMessageHandler&) = delete;

  // The channel the events go out on; null stops them.
  void SetSender(std::shared_ptr<OrlithMessageSender> sender);
  // Whether a manager is mapped under `client_id`; any thread.
  bool HasLcm(int64_t client_id);
  // Stops and drops the shared services; on the IPC dispatch thread.
  void ReleaseSharedServices();

  void Handle(CreateLocalConnectionManagerRequest request,
              std::function<void(CreateLocalConnectionManagerResponse)> respond) override;
  // Blocks until the manager has cleaned up.
  void Handle(DeleteLocalConnectionManagerRequest request,
              std::function<void(DeleteLocalConnectionManagerResponse)> respond) override;
  void Handle(StartAdvertisingRequest request,
              std::function<void(StartAdvertisingResponse)> respond) override;
  void Handle(StopAdvertisingRequest request,
              std::function<void(StopAdvertisingResponse)> respond) override;
  void Handle(StartDiscoveryRequest request,
              std::function<void(StartDiscoveryResponse)> respond) override;
  void Handle(StopDiscoveryRequest request,
              std::function<void(StopDiscoveryResponse)> respond) override;
  void Handle(SendConnectionRequestRequest request,
              std::function<void(SendConnectionRequestResponse)> respond) override;
  void Handle(AcceptConnectionRequestRequest request,
              std::function<void(AcceptConnectionRequestResponse)> respond) override;
  void Handle(RejectConnectionRequestRequest request,
              std::function<void(RejectConnectionRequestResponse)> respond) override;
  void Handle(CommandSendReliableMessage command) override;
  void Handle(CommandSendUnreliableMessage command) override;
  void Handle(DisconnectFromEndpointRequest request,
              std::function<void(DisconnectFromEndpointResponse)> respond) override;
  // Blocks until the manager has cleaned up; it stays mapped.
  void Handle(StopAllEndpointsRequest request,
              std::function<void(StopAllEndpointsResponse)> respond) override;

  void OnEndpointFound(int64_t client_id, const tovo::EndpointDetails& endpoint) override;
  void OnEndpointLost(int64_t client_id, const std::string& endpoint_id) override;
  void OnMessageReceived(int64_t client_id, const std::string& remote_endpoint_id,
                         const std::vector<uint8_t>& payload, bool reliable) override;
  void OnDisconnected(int64_t client_id, const std::string& remote_endpoint_id) override;

 private:
  // The mapped manager, or null after logging `missing_text` and the id.
  std::shared_ptr<tovo::LocalConnectionManager> FindLcm(int64_t client_id,
                                                        const char* missing_text);
  void OnStartAdvertisingResult(int64_t client_id, const tovo::StartAdvertisingResult& result);
  void OnConnectionRequest(int64_t client_id, const tovo::ConnectionRequest& request);
  void OnConnectionResponse(int64_t client_id, const tovo::ConnectionResponse& response);
  template <typename Event>
  void SendEvent(uint32_t message_id, const Event& event, std::shared_ptr<const void> hold = nullptr);
  std::shared_ptr<OrlithMessageSender> Sender();

  // Locks and waits: managers_mutex_ and sender_mutex_ are leaves, each held
  // only to read or change its own members, never across a call into a
  // manager, a service or the channel, and never while waiting. The Handle
  // operations run on the IPC dispatch thread, which waits in two places,
  // holding no lock:
  // - Delete and StopAllEndpoints wait for a manager's worker to clean up.
  //   The worker never waits for the Java side or for the dispatch thread
  //   (an event's write only queues it), so that wait always ends.
  // - A reliable command may wait for its connection to take the message.
  //   Meanwhile the listener thread goes on reading the Java side's frames
  //   into the dispatcher's backlog and the channel's write thread carries
  //   the events to the Java side. The wait ends with room (the worker turns
  //   queued sends into frames whatever the Java side does), with the
  //   connection's end, when a stop of the same manager has been read, or
  //   once the Java side has closed its pipe or the channel was closed.
  std::map<int64_t, std::shared_ptr<tovo::LocalConnectionManager>> managers_;
  std::shared_ptr<tovo::IMdnsService> mdns_;
  std::shared_ptr<tovo::IMessageService> message_service_;
  std::shared_ptr<OrlithMessageSender> sender_;
  std::mutex managers_mutex_;
  std::mutex sender_mutex_;
  SharedServicesFactory services_factory_;
};

}  // namespace tovo_orlith
