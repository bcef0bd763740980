#include "bridge/orlith_request_message_handler.h"

#include <utility>

#include "bridge/orlith_message_sender.h"
#include "connections/delivery_hold.h"
#include "connections/mdns/embedded_mdns.h"
#include "connections/local_connection_manager.h"
#include "connections/peer/message_service.h"
#include "connections/peer_links.h"
#include "runtime/log.h"

namespace tovo_orlith {
namespace {

std::vector<uint8_t> Bytes(const std::string& bytes) {
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

OrlithRequestMessageHandler::SharedServices DefaultServices(const std::string& device_id) {
  return {std::make_shared<tovo::EmbeddedMdns>(), std::make_shared<tovo::MessageService>(device_id)};
}

}  // namespace

OrlithRequestMessageHandler::OrlithRequestMessageHandler()
    : OrlithRequestMessageHandler(&DefaultServices) {}

OrlithRequestMessageHandler::OrlithRequestMessageHandler(SharedServicesFactory factory)
    : services_factory_(std::move(factory)) {}

OrlithRequestMessageHandler::~OrlithRequestMessageHandler() {
  std::map<int64_t, std::shared_ptr<tovo::LocalConnectionManager>> managers;
  {
    std::lock_guard<std::mutex> lock(managers_mutex_);
    managers = managers_;
  }
  for (auto& entry : managers) entry.second->Stop();
  ReleaseSharedServices();
}

void OrlithRequestMessageHandler::SetSender(std::shared_ptr<OrlithMessageSender> sender) {
  std::lock_guard<std::mutex> lock(sender_mutex_);
  sender_ = std::move(sender);
}

std::shared_ptr<OrlithMessageSender> OrlithRequestMessageHandler::Sender() {
  std::lock_guard<std::mutex> lock(sender_mutex_);
  return sender_;
}

bool OrlithRequestMessageHandler::HasLcm(int64_t client_id) {
  std::lock_guard<std::mutex> lock(managers_mutex_);
  return managers_.count(client_id) != 0;
}

void OrlithRequestMessageHandler::ReleaseSharedServices() {
  if (mdns_) mdns_->Shutdown();
  if (message_service_) message_service_->Stop();
  mdns_.reset();
  message_service_.reset();
}

std::shared_ptr<tovo::LocalConnectionManager> OrlithRequestMessageHandler::FindLcm(
    int64_t client_id, const char* missing_text) {
  std::shared_ptr<tovo::LocalConnectionManager> lcm;
  {
    std::lock_guard<std::mutex> lock(managers_mutex_);
    auto it = managers_.find(client_id);
    if (it != managers_.end()) lcm = it->second;
  }
  if (!lcm && missing_text != nullptr) tovo::LogWrapper().stream() << missing_text << client_id;
  return lcm;
}

void OrlithRequestMessageHandler::Handle(
    CreateLocalConnectionManagerRequest request,
    std::function<void(CreateLocalConnectionManagerResponse)> respond) {
  const int64_t client_id = request.client_id();
  CreateLocalConnectionManagerResponse response;
  if (FindLcm(client_id, nullptr)) {
    tovo::LogWrapper().stream() << "LCM already existed: " << client_id;
    response.set_already_existed(true);
    respond(response);
    return;
  }
  if (!mdns_ || !message_service_) {
    SharedServices services = services_factory_(request.device_id());
    mdns_ = std::move(services.mdns);
    message_service_ = std::move(services.message_service);
  }
  auto lcm = std::make_shared<tovo::LocalConnectionManager>(
      client_id, request.device_id(), request.default_service_id(), mdns_, message_service_);
  {
    std::lock_guard<std::mutex> lock(managers_mutex_);
    managers_[client_id] = std::move(lcm);
  }
  tovo::LogWrapper().stream() << "LCM created: " << client_id;
  response.set_already_existed(false);
  respond(response);
}

void OrlithRequestMessageHandler::Handle(
    DeleteLocalConnectionManagerRequest request,
    std::function<void(DeleteLocalConnectionManagerResponse)> respond) {
  const int64_t client_id = request.client_id();
  std::shared_ptr<tovo::LocalConnectionManager> lcm =
      FindLcm(client_id, "LCM not found, deletion ignored: ");
  if (lcm) {
    // Blocks until the manager's worker has cleaned up; its events meanwhile
    // still find it mapped.
    lcm->Stop();
    bool empty;
    {
      std::lock_guard<std::mutex> lock(managers_mutex_);
      auto it = managers_.find(client_id);
      if (it != managers_.end() && it->second == lcm) managers_.erase(it);
      empty = managers_.empty();
    }
    lcm.reset();  // destroys the manager, outside the lock
    if (empty) ReleaseSharedServices();
    tovo::LogWrapper().stream() << "LCM deleted: " << client_id;
  }
  respond(DeleteLocalConnectionManagerResponse());
}

void OrlithRequestMessageHandler::Handle(StartAdvertisingRequest request,
                                         std::function<void(StartAdvertisingResponse)> respond) {
  if (auto lcm = FindLcm(request.client_id(), "LCM not found, start advertising request ignored: ")) {
    std::vector<tovo::AppIdentifier> identifiers;
    for (const AppIdentifier& id : request.app_identifiers()) identifiers.push_back({id.identifier()});
    lcm->StartAdvertising(
        request.name(), request.service_id(), identifiers, request.app_collection(),
        [this](int64_t client_id, const tovo::StartAdvertisingResult& result) {
          OnStartAdvertisingResult(client_id, result);
        },
        [this](int64_t client_id, const tovo::ConnectionRequest& connection_request) {
          OnConnectionRequest(client_id, connection_request);
        });
  }
  respond(StartAdvertisingResponse());
}

void OrlithRequestMessageHandler::Handle(StopAdvertisingRequest request,
                                         std::function<void(StopAdvertisingResponse)> respond) {
  if (auto lcm = FindLcm(request.client_id(), "LCM not found, stop advertising request ignored: ")) {
    lcm->StopAdvertising();
  }
  respond(StopAdvertisingResponse());
}

void OrlithRequestMessageHandler::Handle(StartDiscoveryRequest request,
                                         std::function<void(StartDiscoveryResponse)> respond) {
  if (auto lcm = FindLcm(request.client_id(), "LCM not found, start discovery request ignored: ")) {
    lcm->StartDiscovery(request.service_id(), this);
  }
  respond(StartDiscoveryResponse());
}

void OrlithRequestMessageHandler::Handle(StopDiscoveryRequest request,
                                         std::function<void(StopDiscoveryResponse)> respond) {
  if (auto lcm = FindLcm(request.client_id(), "LCM not found, stop discovery request ignored: ")) {
    lcm->StopDiscovery(request.service_id());
  }
  respond(StopDiscoveryResponse());
}

void OrlithRequestMessageHandler::Handle(
    SendConnectionRequestRequest request,
    std::function<void(SendConnectionRequestResponse)> respond) {
  if (auto lcm = FindLcm(request.client_id(), "LCM not found, send connection request ignored: ")) {
    lcm->SendConnectionRequest(
        request.name(), request.remote_endpoint_id(), Bytes(request.payload()),
        [this](int64_t client_id, const tovo::ConnectionResponse& response) {
          OnConnectionResponse(client_id, response);
        },
        this);
  }
  respond(SendConnectionRequestResponse());
}

void OrlithRequestMessageHandler::Handle(
    AcceptConnectionRequestRequest request,
    std::function<void(AcceptConnectionRequestResponse)> respond) {
  if (auto lcm = FindLcm(request.client_id(), "LCM not found, accept connection request ignored: ")) {
    lcm->AcceptConnectionRequest(request.remote_endpoint_id(), Bytes(request.payload()), this);
  }
  respond(AcceptConnectionRequestResponse());
}

void OrlithRequestMessageHandler::Handle(
    RejectConnectionRequestRequest request,
    std::function<void(RejectConnectionRequestResponse)> respond) {
  if (auto lcm = FindLcm(request.client_id(), "LCM not found, reject connection request ignored: ")) {
    lcm->RejectConnectionRequest(request.remote_endpoint_id());
  }
  respond(RejectConnectionRequestResponse());
}

// A send may wait here for its connection to take it, and the requests
// behind it wait with it; the Java side closing its pipe (or the channel
// closing) ends the wait too, as does the caller's own release (the
// dispatcher's: a stop of this manager read meanwhile).
void OrlithRequestMessageHandler::Handle(CommandSendReliableMessage command) {
  if (auto lcm = FindLcm(command.client_id(), "LCM not found, send reliable message ignored: ")) {
    const std::vector<uint8_t> payload = Bytes(command.payload());
    std::shared_ptr<OrlithMessageSender> sender = Sender();
    const std::function<bool()>* outer = tovo::ScopedSendWaitRelease::Current();
    tovo::ScopedSendWaitRelease release(
        [sender, outer] { return !sender || sender->pipe().JavaSideGone() || (outer != nullptr && (*outer)()); });
    for (const std::string& id : command.remote_endpoint_ids()) lcm->SendReliableMessage(id, payload);
  }
}

void OrlithRequestMessageHandler::Handle(CommandSendUnreliableMessage command) {
  if (auto lcm = FindLcm(command.client_id(), "LCM not found, send unreliable message ignored: ")) {
    const std::vector<uint8_t> payload = Bytes(command.payload());
    if (command.remote_endpoint_ids_size() == 1) {
      lcm->SendUnreliableMessage(command.remote_endpoint_ids(0), payload);
    } else {
      const std::vector<std::string> ids(command.remote_endpoint_ids().begin(),
                                         command.remote_endpoint_ids().end());
      lcm->SendUnreliableMessage(ids, payload);
    }
  }
}

void OrlithRequestMessageHandler::Handle(
    DisconnectFromEndpointRequest request,
    std::function<void(DisconnectFromEndpointResponse)> respond) {
  if (auto lcm = FindLcm(request.client_id(), "LCM not found, disconnect request ignored: ")) {
    lcm->Disconnect(request.remote_endpoint_id());
  }
  respond(DisconnectFromEndpointResponse());
}

void OrlithRequestMessageHandler::Handle(StopAllEndpointsRequest request,
                                         std::function<void(StopAllEndpointsResponse)> respond) {
  if (auto lcm = FindLcm(request.client_id(), "LCM not found, stop request ignored: ")) {
    lcm->Stop();
  }
  respond(StopAllEndpointsResponse());
}

// --- Events, on the reporting manager's worker --------------------------------

// The write never waits: the worker goes on whether the Java side reads or
// not. `hold`, when set, is kept until the pipe has taken the event (or the
// write failed).
template <typename Event>
void OrlithRequestMessageHandler::SendEvent(uint32_t message_id, const Event& event,
                                            std::shared_ptr<const void> hold) {
  if (!HasLcm(event.client_id())) return;
  std::shared_ptr<OrlithMessageSender> sender = Sender();
  if (!sender) return;
  sender->PostAutoMessage(message_id, event, [hold = std::move(hold)](bool, vantor::BufferPtr) {});
}

void OrlithRequestMessageHandler::OnStartAdvertisingResult(
    int64_t client_id, const tovo::StartAdvertisingResult& result) {
  AutoStartAdvertisingResult event;
  event.set_client_id(client_id);
  event.set_success(result.status == tovo::StartAdvertisingResult::kRegistered);
  event.set_local_endpoint_id(result.local_endpoint_id);
  event.set_local_endpoint_name(result.local_endpoint_name);
  SendEvent(kAutoStartAdvertisingResultId, event);
}

void OrlithRequestMessageHandler::OnConnectionRequest(int64_t client_id,
                                                      const tovo::ConnectionRequest& request) {
  AutoConnectionRequest event;
  event.set_client_id(client_id);
  event.set_remote_endpoint_id(request.remote_endpoint_id);
  event.set_remote_endpoint_name(request.remote_endpoint_name);
  event.set_payload(Text(request.payload));
  SendEvent(kAutoConnectionRequestId, event);
}

void OrlithRequestMessageHandler::OnEndpointFound(int64_t client_id,
                                                  const tovo::EndpointDetails& endpoint) {
  AutoEndpointFound event;
  event.set_client_id(client_id);
  event.set_endpoint_id(endpoint.endpoint_id);
  event.set_service_id(endpoint.service_id);
  event.set_endpoint_name(endpoint.name);
  SendEvent(kAutoEndpointFoundId, event);
}

void OrlithRequestMessageHandler::OnEndpointLost(int64_t client_id, const std::string& endpoint_id) {
  AutoEndpointLost event;
  event.set_client_id(client_id);
  event.set_endpoint_id(endpoint_id);
  SendEvent(kAutoEndpointLostId, event);
}

void OrlithRequestMessageHandler::OnConnectionResponse(int64_t client_id,
                                                       const tovo::ConnectionResponse& response) {
  AutoConnectionResponse event;
  event.set_client_id(client_id);
  event.set_remote_endpoint_id(response.remote_endpoint_id);
  event.set_status(response.status);
  event.set_payload(Text(response.payload));
  SendEvent(kAutoConnectionResponseId, event);
}

void OrlithRequestMessageHandler::OnMessageReceived(int64_t client_id,
                                                    const std::string& remote_endpoint_id,
                                                    const std::vector<uint8_t>& payload,
                                                    bool reliable) {
  AutoMessageReceived event;
  event.set_client_id(client_id);
  event.set_remote_endpoint_id(remote_endpoint_id);
  event.set_payload(Text(payload));
  event.set_reliable(reliable);
  // The message's delivery token: the connection's delivery bound counts the
  // message until the Java side's pipe has taken it, which holds the peer back.
  SendEvent(kAutoMessageReceivedId, event, tovo::ScopedDeliveryHold::Current());
}

void OrlithRequestMessageHandler::OnDisconnected(int64_t client_id,
                                                 const std::string& remote_endpoint_id) {
  AutoDisconnect event;
  event.set_client_id(client_id);
  event.set_remote_endpoint_id(remote_endpoint_id);
  SendEvent(kAutoDisconnectId, event);
}

}  // namespace tovo_orlith
