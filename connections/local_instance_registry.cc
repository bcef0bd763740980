#include "connections/local_instance_registry.h"

#include <arpa/inet.h>

#include <utility>

#include "connections/device_id.h"
#include "connections/local_instance_registry_state.h"
#include "connections/local_instance_txt.h"
#include "runtime/log.h"

namespace tovo {
namespace {

std::vector<uint8_t> Bytes(const std::string& bytes) {
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

void OnRegisterReply(DNSServiceRef /*sd_ref*/, DNSServiceFlags /*flags*/, DNSServiceErrorType error,
                     const char* name, const char* /*regtype*/, const char* /*domain*/,
                     void* context) {
  auto* data = static_cast<RegisterData*>(context);
  LiveRegistryState state(data->state);
  // Only the first reply of the registration in force counts: a rename after
  // a conflict, or a late reply of a registration since replaced, is dropped.
  if (!state || state->register_data.get() != data || !data->pending) return;
  data->pending = false;
  StartAdvertisingResult result;
  if (error == kDNSServiceErr_NoError) {
    Log(LogLevel::INFO, "DNSServiceRegister callback success");
    result.status = StartAdvertisingResult::kRegistered;
    result.local_endpoint_name = name != nullptr ? name : "";
    result.local_endpoint_id = state->local_endpoint_id;
    state->message_service->AddServerListener(state->local_endpoint_id, state->registry);
  } else {
    Log(LogLevel::INFO, "DNSServiceRegister callback error: %d", error);
    result.status = StartAdvertisingResult::kFailed;
    state->message_service->ReleaseEndpointName(state->registered_name);
    state->registered_name.clear();
  }
  state->listener->OnRegisterResult(result);
}

}  // namespace

LiveRegistryState::LiveRegistryState(const std::weak_ptr<LocalInstanceRegistry::State>& weak)
    : state_(weak.lock()) {
  if (!state_) return;
  lock_ = std::unique_lock<std::recursive_mutex>(state_->mutex);
  if (!state_->alive) {
    lock_.unlock();
    state_.reset();
  }
}

void ReleaseWithContext(IMdnsService* mdns, const std::shared_ptr<DNSServiceRef>& cell,
                        std::shared_ptr<void> context) {
  mdns->DeallocateRefWithCallback(*cell, [context]() mutable { context.reset(); });
}

void ReleaseResolveEntries(IMdnsService* mdns, const std::multimap<std::string, ResolveEntry>& entries) {
  for (const auto& entry : entries) ReleaseWithContext(mdns, entry.second.cell, entry.second.context);
}

LocalInstanceRegistry::LocalInstanceRegistry(IInstanceListener* listener,
                                             std::shared_ptr<IMdnsService> mdns,
                                             std::shared_ptr<IMessageService> message_service,
                                             const std::string& device_id,
                                             const std::string& default_service_id,
                                             const std::string& local_endpoint_id)
    : local_device_id_(device_id),
      default_service_id_(default_service_id),
      local_endpoint_id_(local_endpoint_id),
      listener_(listener),
      mdns_(std::move(mdns)),
      message_service_(std::move(message_service)),
      state_(std::make_shared<State>()) {
  state_->listener = listener_;
  state_->mdns = mdns_.get();
  state_->message_service = message_service_.get();
  state_->registry = this;
  state_->local_device_id = local_device_id_;
  state_->local_endpoint_id = local_endpoint_id_;
}

LocalInstanceRegistry::~LocalInstanceRegistry() {
  // Waits for a reply under way; later ones find the state dead.
  std::lock_guard<std::recursive_mutex> lock(state_->mutex);
  state_->alive = false;
}

bool LocalInstanceRegistry::RegisterLocalInstance(const std::string& name,
                                                  const std::string& service_id,
                                                  const std::vector<AppIdentifier>& app_identifiers,
                                                  int64_t app_collection) {
  Unregister();
  auto cell = std::make_shared<DNSServiceRef>(nullptr);
  const int port = message_service_->GetPort();
  const std::string& effective_service_id = service_id.empty() ? default_service_id_ : service_id;
  const std::vector<uint8_t> txt =
      BuildInstanceTxt(local_endpoint_id_, effective_service_id, app_collection, app_identifiers);
  const std::string reserved = message_service_->ReserveEndpointName(name);
  Log(LogLevel::INFO, "Registering %s with service type %s and service ID %s", reserved.c_str(),
      kLocalInstanceServiceType, effective_service_id.c_str());
  auto data = std::make_shared<RegisterData>();
  data->state = state_;
  {
    std::lock_guard<std::recursive_mutex> lock(state_->mutex);
    state_->registered_name = name;
    state_->register_data = data;
  }
  const DNSServiceErrorType error = mdns_->Register(
      cell.get(), kDNSServiceFlagsForceMulticast, kDNSServiceInterfaceIndexAny, reserved.c_str(),
      kLocalInstanceServiceType, kLocalInstanceDomain, nullptr,
      htons(static_cast<uint16_t>(port)), static_cast<uint16_t>(txt.size()),
      txt.empty() ? nullptr : txt.data(), &OnRegisterReply, data.get());
  if (error == kDNSServiceErr_NoError) {
    Log(LogLevel::INFO, "DNSServiceRegister immediate call succeeded");
    std::lock_guard<std::recursive_mutex> lock(state_->mutex);
    state_->register_ref = cell;
    return true;
  }
  Log(LogLevel::INFO, "DNSServiceRegister immediate error: %d", error);
  {
    std::lock_guard<std::recursive_mutex> lock(state_->mutex);
    state_->registered_name.clear();
    state_->register_data.reset();
  }
  StartAdvertisingResult failed;
  failed.status = StartAdvertisingResult::kFailed;
  listener_->OnRegisterResult(failed);
  message_service_->ReleaseEndpointName(name);
  return false;
}

bool LocalInstanceRegistry::Unregister() {
  std::shared_ptr<DNSServiceRef> ref;
  std::shared_ptr<RegisterData> data;
  std::string name;
  {
    std::lock_guard<std::recursive_mutex> lock(state_->mutex);
    if (!state_->register_ref) return false;
    ref = std::move(state_->register_ref);
    data = std::move(state_->register_data);
    name = std::move(state_->registered_name);
    state_->register_ref.reset();
    state_->register_data.reset();
    state_->registered_name.clear();
  }
  Log(LogLevel::INFO, "Unregistering %s", default_service_id_.c_str());
  message_service_->ReleaseEndpointName(name);
  ReleaseWithContext(mdns_.get(), ref, std::move(data));
  return true;
}

void LocalInstanceRegistry::Stop() {
  Log(LogLevel::INFO, "Stopping...");
  std::multimap<std::string, ResolveEntry> resolves;
  std::map<std::string, std::shared_ptr<DNSServiceRef>> browses;
  std::map<std::string, std::shared_ptr<BrowseData>> browse_data;
  std::shared_ptr<DNSServiceRef> register_ref;
  std::shared_ptr<RegisterData> register_data;
  std::string registered_name;
  {
    std::lock_guard<std::recursive_mutex> lock(state_->mutex);
    resolves.swap(state_->resolve_refs);
    browses.swap(state_->browse_refs);
    browse_data.swap(state_->browse_data);
    register_ref.swap(state_->register_ref);
    register_data.swap(state_->register_data);
    if (register_ref) registered_name.swap(state_->registered_name);
    state_->instances.clear();
  }
  // Only after the registration is taken out: a reply holds the mutex for its
  // whole run, so none can file this registry as the listener again later.
  // Requests are refused first, so no connection of the endpoint is filed
  // while the others are being closed.
  message_service_->RemoveServerListener(local_endpoint_id_);
  message_service_->DisconnectAll(local_endpoint_id_);
  // The advertised name goes with the advertisement, so a restarted manager
  // can advertise under it again.
  if (register_ref) message_service_->ReleaseEndpointName(registered_name);
  ReleaseResolveEntries(mdns_.get(), resolves);
  if (register_ref) ReleaseWithContext(mdns_.get(), register_ref, std::move(register_data));
  for (const auto& browse : browses) {
    auto data = browse_data.find(browse.first);
    ReleaseWithContext(mdns_.get(), browse.second,
                       data != browse_data.end() ? data->second : nullptr);
  }
}

bool LocalInstanceRegistry::SendConnectionRequest(const std::string& name,
                                                  const std::string& remote_endpoint_id,
                                                  const std::vector<uint8_t>& payload) {
  return message_service_->SendConnectionRequest(local_endpoint_id_, name, remote_endpoint_id,
                                                 payload, this);
}

bool LocalInstanceRegistry::AcceptConnection(const std::string& remote_endpoint_id,
                                             const std::vector<uint8_t>& payload) {
  return message_service_->AcceptConnection(local_endpoint_id_, remote_endpoint_id, payload, this);
}

bool LocalInstanceRegistry::RejectConnection(const std::string& remote_endpoint_id) {
  return message_service_->RejectConnection(local_endpoint_id_, remote_endpoint_id);
}

bool LocalInstanceRegistry::SendReliableMessage(const std::string& remote_endpoint_id,
                                                const std::vector<uint8_t>& payload) {
  return message_service_->SendReliableMessage(local_endpoint_id_, remote_endpoint_id, payload);
}

void LocalInstanceRegistry::SendUnreliableMessage(const std::vector<std::string>& remote_endpoint_ids,
                                                  const std::vector<uint8_t>& payload) {
  message_service_->SendUnreliableMessage(local_endpoint_id_, remote_endpoint_ids, payload);
}

bool LocalInstanceRegistry::Disconnect(const std::string& remote_endpoint_id, bool notify) {
  return message_service_->Disconnect(local_endpoint_id_, remote_endpoint_id, notify);
}

void LocalInstanceRegistry::OnConnectionRequest(const proto::LocalConnectionRequest& request) {
  ConnectionRequest incoming;
  incoming.remote_endpoint_id = request.requester_endpoint_id();
  incoming.remote_device_id = ParseDeviceId(incoming.remote_endpoint_id);
  incoming.remote_endpoint_name = request.name();
  incoming.payload = Bytes(request.payload());
  listener_->OnConnectionRequest(incoming);
}

void LocalInstanceRegistry::OnConnectionAccepted(const std::string& /*local_endpoint_id*/,
                                                 const std::string& remote_endpoint_id,
                                                 const proto::AcceptConnectionRequest& request) {
  ConnectionResponse response;
  response.remote_endpoint_id = remote_endpoint_id;
  response.status = ConnectionResponse::kAccepted;
  response.payload = Bytes(request.payload());
  listener_->OnConnectionResponse(response);
}

void LocalInstanceRegistry::OnConnectionRejected(const std::string& local_endpoint_id,
                                                 const std::string& remote_endpoint_id) {
  ConnectionResponse response;
  response.remote_endpoint_id = remote_endpoint_id;
  response.status = ConnectionResponse::kRejected;
  listener_->OnConnectionResponse(response);
  message_service_->Disconnect(local_endpoint_id, remote_endpoint_id, false);
}

void LocalInstanceRegistry::OnReliableMessage(const std::string& /*local_endpoint_id*/,
                                              const std::string& remote_endpoint_id,
                                              const proto::ReliableMessageRequest& message) {
  listener_->OnMessage(remote_endpoint_id, Bytes(message.payload()), true);
}

void LocalInstanceRegistry::OnReliableDelivery(const std::string& /*local_endpoint_id*/,
                                               const std::string& remote_endpoint_id,
                                               const proto::ReliableMessageRequest& message,
                                               IMessageService::DeliveryToken token) {
  listener_->OnReliableDelivery(remote_endpoint_id, Bytes(message.payload()), std::move(token));
}

void LocalInstanceRegistry::OnUnreliableMessage(const std::string& /*local_endpoint_id*/,
                                                const std::string& remote_endpoint_id,
                                                const proto::UnreliableMessageRequest& message) {
  listener_->OnMessage(remote_endpoint_id, Bytes(message.payload()), false);
}

void LocalInstanceRegistry::OnDisconnect(const std::string& /*local_endpoint_id*/,
                                         const std::string& remote_endpoint_id) {
  listener_->OnDisconnect(remote_endpoint_id);
}

}  // namespace tovo
