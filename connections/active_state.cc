#include "connections/active_state.h"

#include "connections/delivery_hold.h"
#include "runtime/log.h"

namespace tovo {
namespace {

// What peers and the DNS-SD engine report, as opposed to what the
// application asked for.
bool IsEvent(int32_t type) {
  switch (type) {
    case kRegisterLocalInstanceResponseMessage:
    case kLocalConnectionRequestMessage:
    case kInstanceFoundMessage:
    case kInstanceRemovedMessage:
    case kInstanceDiscoveryErrorMessage:
    case kSendConnectionResponseMessage:
    case kReceiveMessageMessage:
    case kReceiveDisconnectMessage:
    case kMdnsAddBrowseReplyMessage:
    case kMdnsResolveReplyMessage:
      return true;
    default:
      return false;
  }
}

}  // namespace

LocalConnectionStateMachine::ActiveState::ActiveState(LocalConnectionStateMachine* owner)
    : LocalConnectionState(owner, "ActiveState"), machine_(owner) {}

// Nothing of this machine reaches the services before its predecessor has
// withdrawn (see Withdrawal). That clean-up never waits for this machine.
void LocalConnectionStateMachine::ActiveState::enter() {
  {
    std::lock_guard<std::mutex> lock(machine_->withdrawal_->mutex_);
    machine_->withdrawal_->worker_ = std::this_thread::get_id();
  }
  machine_->worker_thread_.store(std::this_thread::get_id());
  if (machine_->predecessor_) machine_->predecessor_->Wait();
}

int32_t LocalConnectionStateMachine::ActiveState::processMessage(std::shared_ptr<Message> message) {
  const int32_t type = message->Type();
  if (type < kFirstLocalConnectionMessage || type > kLastLocalConnectionMessage) return 1;
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  machine_->worker_pulse_->store(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(),
                                 std::memory_order_relaxed);
  Handle(type, message);
  return 0;
}

FindLocalInstancesData* LocalConnectionStateMachine::ActiveState::Discovery(
    const std::string& service_id, const char* what) {
  auto found = discoveries.find(service_id);
  if (found == discoveries.end()) {
    Log(LogLevel::INFO, "No longer finding app %s; ignoring %s.", service_id.c_str(), what);
    return nullptr;
  }
  return found->second.get();
}

FindLocalInstancesData* LocalConnectionStateMachine::ActiveState::Discovery(const std::string& service_id,
                                                                            uint64_t posted_at, const char* what) {
  auto started = discovery_started_at_.find(service_id);
  if (started != discovery_started_at_.end() && posted_at < started->second) {
    Log(LogLevel::INFO, "Dropping a %s of app %s's earlier discovery.", what, service_id.c_str());
    return nullptr;
  }
  return Discovery(service_id, what);
}

bool LocalConnectionStateMachine::ActiveState::TakeDelivery() {
  machine_->queued_deliveries_.fetch_sub(1);
  if (!machine_->dropping_deliveries_.load()) return true;
  ++machine_->dropped_deliveries_;
  return false;
}

void LocalConnectionStateMachine::ActiveState::CleanUp(const std::function<void()>& on_done) {
  if (cleaned_up_) {
    if (on_done) on_done();
    return;
  }
  cleaned_up_ = true;
  machine_->dropping_deliveries_.store(true);
  machine_->links_.CloseAll();
  machine_->ReportUnreliableDrops(true);
  machine_->registry_->Stop();
  machine_->withdrawal_->Done();
  machine_->Quit();
  // Those already dropped and those still queued, which will be.
  const int64_t undelivered = machine_->dropped_deliveries_ + machine_->queued_deliveries_.load();
  if (undelivered > 0) {
    Log(LogLevel::INFO, "Dropping %lld messages not yet delivered.", static_cast<long long>(undelivered));
  }
  if (on_done) on_done();
  current_registration.reset();
  connection_request_callback = nullptr;
  discoveries.clear();
  discovery_started_at_.clear();
  peers.clear();
}

bool LocalConnectionStateMachine::ActiveState::IsCurrent(const std::string& remote_endpoint_id,
                                                         const PeerLinkPtr& link, const char* what) const {
  if (link && link == machine_->links_.Bound(remote_endpoint_id)) return true;
  Log(LogLevel::INFO, "No longer listening for instance %s; %s ignored.", remote_endpoint_id.c_str(), what);
  return false;
}

void LocalConnectionStateMachine::ActiveState::EndConnection(const std::string& remote_endpoint_id,
                                                             const PeerLinkPtr& link) {
  Peer peer;
  auto found = peers.find(remote_endpoint_id);
  if (found != peers.end()) {
    peer = found->second;
    peers.erase(found);
  }
  machine_->registry_->Disconnect(remote_endpoint_id, false);
  machine_->links_.Unbind(remote_endpoint_id, link);
  // The books are settled first: the application may reconnect, or stop,
  // from its callback.
  const int64_t client_id = machine_->client_id_;
  if (peer.pending) {
    ConnectionResponse response;
    response.remote_endpoint_id = remote_endpoint_id;
    response.status = ConnectionResponse::kNotSent;
    Log(LogLevel::INFO, "Connection request to %s ended unanswered.", remote_endpoint_id.c_str());
    if (peer.pending->response_callback) peer.pending->response_callback(client_id, response);
  } else if (peer.listener != nullptr) {
    peer.listener->OnDisconnected(client_id, remote_endpoint_id);
  }
}

void LocalConnectionStateMachine::ActiveState::EndIfClosed(const std::string& remote_endpoint_id,
                                                           const PeerLinkPtr& link) {
  switch (link->Ending()) {
    case PeerLink::End::kOpen:
    case PeerLink::End::kEnded:  // by an event still queued, which reports it
      return;
    case PeerLink::End::kByApp:
      // The application's Disconnect or Stop came first; it is not told.
      peers.erase(remote_endpoint_id);
      machine_->registry_->Disconnect(remote_endpoint_id, true);
      machine_->links_.Unbind(remote_endpoint_id, link);
      return;
    case PeerLink::End::kFailed:
      Log(LogLevel::INFO, "A send failed the connection with %s before it was made; it has ended.",
          remote_endpoint_id.c_str());
      EndConnection(remote_endpoint_id, link);
      return;
  }
}

// Empty callbacks and null listeners are left out: the application gave none.
// A callback may stop the manager, which clears the books at once: what a
// callback is called through is held locally for the call.
void LocalConnectionStateMachine::ActiveState::Handle(int32_t type,
                                                       const std::shared_ptr<Message>& message) {
  LocalInstanceRegistry& registry = *machine_->registry_;
  PeerLinks& links = machine_->links_;
  const int64_t client_id = machine_->client_id_;
  if ((draining_ || cleaned_up_) && type != kCleanupMessage && (cleaned_up_ || IsEvent(type))) {
    // Dropped; a message from a peer is still counted off.
    if (type == kReceiveMessageMessage) TakeDelivery();
    return;
  }
  switch (type) {
    case kCleanupMessage:
      CleanUp(As<CleanupData>(message)->on_done);
      break;
    case kRegisterLocalInstanceMessage: {
      current_registration = As<RegisterLocalInstanceData>(message);
      registry.RegisterLocalInstance(current_registration->name, current_registration->service_id,
                                     current_registration->app_identifiers,
                                     current_registration->app_collection);
      connection_request_callback = current_registration->connection_request_callback;
      break;
    }
    case kUnregisterLocalInstanceMessage:
      current_registration.reset();
      registry.Unregister();
      break;
    case kFindLocalInstancesMessage: {
      auto data = As<FindLocalInstancesData>(message);
      if (discoveries.count(data->service_id) != 0) {
        // A discovery of the app runs already: it ends here, as by a stop.
        registry.StopDiscovery(data->service_id);
        machine_->discovery_stops_.fetch_add(1);
      }
      discoveries[data->service_id] = data;
      discovery_started_at_[data->service_id] = machine_->discovery_stops_.load();
      registry.StartDiscovery(data->service_id, data->app_collection);
      break;
    }
    case kStopFindingLocalInstancesMessage: {
      auto data = As<StopFindingLocalInstancesData>(message);
      discoveries.erase(data->service_id);
      discovery_started_at_.erase(data->service_id);
      registry.StopDiscovery(data->service_id);
      // Reports of that browse posted so far carry a count below the next
      // discovery's start; later ones are of the next discovery.
      machine_->discovery_stops_.fetch_add(1);
      break;
    }
    case kRegisterLocalInstanceResponseMessage: {
      auto data = As<RegisterLocalInstanceResponseData>(message);
      const std::shared_ptr<RegisterLocalInstanceData> registration = current_registration;
      if (!registration) {
        Log(LogLevel::INFO, "App no longer registered; ignoring response.");
      } else if (registration->result_callback) {
        registration->result_callback(client_id, data->result);
      }
      break;
    }
    case kLocalConnectionRequestMessage: {
      auto data = As<LocalConnectionRequestData>(message);
      const ConnectionRequestCallback callback = connection_request_callback;
      if (callback) {
        callback(client_id, data->request);
      } else {
        Log(LogLevel::INFO, "Connection request callback not registered; ignoring request.");
      }
      break;
    }
    case kInstanceFoundMessage: {
      auto data = As<InstanceFoundData>(message);
      FindLocalInstancesData* discovery = Discovery(data->service_id, data->discovery_stops, "discovered instance");
      IEndpointDiscoveryListener* listener = discovery != nullptr ? discovery->listener : nullptr;
      if (listener != nullptr) listener->OnEndpointFound(client_id, data->details);
      break;
    }
    case kInstanceRemovedMessage: {
      auto data = As<InstanceRemovedData>(message);
      FindLocalInstancesData* discovery = Discovery(data->service_id, data->discovery_stops, "removed instance");
      IEndpointDiscoveryListener* listener = discovery != nullptr ? discovery->listener : nullptr;
      if (listener != nullptr) listener->OnEndpointLost(client_id, data->endpoint_id);
      break;
    }
    case kInstanceDiscoveryErrorMessage: {
      auto data = As<InstanceDiscoveryErrorData>(message);
      if (Discovery(data->service_id, "discovery error") != nullptr) {
        Log(LogLevel::ERROR, "Error performing discovery");
      }
      break;
    }
    // A connection is bound to its link just before the peer service makes
    // or accepts it, and unbound just after the service drops it.
    case kSendConnectionRequestMessage: {
      auto data = As<SendConnectionRequestData>(message);
      const std::string& remote = data->remote_endpoint_id;
      const bool bound = links.Bind(remote, data->link);
      const bool made = registry.SendConnectionRequest(data->name, remote, data->payload);
      if (made) {
        Peer& peer = peers[remote];
        peer.listener = data->listener;
        peer.pending = data;
      } else if (bound) {
        links.Unbound(remote, data->link);
      }
      links.Settle(remote, data->link, made);
      if (!made) {
        Log(LogLevel::INFO, "Failed to send connection request to %s", remote.c_str());
        ConnectionResponse response;
        response.remote_endpoint_id = remote;
        response.status = ConnectionResponse::kNotSent;
        if (data->response_callback) data->response_callback(client_id, response);
      } else if (bound) {
        EndIfClosed(remote, data->link);
      }
      break;
    }
    case kSendConnectionResponseMessage: {
      auto data = As<SendConnectionResponseData>(message);
      const std::string& remote = data->response.remote_endpoint_id;
      if (!data->link || data->link != links.Bound(remote)) {
        Log(LogLevel::INFO, "No longer finding instance %s; ignoring connection response.", remote.c_str());
        break;
      }
      auto found = peers.find(remote);
      if (found != peers.end() && found->second.pending) {
        const std::shared_ptr<SendConnectionRequestData> request = std::move(found->second.pending);
        found->second.pending.reset();
        if (data->response.status != ConnectionResponse::kAccepted) {
          // Rejected: the connection ends here, without a disconnect.
          peers.erase(found);
          registry.Disconnect(remote, false);
          links.Unbind(remote, data->link);
        }
        if (request->response_callback) request->response_callback(client_id, data->response);
      } else if (data->response.status == ConnectionResponse::kRejected) {
        // A rejection of a connection already made: the peer has ended it.
        EndConnection(remote, data->link);
      } else {
        Log(LogLevel::INFO, "Connection with %s answered already; ignoring another response.", remote.c_str());
      }
      break;
    }
    case kAcceptConnectionMessage: {
      auto data = As<AcceptConnectionData>(message);
      const std::string& remote = data->remote_endpoint_id;
      const bool bound = links.Bind(remote, data->link);
      const bool made = registry.AcceptConnection(remote, data->payload);
      if (made) {
        peers[remote].listener = data->listener;
      } else if (bound) {
        links.Unbound(remote, data->link);
      }
      // An acceptance that finds no request (its peer went, or withdrew it)
      // ends the connection the application now counts on, unless the
      // application itself has ended it meanwhile.
      if (links.Settle(remote, data->link, made) && data->link->Ending() != PeerLink::End::kByApp &&
          data->listener != nullptr) {
        Log(LogLevel::INFO, "No connection request of %s to accept; it has ended.", remote.c_str());
        data->listener->OnDisconnected(client_id, remote);
      } else if (made && bound) {
        EndIfClosed(remote, data->link);
      }
      break;
    }
    case kRejectConnectionMessage: {
      const std::string& remote = As<RejectConnectionData>(message)->remote_endpoint_id;
      registry.RejectConnection(remote);
      // Rejected after it was accepted: this side ends it.
      if (PeerLinkPtr link = links.Bound(remote)) {
        peers.erase(remote);
        links.Unbind(remote, link);
      }
      break;
    }
    case kSendReliableMessageMessage: {
      auto data = As<SendReliableMessageData>(message);
      PeerLink::HandedOn(data->token);
      registry.SendReliableMessage(data->remote_endpoint_id, data->payload, data->token);
      break;
    }
    case kReceiveMessageMessage: {
      auto data = As<ReceiveMessageData>(message);
      if (!TakeDelivery()) break;
      if (machine_->dropping_deliveries_.load() && data->link != links.Bound(data->remote_endpoint_id)) {
        // Its link went with a Stop that came after it was counted in.
        ++machine_->dropped_deliveries_;
        break;
      }
      if (!IsCurrent(data->remote_endpoint_id, data->link, "message")) break;
      auto found = peers.find(data->remote_endpoint_id);
      IMessageListener* listener = found != peers.end() ? found->second.listener : nullptr;
      if (listener != nullptr) {
        // A listener that queues the message may keep its token (the bridge does).
        ScopedDeliveryHold hold(data->delivery);
        listener->OnMessageReceived(client_id, data->remote_endpoint_id, data->payload, data->reliable);
      }
      break;
    }
    case kSendDisconnectMessage: {
      const std::string& remote = As<SendDisconnectData>(message)->remote_endpoint_id;
      registry.Disconnect(remote, true);
      peers.erase(remote);
      if (PeerLinkPtr link = links.Bound(remote)) links.Unbind(remote, link);
      break;
    }
    case kReceiveDisconnectMessage: {
      auto data = As<ReceiveDisconnectData>(message);
      if (IsCurrent(data->remote_endpoint_id, data->link, "disconnect")) {
        EndConnection(data->remote_endpoint_id, data->link);
      }
      break;
    }
    case kMdnsAddBrowseReplyMessage: {
      auto data = As<MdnsAddBrowseReplyData>(message);
      if (Discovery(data->reply.service_id, "added instance") != nullptr) {
        registry.ResolveInstance(data->reply);
      }
      break;
    }
    case kMdnsResolveReplyMessage: {
      auto data = As<MdnsResolveReplyData>(message);
      if (Discovery(data->reply.service_id, "resolved instance") != nullptr) {
        registry.GetInstanceAddress(data->reply);
      }
      break;
    }
    case kSendUnreliableMessageMessage: {
      auto data = As<SendUnreliableMessageData>(message);
      registry.SendUnreliableMessage(data->remote_endpoint_ids, data->payload);
      break;
    }
    default:
      break;
  }
}

}  // namespace tovo
