#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "connections/local_connection_messages.h"
#include "connections/local_connection_state_machine.h"

namespace tovo {

// The one state of a LocalConnectionStateMachine: keeps the manager's books
// (registration, running discoveries, the peers with their listeners and
// unanswered requests), drives the registry and calls the application. Owned
// by its machine; everything runs on the machine's worker, so nothing is
// locked. Every connection the application was told of, or asked for, ends
// in one call: a response for a request not yet answered, OnDisconnected for
// a connection made or accepted, unless the application ended it itself.
class LocalConnectionStateMachine::ActiveState : public LocalConnectionStateMachine::LocalConnectionState {
 public:
  explicit ActiveState(LocalConnectionStateMachine* owner);

  void enter() override;
  // 0 for every local-connection message, 1 (not handled) for any other.
  int32_t processMessage(std::shared_ptr<Message> message) override;
  // The clean-up of a stopping manager: withdraws everything, quits the
  // machine, calls `on_done` (may be empty) and clears the books. Runs once.
  void CleanUp(const std::function<void()>& on_done);
  // From here on the events of peers and of the DNS-SD engine are dropped
  // unhandled; the application's operations still run.
  void BeginDraining() { draining_ = true; }

 private:
  void Handle(int32_t type, const std::shared_ptr<Message>& message);
  template <typename Data>
  static std::shared_ptr<Data> As(const std::shared_ptr<Message>& message) {
    return std::static_pointer_cast<Data>(message);
  }
  // The discovery of `service_id`, or null after logging "...; ignoring <what>.".
  // The same, for a report posted when the machine had seen `posted_at`
  // discoveries stop: null too when it came from an earlier discovery.
  FindLocalInstancesData* Discovery(const std::string& service_id, uint64_t posted_at, const char* what);
  FindLocalInstancesData* Discovery(const std::string& service_id, const char* what);
  // Counts a message from a peer off the queue; false when it is to be dropped.
  bool TakeDelivery();
  // Whether an event carries the link bound now to its peer's connection;
  // else it is stale, logged with `what`.
  bool IsCurrent(const std::string& remote_endpoint_id, const PeerLinkPtr& link, const char* what) const;
  // The connection with `remote_endpoint_id` (its link `link`) has ended
  // without this side asking: the books forget it, the peer service drops
  // it, and the application hears of it (a request not yet answered as not
  // sent).
  void EndConnection(const std::string& remote_endpoint_id, const PeerLinkPtr& link);

  // For a connection just made or accepted with `link`: a link that closed
  // meanwhile (a send failed it, or the application ended it before the
  // worker got here) must not leave a connection that nothing will end; it
  // is ended here, and reported unless the application ended it.
  void EndIfClosed(const std::string& remote_endpoint_id, const PeerLinkPtr& link);

  struct Peer {
    IMessageListener* listener = nullptr;
    // The request made to it and not answered yet.
    std::shared_ptr<SendConnectionRequestData> pending;
  };

  LocalConnectionStateMachine* const machine_;
  bool cleaned_up_ = false;
  bool draining_ = false;
  std::shared_ptr<RegisterLocalInstanceData> current_registration;
  ConnectionRequestCallback connection_request_callback;
  std::map<std::string, std::shared_ptr<FindLocalInstancesData>> discoveries;
  // The machine's count of stopped discoveries when each one started: a
  // report posted before that belongs to an earlier discovery of the app.
  std::map<std::string, uint64_t> discovery_started_at_;
  std::map<std::string, Peer> peers;
};

}  // namespace tovo
