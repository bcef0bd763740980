#include "connections/local_instance_registry.h"

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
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

// How long a registration waits for the engine to let go of an earlier
// registration of the same name; a loop pass of the engine takes well under
// this, and an engine that has stopped lets go of nothing.
constexpr std::chrono::milliseconds kWithdrawalWait{2000};

// Registrations queued for release that the engine has not carried out yet,
// by engine and instance name. Until then the engine still holds the old
// record and renames a new registration of the name ("X #2") although
// nothing else holds it. Process-wide, as the engine is shared by every
// manager. Its mutex is a leaf: nothing is called while it is held.
class WithdrawnNames {
 public:
  void Add(const IMdnsService* mdns, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++pending_[{mdns, name}];
  }
  // Runs on the engine's thread just before the release, with the engine's
  // core lock held across both, so a registration that waited for this
  // reaches the engine only after the old record has gone.
  void Remove(const IMdnsService* mdns, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = pending_.find({mdns, name});
    if (found != pending_.end() && --found->second <= 0) pending_.erase(found);
    cv_.notify_all();
  }
  // False when the bound passed first; the name is then forgotten, as its
  // release will not be carried out.
  bool WaitUntilGone(const IMdnsService* mdns, const std::string& name) {
    std::unique_lock<std::mutex> lock(mutex_);
    const Key key{mdns, name};
    if (cv_.wait_for(lock, kWithdrawalWait, [&] { return pending_.count(key) == 0; })) return true;
    pending_.erase(key);
    return false;
  }

 private:
  using Key = std::pair<const IMdnsService*, std::string>;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<Key, int> pending_;
};

// Never destroyed: a release may be carried out while the process exits.
WithdrawnNames& Withdrawn() {
  static WithdrawnNames* names = new WithdrawnNames;
  return *names;
}

// Queues the registration's release; the engine's let-go is noted for a
// later registration of the same name.
void ReleaseRegistration(IMdnsService* mdns, const std::shared_ptr<DNSServiceRef>& cell,
                         std::shared_ptr<RegisterData> data) {
  const std::string name = data->instance_name;
  Withdrawn().Add(mdns, name);
  mdns->DeallocateRefWithCallback(*cell, [mdns, name, data]() mutable {
    Withdrawn().Remove(mdns, name);
    data.reset();
  });
}

void OnRegisterReply(DNSServiceRef /*sd_ref*/, DNSServiceFlags /*flags*/, DNSServiceErrorType error,
                     const char* name, const char* /*regtype*/, const char* /*domain*/,
                     void* context) {
  auto* data = static_cast<RegisterData*>(context);
  LiveRegistryState state(data->state);
  if (!state || !data->pending) return;
  // Only the first reply counts, and only that of the registration in force
  // or of one withdrawn by Unregister with none made since: a rename after a
  // conflict, a late reply of a registration since replaced, or one that
  // comes during Stop, is dropped. A withdrawn registration's reply still
  // files the listener (requests from peers that know the address are still
  // taken) and is reported, for the owner to drop.
  const bool in_force = state->register_data.get() == data;
  if (!in_force && state->withdrawn_data.get() != data) return;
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
    // A withdrawn registration's name went with Unregister.
    if (in_force) {
      state->message_service->ReleaseEndpointName(state->registered_name);
      state->registered_name.clear();
    }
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
  if (stopped_) return false;
  Unregister();
  auto cell = std::make_shared<DNSServiceRef>(nullptr);
  const int port = message_service_->GetPort();
  const std::string& effective_service_id = service_id.empty() ? default_service_id_ : service_id;
  const std::vector<uint8_t> txt =
      BuildInstanceTxt(local_endpoint_id_, effective_service_id, app_collection, app_identifiers);
  const std::string reserved = message_service_->ReserveEndpointName(name);
  Log(LogLevel::INFO, "Registering %s with service type %s and service ID %s", reserved.c_str(),
      kLocalInstanceServiceType, effective_service_id.c_str());
  if (!Withdrawn().WaitUntilGone(mdns_.get(), reserved)) {
    Log(LogLevel::WARNING, "Earlier registration of %s not withdrawn yet; registering anyway",
        reserved.c_str());
  }
  auto data = std::make_shared<RegisterData>();
  data->state = state_;
  data->instance_name = reserved;
  {
    std::lock_guard<std::recursive_mutex> lock(state_->mutex);
    state_->registered_name = name;
    state_->register_data = data;
    state_->withdrawn_data.reset();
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
    state_->withdrawn_data = data;
  }
  Log(LogLevel::INFO, "Unregistering %s", default_service_id_.c_str());
  message_service_->ReleaseEndpointName(name);
  ReleaseRegistration(mdns_.get(), ref, std::move(data));
  return true;
}

