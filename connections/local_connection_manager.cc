#include "connections/local_connection_manager.h"

#include <utility>

#include "connections/device_id.h"
#include "connections/mdns/embedded_mdns.h"
#include "connections/local_connection_messages.h"
#include "connections/local_connection_state_machine.h"
#include "connections/peer/message_service.h"
#include "messaging/simple_future.h"
#include "runtime/log.h"

namespace tovo {
namespace {

// Ends the wait of Stop: with true once the clean-up has run, or with false
// when the clean-up message is dropped unhandled, so Stop never waits forever.
class CleanupSignal {
 public:
  explicit CleanupSignal(vantor::SimpleFuture<bool> done) : done_(std::move(done)) {}
  ~CleanupSignal() {
    if (!done_.IsReady()) done_.Set(false);
  }
  void Done() { done_.Set(true); }

 private:
  vantor::SimpleFuture<bool> done_;
};

}  // namespace

LocalConnectionManager::LocalConnectionManager(int64_t client_id, const std::string& device_id,
                                               const std::string& default_service_id,
                                               std::shared_ptr<IMdnsService> mdns,
                                               std::shared_ptr<IMessageService> message_service,
                                               bool owns_services)
    : active_(true),
      client_id_(client_id),
      default_service_id_(default_service_id),
      local_device_id_(device_id),
      local_endpoint_id_(MakeEndpointId(device_id, client_id)),
      mdns_service_(std::move(mdns)),
      message_service_(std::move(message_service)),
      owns_services_(owns_services) {
  state_machine_ = NewStateMachine(nullptr);
}

LocalConnectionManager::LocalConnectionManager(int64_t client_id, const std::string& device_id,
                                               const std::string& default_service_id,
                                               std::shared_ptr<IMdnsService> mdns,
                                               std::shared_ptr<IMessageService> message_service)
    : LocalConnectionManager(client_id, device_id, default_service_id, std::move(mdns),
                             std::move(message_service), false) {}

LocalConnectionManager::LocalConnectionManager(int64_t client_id, const std::string& device_id,
                                               const std::string& default_service_id)
    : LocalConnectionManager(client_id, device_id, default_service_id,
                             std::make_shared<EmbeddedMdns>(),
                             std::make_shared<MessageService>(device_id), true) {}

LocalConnectionManager::LocalConnectionManager(int64_t client_id, const std::string& default_service_id)
    : LocalConnectionManager(client_id, tovo::GenerateDeviceId(), default_service_id) {}

LocalConnectionManager::~LocalConnectionManager() {
  // A machine is let go only once its registry has withdrawn from both
  // services (or, on the worker, with the clean-up queued, which holds it).
  Stop();
  if (owns_services_) {
    message_service_->Stop();
    mdns_service_->Shutdown();
  }
}

std::string LocalConnectionManager::GenerateDeviceId() { return tovo::GenerateDeviceId(); }

std::shared_ptr<LocalConnectionStateMachine> LocalConnectionManager::NewStateMachine(
    const std::shared_ptr<LocalConnectionStateMachine>& predecessor) const {
  auto machine = std::make_shared<LocalConnectionStateMachine>(
      client_id_, local_device_id_, default_service_id_, mdns_service_, message_service_);
  if (predecessor) machine->StartAfter(predecessor->withdrawal());
  machine->start();
  return machine;
}

void LocalConnectionManager::EnsureStateMachineActive() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (active_) return;
  active_ = true;
  // A restart may come before the old machine's clean-up has run (from a
  // callback of it, or one that its clean-up runs): the new one waits for it.
  state_machine_ = NewStateMachine(state_machine_);
}

std::shared_ptr<LocalConnectionStateMachine> LocalConnectionManager::CurrentStateMachine(bool restart) {
  if (restart) EnsureStateMachineActive();
  std::lock_guard<std::mutex> lock(mutex_);
  return state_machine_;
}

void LocalConnectionManager::StartAdvertising(const std::string& name, const std::string& service_id,
                                              const std::vector<AppIdentifier>& app_identifiers,
                                              int64_t app_collection,
                                              StartAdvertisingCallback result_callback,
                                              ConnectionRequestCallback connection_request_callback) {
  CurrentStateMachine(true)->SendMessage(std::make_shared<RegisterLocalInstanceData>(
      name, service_id, app_identifiers, app_collection, std::move(result_callback),
      std::move(connection_request_callback)));
}

