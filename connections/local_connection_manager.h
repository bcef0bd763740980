#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connections/local_connection_types.h"
#include "runtime/export.h"

namespace tovo {

class IMdnsService;
class IMessageService;
class LocalConnectionStateMachine;

// The local-connection API for one client (a signed 64-bit client id) on one
// device: advertise a service instance, discover others, ask peers for
// connections and answer theirs, and exchange messages with connected peers.
//
// Owned by its creator; owns its state machine and shares the DNS-SD and
// message services it was given (or, for the constructors without them,
// created: those it stops when it is destroyed). Every operation may be called
// from any thread and only posts work, but for SendReliableMessage, which may
// wait (below), and Stop; results arrive through the callbacks and listeners,
// called on the manager's own worker thread with the client id first, never
// with a lock of the manager held. Listeners are not owned and must outlive
// their use (see local_connection_types.h).
//
// Stop returns once the clean-up has run: it waits for the manager's worker,
// or, called on that worker (from one of the manager's callbacks), carries
// out there at once the operations posted before it and then the clean-up.
// Messages from peers not yet delivered when Stop is called are dropped (one
// log line gives their number); no listener is called for them. After Stop, StartAdvertising, StartDiscovery and
// SendConnectionRequest restart the manager on the same ids and services
// (from a callback too, right after Stop); the other operations do nothing.
class ORLITH_EXPORT LocalConnectionManager {
 public:
  // Uses the given services, which the process's managers share.
  LocalConnectionManager(int64_t client_id, const std::string& device_id,
                         const std::string& default_service_id, std::shared_ptr<IMdnsService> mdns,
                         std::shared_ptr<IMessageService> message_service);
  // Creates services of its own; one such manager per process (the peer port
  // and the mDNS core are process-wide).
  LocalConnectionManager(int64_t client_id, const std::string& device_id,
                         const std::string& default_service_id);
  // As above, with a newly generated device id.
  LocalConnectionManager(int64_t client_id, const std::string& default_service_id);
  // Stops the manager first when it is still active.
  ~LocalConnectionManager();
  LocalConnectionManager(const LocalConnectionManager&) = delete;
  LocalConnectionManager& operator=(const LocalConnectionManager&) = delete;

  // An empty service id advertises the default one; at most five identifiers
  // are published. `result_callback` must be set; an empty
  // `connection_request_callback` only logs incoming requests.
  void StartAdvertising(const std::string& name, const std::string& service_id,
                        const std::vector<AppIdentifier>& app_identifiers, int64_t app_collection,
                        StartAdvertisingCallback result_callback,
                        ConnectionRequestCallback connection_request_callback);
  void StopAdvertising();
  // A null listener discovers without reports; an empty service id finds the
  // instances of every application that publishes identifiers.
  void StartDiscovery(const std::string& service_id, IEndpointDiscoveryListener* listener);
  void StopDiscovery(const std::string& service_id);

  void SendConnectionRequest(const std::string& name, const std::string& remote_endpoint_id,
                             const std::vector<uint8_t>& payload,
                             ConnectionResponseCallback response_callback, IMessageListener* listener);
  void AcceptConnectionRequest(const std::string& remote_endpoint_id,
                               const std::vector<uint8_t>& payload, IMessageListener* listener);
  void RejectConnectionRequest(const std::string& remote_endpoint_id);
  // Sends to a peer that is not connected (not asked for or accepted, or
  // whose connection has ended) are dropped here, with one warning per peer
  // and episode; a message over the largest size (8 MiB reliable, 2025 bytes
  // unreliable) is refused with a warning, and the connection stays.
  //
  // A reliable send blocks its caller, as a blocking socket write does, while
  // 8 MiB of messages from the application's threads wait for the
  // connection: until there is room, until the connection ends (the message
  // is then dropped; the liveness rules judge a slow peer), or until this
  // manager's worker, with messages for it queued, has been held in one call
  // for 10 s, which fails it (OnDisconnected follows). Any thread may wait so, but the
  // manager's own worker: from a callback or listener a send fails the
  // connection at once once the worker's own 16 MiB wait for it. A caller
  // must not hold a lock that this manager's callbacks need while it sends. Unreliable sends never wait: past their bound (16 MiB queued) they
  // are dropped and counted in the log.
  void SendReliableMessage(const std::string& remote_endpoint_id, const std::vector<uint8_t>& payload);
  void SendUnreliableMessage(const std::vector<std::string>& remote_endpoint_ids,
                             const std::vector<uint8_t>& payload);
  void SendUnreliableMessage(const std::string& remote_endpoint_id, const std::vector<uint8_t>& payload);
  void Disconnect(const std::string& remote_endpoint_id);

  // Withdraws the advertisement and the discoveries and closes every
  // connection (peers are told). Returns at once when already stopped.
  // Callers do not overlap Stop with a restart from another thread.
  void Stop();

  const std::string& GetLocalDeviceId() const { return local_device_id_; }
  // The device id, ":", the client id; the same across stops and restarts.
  const std::string& GetLocalEndpointId() const { return local_endpoint_id_; }

  static std::string GenerateDeviceId();

 private:
  LocalConnectionManager(int64_t client_id, const std::string& device_id,
                         const std::string& default_service_id, std::shared_ptr<IMdnsService> mdns,
                         std::shared_ptr<IMessageService> message_service, bool owns_services);
  // The current machine, after a restart when `restart` is set and the
  // manager was stopped.
  std::shared_ptr<LocalConnectionStateMachine> CurrentStateMachine(bool restart);
  void EnsureStateMachineActive();
  // Started once `predecessor` (may be null) has withdrawn.
  std::shared_ptr<LocalConnectionStateMachine> NewStateMachine(
      const std::shared_ptr<LocalConnectionStateMachine>& predecessor) const;

  // Guards active_ and state_machine_; never held while waiting or while
  // the application is called.
  std::mutex mutex_;
  bool active_;
  const int64_t client_id_;
  const std::string default_service_id_;
  const std::string local_device_id_;
  const std::string local_endpoint_id_;
  std::shared_ptr<LocalConnectionStateMachine> state_machine_;
  const std::shared_ptr<IMdnsService> mdns_service_;
  const std::shared_ptr<IMessageService> message_service_;
  const bool owns_services_;
};

}  // namespace tovo
