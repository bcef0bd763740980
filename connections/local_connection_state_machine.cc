#include "connections/local_connection_state_machine.h"

#include <utility>

#include "connections/active_state.h"
#include "connections/device_id.h"
#include "connections/local_connection_messages.h"

namespace tovo {

LocalConnectionStateMachine::LocalConnectionState::LocalConnectionState(StateMachine* owner,
                                                                        std::string name)
    : State(owner, std::move(name)) {}

int32_t LocalConnectionStateMachine::LocalConnectionState::processMessage(
    std::shared_ptr<Message> /*message*/) {
  return 1;
}

LocalConnectionStateMachine::LocalConnectionStateMachine(int64_t client_id,
                                                         const std::string& device_id,
                                                         const std::string& default_service_id,
                                                         std::shared_ptr<IMdnsService> mdns,
                                                         std::shared_ptr<IMessageService> message_service)
    : StateMachine("LocalConnectionStateMachine"),
      registry_(std::make_unique<LocalInstanceRegistry>(
          this, std::move(mdns), std::move(message_service), device_id, default_service_id,
          MakeEndpointId(device_id, client_id))),
      active_state_(std::make_shared<ActiveState>(this)),
      client_id_(client_id) {
  addState(active_state_);
  setInitialState(active_state_);
}

LocalConnectionStateMachine::~LocalConnectionStateMachine() = default;

const std::string& LocalConnectionStateMachine::GetLocalDeviceId() const {
  return registry_->GetLocalDeviceId();
}

const std::string& LocalConnectionStateMachine::GetLocalEndpointId() const {
  return registry_->GetLocalEndpointId();
}

bool LocalConnectionStateMachine::IsWorkerThread() const {
  return worker_thread_.load() == std::this_thread::get_id();
}

void LocalConnectionStateMachine::DropDeliveries() { dropping_deliveries_.store(true); }

void LocalConnectionStateMachine::CleanUpNow() { active_state_->CleanUp(nullptr); }

void LocalConnectionStateMachine::OnRegisterResult(const StartAdvertisingResult& result) {
  SendMessage(std::make_shared<RegisterLocalInstanceResponseData>(result));
}

void LocalConnectionStateMachine::OnConnectionRequest(const ConnectionRequest& request) {
  SendMessage(std::make_shared<LocalConnectionRequestData>(request));
}

void LocalConnectionStateMachine::OnBrowseAdd(const MdnsAddBrowseReply& reply) {
  SendMessage(std::make_shared<MdnsAddBrowseReplyData>(reply));
}

void LocalConnectionStateMachine::OnResolved(const MdnsResolveReply& reply) {
  SendMessage(std::make_shared<MdnsResolveReplyData>(reply));
}

void LocalConnectionStateMachine::OnInstanceFound(const std::string& service_id,
                                                  const EndpointDetails& details,
                                                  const std::vector<AppIdentifier>& app_identifiers) {
  SendMessage(std::make_shared<InstanceFoundData>(service_id, details, app_identifiers));
}

void LocalConnectionStateMachine::OnInstanceRemoved(const std::string& service_id,
                                                    const std::string& endpoint_id) {
  SendMessage(std::make_shared<InstanceRemovedData>(service_id, endpoint_id));
}

void LocalConnectionStateMachine::OnDiscoveryError(const std::string& service_id) {
  SendMessage(std::make_shared<InstanceDiscoveryErrorData>(service_id));
}

void LocalConnectionStateMachine::OnConnectionResponse(const ConnectionResponse& response) {
  SendMessage(std::make_shared<SendConnectionResponseData>(response));
}

void LocalConnectionStateMachine::OnMessage(const std::string& remote_endpoint_id,
                                            const std::vector<uint8_t>& payload, bool reliable) {
  PostDelivery(std::make_shared<ReceiveMessageData>(remote_endpoint_id, payload, reliable));
}

// The token goes with the message, which is released once it has been handled.
void LocalConnectionStateMachine::OnReliableDelivery(const std::string& remote_endpoint_id,
                                                     const std::vector<uint8_t>& payload,
                                                     std::shared_ptr<const void> token) {
  PostDelivery(std::make_shared<ReceiveMessageData>(remote_endpoint_id, payload, true, std::move(token)));
}

// Every message from a peer is counted as it is queued; the active state
// counts it off as it reaches it, delivered or dropped.
void LocalConnectionStateMachine::PostDelivery(std::shared_ptr<ReceiveMessageData> message) {
  queued_deliveries_.fetch_add(1);
  SendMessage(std::move(message));
}

void LocalConnectionStateMachine::OnDisconnect(const std::string& remote_endpoint_id) {
  SendMessage(std::make_shared<ReceiveDisconnectData>(remote_endpoint_id));
}

}  // namespace tovo