void LocalConnectionManager::StopAdvertising() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (active_) state_machine_->SendMessage(std::make_shared<UnregisterLocalInstanceData>());
}

void LocalConnectionManager::StartDiscovery(const std::string& service_id,
                                            IEndpointDiscoveryListener* listener) {
  CurrentStateMachine(true)->SendMessage(
      std::make_shared<FindLocalInstancesData>(service_id, 0, listener));
}

void LocalConnectionManager::StopDiscovery(const std::string& service_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (active_) state_machine_->SendMessage(std::make_shared<StopFindingLocalInstancesData>(service_id));
}

void LocalConnectionManager::SendConnectionRequest(const std::string& name,
                                                   const std::string& remote_endpoint_id,
                                                   const std::vector<uint8_t>& payload,
                                                   ConnectionResponseCallback response_callback,
                                                   IMessageListener* listener) {
  CurrentStateMachine(true)->PostConnectionRequest(name, remote_endpoint_id, payload, std::move(response_callback),
                                                   listener);
}

void LocalConnectionManager::AcceptConnectionRequest(const std::string& remote_endpoint_id,
                                                     const std::vector<uint8_t>& payload,
                                                     IMessageListener* listener) {
  CurrentStateMachine(false)->PostAccept(remote_endpoint_id, payload, listener);
}

void LocalConnectionManager::RejectConnectionRequest(const std::string& remote_endpoint_id) {
  CurrentStateMachine(false)->SendMessage(std::make_shared<RejectConnectionData>(remote_endpoint_id));
}

void LocalConnectionManager::SendReliableMessage(const std::string& remote_endpoint_id,
                                                 const std::vector<uint8_t>& payload) {
  CurrentStateMachine(false)->SendReliable(remote_endpoint_id, payload);
}

void LocalConnectionManager::SendUnreliableMessage(const std::vector<std::string>& remote_endpoint_ids,
                                                   const std::vector<uint8_t>& payload) {
  CurrentStateMachine(false)->SendUnreliable(remote_endpoint_ids, payload);
}

void LocalConnectionManager::SendUnreliableMessage(const std::string& remote_endpoint_id,
                                                   const std::vector<uint8_t>& payload) {
  SendUnreliableMessage(std::vector<std::string>{remote_endpoint_id}, payload);
}

void LocalConnectionManager::Disconnect(const std::string& remote_endpoint_id) {
  CurrentStateMachine(false)->PostDisconnect(remote_endpoint_id);
}

void LocalConnectionManager::Stop() {
  vantor::SimpleFuture<bool> done;
  std::shared_ptr<LocalConnectionStateMachine> machine;
  bool on_worker = false;
  bool may_not_wait = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!active_) return;
    active_ = false;
    Log(LogLevel::INFO, "Stopping LocalConnectionManager...");
    machine = state_machine_;
    on_worker = machine->IsWorkerThread();
    may_not_wait = machine->StopMayNotWait();
    // Messages from peers still queued are dropped, so the clean-up is not
    // held up behind them; the application's own earlier posts still run
    // first, in order.
    machine->DropDeliveries();
    // Sends waiting for room give up; those already queued still go out.
    machine->CloseLinks();
    if (!on_worker) {
      auto signal = std::make_shared<CleanupSignal>(done);
      machine->SendMessage(std::make_shared<CleanupData>([signal] { signal->Done(); }));
    }
  }
  if (on_worker) {
    // From one of this manager's callbacks: waiting would wait for this very
    // thread, so what was posted before and the clean-up run here and now.
    // Whatever the callback does next (a restart included) comes after.
    machine->CleanUpNow();
  } else if (!may_not_wait) {
    done.Get();
  }
  // Else a machine restarted from a callback of the one before and stopped
  // again from there: its clean-up runs after the old one's, once this
  // callback has returned; waiting here would wait for this very thread.
  Log(LogLevel::INFO, "LocalConnectionManager stopped.");
}

}  // namespace tovo
