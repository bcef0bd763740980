#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connections/mdns/i_mdns_service.h"
#include "connections/peer/i_message_service.h"
#include "connections/local_instance_registry.h"
#include "connections/peer_links.h"
#include "runtime/state.h"
#include "runtime/state_machine.h"

namespace tovo {

// The most bytes of unreliable messages from peers that wait on one manager
// for the application (its worker is held by a slow listener); more are
// dropped, as datagrams may be, and counted in at most a line a second.
constexpr size_t kMaxQueuedIncomingUnreliableBytes = 4 * 1024 * 1024;

// The state machine of one manager: every operation of the manager and every
// event of its registry becomes a message handled, one at a time, on the
// machine's worker, where the application's callbacks and listeners are
// called. Owned (shared) by its manager and by the messages queued on it;
// owns its registry and its one state. The listener operations may be called
// from any thread; they only post.
class LocalConnectionStateMachine : public StateMachine,
                                    public LocalInstanceRegistry::IInstanceListener {
 public:
  // The base of this machine's states; handles nothing itself.
  class LocalConnectionState : public State {
   public:
    LocalConnectionState(StateMachine* owner, std::string name);
    int32_t processMessage(std::shared_ptr<Message> message) override;
  };
  class ActiveState;

  // Create with std::make_shared, then call start.
  LocalConnectionStateMachine(int64_t client_id, const std::string& device_id,
                              const std::string& default_service_id,
                              std::shared_ptr<IMdnsService> mdns,
                              std::shared_ptr<IMessageService> message_service);
  ~LocalConnectionStateMachine() override;

  const std::string& GetLocalDeviceId() const;
  const std::string& GetLocalEndpointId() const;
  // True on the machine's worker, where waiting for the machine would wait forever.
  bool IsWorkerThread() const;

  // The application's operations on connections, from any thread. Those
  // that make, accept or end a connection post their message with the
  // connection's link; sends for a peer without an open link are dropped
  // here, with one log line per peer and episode.
  void PostConnectionRequest(const std::string& name, const std::string& remote_endpoint_id,
                             const std::vector<uint8_t>& payload, ConnectionResponseCallback response_callback,
                             IMessageListener* listener);
  void PostAccept(const std::string& remote_endpoint_id, const std::vector<uint8_t>& payload,
                  IMessageListener* listener);
  void PostDisconnect(const std::string& remote_endpoint_id);
  // A reliable message waits, on any thread but the worker, while the
  // application's threads have the most they may waiting for its link
  // (kMaxUnsentBytes), as long as the connection lives; a wait in which the
  // worker, with messages of the link queued, was held in one call for
  // kSendStallTimeout fails the connection. On the worker a send past kMaxWorkerUnsentBytes
  // of its own fails the connection instead.
  void SendReliable(const std::string& remote_endpoint_id, const std::vector<uint8_t>& payload);
  // Never waits: past kMaxQueuedUnreliableBytes a message is dropped, and
  // each run of drops is counted in one log line.
  void SendUnreliable(const std::vector<std::string>& remote_endpoint_ids, const std::vector<uint8_t>& payload);

  // Stopping. The manager closes the links and calls DropDeliveries (any
  // thread) before it posts the clean-up: waiting sends give up, and
  // messages from peers still queued are then dropped unread, so the
  // clean-up does not wait behind them, and it logs how many there were.
  // CleanUpNow must be called on the worker (a Stop from one of the
  // manager's own callbacks): it first carries out the application's
  // operations posted before (its events are dropped), then the clean-up,
  // so the old machine has withdrawn everything before the callback can
  // start a new one.
  void CloseLinks();
  void DropDeliveries();
  void CleanUpNow();

  // A manager's machines share its local endpoint id, so a machine built to
  // restart the manager (maybe from a callback of the old one, or one its
  // clean-up runs) must not touch the services before the old one has
  // withdrawn: else the old clean-up would remove the new server listener,
  // connections and name. Set once the clean-up withdrew everything (or the
  // machine went without one); any thread. Its mutex is a leaf. Only a new
  // machine's worker waits on it, before its first message; the old
  // machine never waits for the new one (a Stop of the new one from the old
  // worker does not wait), so the wait always ends.
  class Withdrawal {
   public:
    void Done();
    // Waits until Done.
    void Wait();
    // True while not Done and `thread` is the worker of its machine: waiting
    // for a machine behind it would wait for that very thread.
    bool HeldBy(std::thread::id thread) const;

   private:
    friend class LocalConnectionStateMachine;
    mutable std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread::id worker_;
  };
  // Call before start: the worker handles nothing before `predecessor` is
  // Done (may be null).
  void StartAfter(std::shared_ptr<Withdrawal> predecessor);
  const std::shared_ptr<Withdrawal>& withdrawal() const { return withdrawal_; }
  // True when a Stop on this thread must not wait for this machine's
  // clean-up: this is its worker, or that of a predecessor it waits for.
  bool StopMayNotWait() const;

  void OnRegisterResult(const StartAdvertisingResult& result) override;
  void OnConnectionRequest(const ConnectionRequest& request) override;
  void OnBrowseAdd(const MdnsAddBrowseReply& reply) override;
  void OnResolved(const MdnsResolveReply& reply) override;
  void OnInstanceFound(const std::string& service_id, const EndpointDetails& details,
                       const std::vector<AppIdentifier>& app_identifiers) override;
  void OnInstanceRemoved(const std::string& service_id, const std::string& endpoint_id) override;
  void OnDiscoveryError(const std::string& service_id) override;
  void OnConnectionResponse(const ConnectionResponse& response) override;
  void OnMessage(const std::string& remote_endpoint_id, const std::vector<uint8_t>& payload,
                 bool reliable) override;
  void OnReliableDelivery(const std::string& remote_endpoint_id, const std::vector<uint8_t>& payload,
                          std::shared_ptr<const void> token) override;
  void OnDisconnect(const std::string& remote_endpoint_id) override;

 private:
  friend class ActiveState;

  // Counts the unreliable messages queued on the machine, one way; shared
  // with their tokens.
  struct UnreliableBacklog {
    UnreliableBacklog(size_t bound, const char* from, const char* wait)
        : bound(bound), from(from), wait(wait) {}
    const size_t bound;
    const char* const from;  // for the log line: whose messages, what they waited for
    const char* const wait;
    std::atomic<size_t> bytes{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<bool> dropping{false};
    std::atomic<int64_t> reported_ms{0};
  };
  // Counts `bytes` in and sets `token`, or, past the bound, counts a drop;
  // false then.
  static bool AdmitUnreliable(const std::shared_ptr<UnreliableBacklog>& backlog, size_t bytes,
                              std::shared_ptr<const void>* token);
  // Logs the count of the messages dropped since the last line, at most
  // once a second, or `now`.
  static void ReportDrops(UnreliableBacklog& backlog, bool now);

  std::unique_ptr<LocalInstanceRegistry> registry_;
  // Stored by the worker as it begins each message; the links read it.
  const std::shared_ptr<WorkerPulse> worker_pulse_;
  PeerLinks links_;
  const std::shared_ptr<UnreliableBacklog> unreliable_;
  // Those from peers waiting for the application (kMaxQueuedIncomingUnreliableBytes).
  const std::shared_ptr<UnreliableBacklog> incoming_unreliable_;
  void PostDelivery(std::shared_ptr<ReceiveMessageData> message);
  // Closes `link` and, when this call closed it, fails its connection.
  void FailLink(const std::string& remote_endpoint_id, const std::shared_ptr<PeerLink>& link,
                const std::string& reason);
  // The current link of a peer that sends may go to, or null after the log line.
  std::shared_ptr<PeerLink> SendableLink(const std::string& remote_endpoint_id);
  // Logs, once per link, that sends to its ended connection are dropped.
  void ReportEnded(const std::string& remote_endpoint_id, PeerLink& link);
  // Logs the counts of the unreliable messages dropped since the last line,
  // either way (at most once a second), or `now`.
  void ReportUnreliableDrops(bool now);

  const std::shared_ptr<Withdrawal> withdrawal_ = std::make_shared<Withdrawal>();
  std::shared_ptr<Withdrawal> predecessor_;  // set before start
  std::shared_ptr<ActiveState> active_state_;
  const int64_t client_id_;
  std::atomic<std::thread::id> worker_thread_{};
  // Messages from peers posted and not yet handled; set when they are to be
  // dropped; how many were dropped so far (the worker alone).
  std::atomic<int64_t> queued_deliveries_{0};
  std::atomic<bool> dropping_deliveries_{false};
  int64_t dropped_deliveries_ = 0;
  // Discoveries stopped so far (counted on the worker once the registry's
  // browse has ended): found and lost reports carry the count at their post,
  // so one posted by a discovery that has stopped since is known for what it
  // is, even when a new discovery of the same app runs by the time it is
  // handled.
  std::atomic<uint64_t> discovery_stops_{0};
};

}  // namespace tovo
