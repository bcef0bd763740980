#include "connections/active_state.h"

#include "runtime/log.h"

namespace tovo {

LocalConnectionStateMachine::ActiveState::ActiveState(LocalConnectionStateMachine* owner)
    : LocalConnectionState(owner, "ActiveState"), machine_(owner) {}

void LocalConnectionStateMachine::ActiveState::enter() {
  machine_->worker_thread_.store(std::this_thread::get_id());
}

int32_t LocalConnectionStateMachine::ActiveState::processMessage(std::shared_ptr<Message> message) {
  const int32_t type = message->Type();
  if (type < kFirstLocalConnectionMessage || type > kLastLocalConnectionMessage) return 1;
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
  machine_->registry_->Stop();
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
  pending_requests.clear();
  message_listeners.clear();
}

// Empty callbacks and null listeners are left out: the application gave none.
// A callback may stop the manager, which clears the books at once: what a
// callback is called through is held locally for the call.
void LocalConnectionStateMachine::ActiveState::Handle(int32_t type,
                                                       const std::shared_ptr<Message>& message) {
  LocalInstanceRegistry& registry = *machine_->registry_;
  const int64_t client_id = machine_->client_id_;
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
      discoveries[data->service_id] = data;
      registry.StartDiscovery(data->service_id, data->app_collection);
      break;
    }
    case kStopFindingLocalInstancesMessage: {
      auto data = As<StopFindingLocalInstancesData>(message);
      discoveries.erase(data->service_id);
      registry.StopDiscovery(data->service_id);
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
      FindLocalInstancesData* discovery = Discovery(data->service_id, "discovered instance");
      IEndpointDiscoveryListener* listener = discovery != nullptr ? discovery->listener : nullptr;
      if (listener != nullptr) listener->OnEndpointFound(client_id, data->details);
      break;
    }
    case kInstanceRemovedMessage: {
      auto data = As<InstanceRemovedData>(message);
      FindLocalInstancesData* discovery = Discovery(data->service_id, "removed instance");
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
    case kSendConnectionRequestMessage: {
      auto data = As<SendConnectionRequestData>(message);
      pending_requests[data->remote_endpoint_id] = data;
      message_listeners[data->remote_endpoint_id] = data->listener;
      if (!registry.SendConnectionRequest(data->name, data->remote_endpoint_id, data->payload)) {
        Log(LogLevel::INFO, "Failed to send connection request to %s", data->remote_endpoint_id.c_str());
        ConnectionResponse response;
        response.remote_endpoint_id = data->remote_endpoint_id;
        response.status = ConnectionResponse::kNotSent;
        if (data->response_callback) data->response_callback(client_id, response);
      }
      break;
    }
    case kSendConnectionResponseMessage: {
      auto data = As<SendConnectionResponseData>(message);
      auto pending = pending_requests.find(data->response.remote_endpoint_id);
      if (pending == pending_requests.end()) {
        Log(LogLevel::INFO, "No longer finding instance %s; ignoring connection response.",
            data->response.remote_endpoint_id.c_str());
      } else if (pending->second->response_callback) {
        const std::shared_ptr<SendConnectionRequestData> request = pending->second;
        request->response_callback(client_id, data->response);
      }
      break;
    }
    case kAcceptConnectionMessage: {
      auto data = As<AcceptConnectionData>(message);
      message_listeners[data->remote_endpoint_id] = data->listener;
      registry.AcceptConnection(data->remote_endpoint_id, data->payload);
      break;
    }
    case kRejectConnectionMessage:
      registry.RejectConnection(As<RejectConnectionData>(message)->remote_endpoint_id);
      break;
    case kSendReliableMessageMessage: {
      auto data = As<SendReliableMessageData>(message);
      registry.SendReliableMessage(data->remote_endpoint_id, data->payload);
      break;
    }
    case kReceiveMessageMessage: {
      auto data = As<ReceiveMessageData>(message);
      if (!TakeDelivery()) break;
      auto found = message_listeners.find(data->remote_endpoint_id);
      if (found == message_listeners.end()) {
        Log(LogLevel::INFO, "No longer listening for instance %s; message ignored.",
            data->remote_endpoint_id.c_str());
      } else if (found->second != nullptr) {
        found->second->OnMessageReceived(client_id, data->remote_endpoint_id, data->payload,
                                         data->reliable);
      }
      break;
    }
    case kSendDisconnectMessage: {
      auto data = As<SendDisconnectData>(message);
      registry.Disconnect(data->remote_endpoint_id, true);
      message_listeners.erase(data->remote_endpoint_id);
      break;
    }
    case kReceiveDisconnectMessage: {
      auto data = As<ReceiveDisconnectData>(message);
      auto found = message_listeners.find(data->remote_endpoint_id);
      if (found == message_listeners.end()) {
        Log(LogLevel::INFO, "No longer listening for instance %s; disconnect ignored.",
            data->remote_endpoint_id.c_str());
      } else {
        IMessageListener* listener = found->second;
        message_listeners.erase(found);
        if (listener != nullptr) listener->OnDisconnected(client_id, data->remote_endpoint_id);
      }
      registry.Disconnect(data->remote_endpoint_id, false);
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