void LocalInstanceRegistry::Stop() {
  Log(LogLevel::INFO, "Stopping...");
  stopped_ = true;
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
    state_->withdrawn_data.reset();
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
  if (register_ref) ReleaseRegistration(mdns_.get(), register_ref, std::move(register_data));
  for (const auto& browse : browses) {
    auto data = browse_data.find(browse.first);
    ReleaseWithContext(mdns_.get(), browse.second,
                       data != browse_data.end() ? data->second : nullptr);
  }
}

bool LocalInstanceRegistry::SendConnectionRequest(const std::string& name,
                                                  const std::string& remote_endpoint_id,
                                                  const std::vector<uint8_t>& payload) {
  if (stopped_) return false;
  return message_service_->SendConnectionRequest(local_endpoint_id_, name, remote_endpoint_id,
                                                 payload, this);
}

bool LocalInstanceRegistry::AcceptConnection(const std::string& remote_endpoint_id,
                                             const std::vector<uint8_t>& payload) {
  if (stopped_) return false;
  return message_service_->AcceptConnection(local_endpoint_id_, remote_endpoint_id, payload, this);
}

bool LocalInstanceRegistry::RejectConnection(const std::string& remote_endpoint_id) {
  if (stopped_) return false;
  return message_service_->RejectConnection(local_endpoint_id_, remote_endpoint_id);
}

bool LocalInstanceRegistry::SendReliableMessage(const std::string& remote_endpoint_id,
                                                const std::vector<uint8_t>& payload,
                                                std::shared_ptr<const void> written) {
  if (stopped_) return false;
  if (!written) return message_service_->SendReliableMessage(local_endpoint_id_, remote_endpoint_id, payload);
  return message_service_->SendCountedReliableMessage(local_endpoint_id_, remote_endpoint_id, payload,
                                                      std::move(written));
}

void LocalInstanceRegistry::FailConnection(const std::string& remote_endpoint_id, const std::string& reason) {
  message_service_->FailConnection(local_endpoint_id_, remote_endpoint_id, reason);
}

void LocalInstanceRegistry::PauseReading(const std::string& remote_endpoint_id, std::chrono::milliseconds pause) {
  message_service_->PauseReading(local_endpoint_id_, remote_endpoint_id, pause);
}

void LocalInstanceRegistry::SendUnreliableMessage(const std::vector<std::string>& remote_endpoint_ids,
                                                  const std::vector<uint8_t>& payload) {
  if (stopped_) return;
  message_service_->SendUnreliableMessage(local_endpoint_id_, remote_endpoint_ids, payload);
}

bool LocalInstanceRegistry::Disconnect(const std::string& remote_endpoint_id, bool notify) {
  if (stopped_) return false;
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

// The owner drops the connection when it handles the response: it alone
// adds and removes this endpoint's connections (see PeerLinks).
void LocalInstanceRegistry::OnConnectionRejected(const std::string& /*local_endpoint_id*/,
                                                 const std::string& remote_endpoint_id) {
  ConnectionResponse response;
  response.remote_endpoint_id = remote_endpoint_id;
  response.status = ConnectionResponse::kRejected;
  listener_->OnConnectionResponse(response);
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
