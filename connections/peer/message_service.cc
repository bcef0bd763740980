#include "connections/peer/message_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "messaging/descriptor_listener.h"
#include "messaging/kel_message_server.h"
#include "messaging/multiplexing_udp_socket.h"
#include "messaging/posix_async_socket_tcp.h"
#include "messaging/posix_async_socket_udp.h"
#include "runtime/log.h"

namespace tovo {

int message_service_port = 37484;

namespace {

constexpr char kQueueName[] = "MessageService";
constexpr int kMaxNameNumber = 100;
// How long a failed connection waits for its notice to be written before it
// resets the stream anyway (the peer's request time-out).
constexpr std::chrono::milliseconds kNoticeWriteTimeout{1000};
// The most a reliable message's frame adds to its payload (length field,
// envelope and request fields).
constexpr size_t kFrameOverhead = 64;
// How often the disconnects that deliver in the background are looked at.
constexpr std::chrono::milliseconds kDrainCheckPeriod{1000};

std::shared_ptr<sockaddr> CopyAddress(const sockaddr* address) {
  auto copy = std::make_shared<sockaddr>();
  std::memcpy(copy.get(), address, sizeof(sockaddr_in));
  return copy;
}

std::string DottedAddress(const sockaddr* address) {
  char text[INET_ADDRSTRLEN] = {0};
  const auto* in = reinterpret_cast<const sockaddr_in*>(address);
  inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
  return text;
}

// "address:port" of a stream's peer.
std::string PeerText(const LocalConnectionMessageSender& sender) {
  std::shared_ptr<sockaddr> address = sender.GetAddress();
  if (!address) return "an unknown peer";
  const auto* in = reinterpret_cast<const sockaddr_in*>(address.get());
  return DottedAddress(address.get()) + ":" + std::to_string(ntohs(in->sin_port));
}

}  // namespace

MessageService::MessageService(const std::string& name)
    : name_(name), port_(message_service_port), mutex_(std::make_shared<ServiceLock>()) {}

MessageService::~MessageService() = default;

int MessageService::GetPort() { return port_; }

bool MessageService::EnsureDescriptorListener() {
  if (descriptor_listener_) return true;
  auto listener = std::make_shared<vantor::DescriptorListener>();
  if (!listener->Start()) return false;
  descriptor_listener_ = std::move(listener);
  return true;
}

bool MessageService::AddServerListener(const std::string& local_endpoint_id, IMessageListener* listener) {
  std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
  std::shared_ptr<vantor::KelMessageServer> server;
  std::shared_ptr<vantor::DescriptorListener> descriptor_listener;
  {
    std::lock_guard<ServiceLock> lock(*mutex_);
    server_listeners_[local_endpoint_id] = listener;
    if (!EnsureDescriptorListener()) {
      Log(LogLevel::ERROR, "Error starting descriptor listener");
      server_listeners_.clear();
      return false;
    }
    if (server_) return true;
    descriptor_listener = descriptor_listener_;
    server = std::make_shared<vantor::KelMessageServer>(port_, descriptor_listener);
  }
  // Outside the lock: a server that fails to start stops (joins) the listener thread.
  std::weak_ptr<MessageService> weak_self = weak_from_this();
  std::weak_ptr<vantor::DescriptorListener> weak_listener = descriptor_listener;
  bool started = server->Start(
      [weak_self, weak_listener](bool ok, std::unique_ptr<vantor::AsyncStreamSocket> stream) {
        if (std::shared_ptr<MessageService> self = weak_self.lock()) {
          self->OnAccepted(weak_listener, ok, std::move(stream));
        }
      });
  std::lock_guard<ServiceLock> lock(*mutex_);
  if (started) {
    server_ = std::move(server);
    return true;
  }
  Log(LogLevel::ERROR, "Error starting message server");
  server_listeners_.clear();
  if (descriptor_listener_ == descriptor_listener) descriptor_listener_.reset();
  return false;
}

bool MessageService::RemoveServerListener(const std::string& local_endpoint_id) {
  std::lock_guard<ServiceLock> lock(*mutex_);
  return server_listeners_.erase(local_endpoint_id) > 0;
}

void MessageService::AddInstanceAddress(const std::string& endpoint_id, const sockaddr* address) {
  if (!address) return;
  std::lock_guard<ServiceLock> lock(*mutex_);
  addresses_[endpoint_id] = CopyAddress(address);
}

std::shared_ptr<vantor::MultiplexingUdpSocket> MessageService::SharedUdpSocket() {
  if (!udp_socket_ && descriptor_listener_) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(static_cast<uint16_t>(port_));
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    udp_socket_ = vantor::MultiplexingUdpSocket::Create(CopyAddress(reinterpret_cast<sockaddr*>(&any)),
                                                        descriptor_listener_);
  }
  return udp_socket_;
}

std::shared_ptr<LocalConnectionMessageSender> MessageService::CreateReliableSender(
    std::shared_ptr<RequestMessageHandler> handler, std::unique_ptr<vantor::AsyncStreamSocket> stream,
    std::shared_ptr<SimpleOperationQueue> queue, std::function<void()> on_end) {
  handler->SetServiceLock(mutex_);
  auto sender = std::make_shared<LocalConnectionMessageSender>(std::move(stream), name_, handler,
                                                               std::move(queue), std::move(on_end));
  handler->SetSender(sender);
  return sender;
}

std::shared_ptr<LocalConnectionUnreliableSender> MessageService::CreateUnreliableSender(
    const std::shared_ptr<LocalConnectionMessageSender>& reliable, std::shared_ptr<RequestMessageHandler> handler,
    std::shared_ptr<vantor::MultiplexingUdpSocket> udp) {
  std::shared_ptr<sockaddr> peer = reliable->GetAddress();
  if (!peer || !udp) return nullptr;
  // The datagrams go to the peer's port 37484, whatever port its stream uses.
  std::shared_ptr<sockaddr> address = CopyAddress(peer.get());
  reinterpret_cast<sockaddr_in*>(address.get())->sin_port = htons(static_cast<uint16_t>(port_));
  return std::make_shared<LocalConnectionUnreliableSender>(
      std::make_unique<vantor::PosixAsyncSocketUdp>(std::move(udp), address), name_, std::move(handler));
}

std::shared_ptr<SimpleOperationQueue> MessageService::PingQueue() {
  if (!queue_) queue_ = std::make_shared<SimpleOperationQueue>(kQueueName);
  return queue_;
}

void MessageService::Discard(std::shared_ptr<LocalConnectionMessageSender> reliable,
                             std::shared_ptr<LocalConnectionUnreliableSender> unreliable,
                             std::shared_ptr<vantor::DescriptorListener> listener) {
  if (reliable) reliable->MarkRemoved();
  Retire(std::move(reliable), std::move(unreliable), std::move(listener));
}

void MessageService::Retire(std::shared_ptr<LocalConnectionMessageSender> reliable,
                            std::shared_ptr<LocalConnectionUnreliableSender> unreliable,
                            std::shared_ptr<vantor::DescriptorListener> listener) {
  if (!reliable && !unreliable) return;
  std::shared_ptr<SimpleOperationQueue> queue = PingQueue();
  mutex_->Defer([reliable, unreliable, listener, queue]() mutable {
    const bool on_listener_thread = listener && listener->IsLoopThread();
    if (reliable) {
      reliable->StopPings();
      reliable->Stop();  // closes the stream
    }
    if (unreliable) unreliable->Stop();
    if (!on_listener_thread) return;
    // Here a sender may be inside its own delivery, further up this thread's
    // stack. The queue lets go of it once that delivery has ended (Stop waits
    // for it), so it is never destroyed under its own feet.
    queue->Start();
    queue->AddOperation([reliable = std::move(reliable), unreliable = std::move(unreliable)] {
      if (reliable) reliable->Stop();
      if (unreliable) unreliable->Stop();
    });
  });
}

MessageService::Senders* MessageService::FindConnection(const std::string& local_endpoint_id,
                                                        const std::string& remote_endpoint_id) {
  auto local = connections_.find(local_endpoint_id);
  if (local == connections_.end()) return nullptr;
  auto remote = local->second->find(remote_endpoint_id);
  return remote == local->second->end() ? nullptr : &remote->second;
}

MessageService::Senders* MessageService::FindConnectionOf(const std::shared_ptr<LocalConnectionMessageSender>& sender,
                                                          std::string* local_endpoint_id,
                                                          std::string* remote_endpoint_id) {
  for (auto& local : connections_) {
    for (auto& remote : *local.second) {
      if (remote.second.reliable != sender) continue;
      if (local_endpoint_id) *local_endpoint_id = local.first;
      if (remote_endpoint_id) *remote_endpoint_id = remote.first;
      return &remote.second;
    }
  }
  return nullptr;
}

std::function<void()> MessageService::EndReport(const SenderSlot& slot) {
  std::weak_ptr<MessageService> weak_self = weak_from_this();
  return [weak_self, slot] {
    if (std::shared_ptr<MessageService> self = weak_self.lock()) self->OnStreamEnded(slot);
  };
}

bool MessageService::SendConnectionRequest(const std::string& local_endpoint_id, const std::string& name,
                                           const std::string& remote_endpoint_id,
                                           const std::vector<uint8_t>& payload, IMessageListener* listener) {
  // Declared before the lock, so they go after it is released.
  std::shared_ptr<sockaddr> address;
  std::shared_ptr<vantor::DescriptorListener> descriptor_listener;
  std::shared_ptr<vantor::MultiplexingUdpSocket> udp;
  std::shared_ptr<SimpleOperationQueue> queue;
  std::shared_ptr<LocalConnectionMessageSender> reliable;
  std::shared_ptr<LocalConnectionUnreliableSender> unreliable;
  std::unique_lock<ServiceLock> lock(*mutex_);
  auto found = addresses_.find(remote_endpoint_id);
  if (found == addresses_.end()) {
    Log(LogLevel::INFO, "Couldn't find address for instance %s", remote_endpoint_id.c_str());
    return false;
  }
  address = found->second;
  if (!EnsureDescriptorListener()) {
    Log(LogLevel::ERROR, "Error starting descriptor listener for client");
    return false;
  }
  if (FindConnection(local_endpoint_id, remote_endpoint_id)) {
    Log(LogLevel::INFO, "Already have connection between %s and %s; ignoring request.",
        local_endpoint_id.c_str(), remote_endpoint_id.c_str());
    return false;
  }
  descriptor_listener = descriptor_listener_;
  udp = SharedUdpSocket();
  queue = PingQueue();
  lock.unlock();

  // The connect and the new senders need no lock of ours.
  std::unique_ptr<vantor::PosixAsyncSocketTcp> stream =
      vantor::PosixAsyncSocketTcp::Connect(address, descriptor_listener);
  if (!stream) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address.get());
    Log(LogLevel::ERROR, "Couldn't establish socket to address %s, %d, %d, %s", DottedAddress(address.get()).c_str(),
        static_cast<int>(in->sin_family), static_cast<int>(ntohs(in->sin_port)), "");
    return false;
  }
  auto handler = std::make_shared<RequestMessageHandler>(listener, local_endpoint_id, remote_endpoint_id);
  SenderSlot slot = std::make_shared<std::weak_ptr<LocalConnectionMessageSender>>();
  reliable = CreateReliableSender(handler, std::move(stream), queue, EndReport(slot));
  unreliable = CreateUnreliableSender(reliable, handler, udp);

  lock.lock();
  if (descriptor_listener_ != descriptor_listener) {  // stopped meanwhile
    Discard(reliable, unreliable, descriptor_listener);
    return false;
  }
  if (FindConnection(local_endpoint_id, remote_endpoint_id)) {  // a concurrent request won
    Log(LogLevel::INFO, "Already have connection between %s and %s; ignoring request.",
        local_endpoint_id.c_str(), remote_endpoint_id.c_str());
    Discard(reliable, unreliable, descriptor_listener);
    return false;
  }
  senders_.push_back(reliable);
  std::shared_ptr<ConnectionMap>& table = connections_[local_endpoint_id];
  if (!table) table = std::make_shared<ConnectionMap>();
  (*table)[remote_endpoint_id] = Senders{true, reliable, unreliable, handler, false, {}};
  *slot = reliable;
  // Its end came before the slot was filled: nobody reported it.
  if (reliable->HasEnded()) {
    Log(LogLevel::INFO, "Connection to %s closed at once; the request was not sent.", remote_endpoint_id.c_str());
    RemoveConnection(local_endpoint_id, remote_endpoint_id);
    return false;
  }

  proto::LocalConnectionRequest request;
  request.set_name(name);
  request.set_requester_endpoint_id(local_endpoint_id);
  request.set_target_endpoint_id(remote_endpoint_id);
  request.set_payload(payload.data(), payload.size());
  reliable->SendLocalConnectionRequest(request);  // the answer is not awaited
  return true;
}

void MessageService::OnAccepted(const std::weak_ptr<vantor::DescriptorListener>& server_listener, bool ok,
                                std::unique_ptr<vantor::AsyncStreamSocket> stream) {
  if (!ok || !stream) return;
  std::shared_ptr<SimpleOperationQueue> queue;
  std::shared_ptr<LocalConnectionMessageSender> sender;
  std::shared_ptr<vantor::DescriptorListener> listener;
  {
    std::lock_guard<ServiceLock> lock(*mutex_);
    queue = PingQueue();
  }
  auto handler = std::make_shared<RequestMessageHandler>(static_cast<IConnectionRequestHandler*>(this));
  SenderSlot slot = std::make_shared<std::weak_ptr<LocalConnectionMessageSender>>();
  std::weak_ptr<MessageService> weak_self = weak_from_this();
  // Built on this thread, which also reads the stream: nothing arrives, and
  // it cannot end, before it is filed.
  sender = CreateReliableSender(handler, std::move(stream), queue, EndReport(slot));
  std::lock_guard<ServiceLock> lock(*mutex_);
  listener = server_listener.lock();
  if (!descriptor_listener_ || listener != descriptor_listener_) {  // stopped meanwhile
    Discard(sender, nullptr, listener);
    return;
  }
  *slot = sender;
  senders_.push_back(sender);
  // Until its connection request comes, the stream is one of a bounded few
  // and is given a bounded time; the oldest makes way for a newcomer.
  if (awaiting_request_.size() >= kMaxStreamsAwaitingRequest) {
    std::shared_ptr<LocalConnectionMessageSender> oldest = awaiting_request_.front();
    Log(LogLevel::INFO, "Closing stream from %s: %zu streams are waiting for a connection request",
        PeerText(*oldest).c_str(), awaiting_request_.size());
    RemoveSender(oldest);
  }
  awaiting_request_.push_back(sender);
  std::weak_ptr<LocalConnectionMessageSender> weak_sender = sender;
  queue->Start();
  queue->AddOperationIn(kHandshakeTimeout, [weak_self, weak_sender] {
    std::shared_ptr<MessageService> self = weak_self.lock();
    std::shared_ptr<LocalConnectionMessageSender> waiting = weak_sender.lock();
    if (self && waiting) self->OnHandshakeTimeout(waiting);
  });
}

void MessageService::OnHandshakeTimeout(const std::shared_ptr<LocalConnectionMessageSender>& sender) {
  std::lock_guard<ServiceLock> lock(*mutex_);
  if (std::find(awaiting_request_.begin(), awaiting_request_.end(), sender) == awaiting_request_.end()) return;
  Log(LogLevel::INFO, "Closing stream from %s: no connection request within %lld ms", PeerText(*sender).c_str(),
      static_cast<long long>(kHandshakeTimeout.count()));
  RemoveSender(sender);
}

void MessageService::OnStreamEnded(const SenderSlot& slot) {
  std::shared_ptr<LocalConnectionMessageSender> sender;
  std::lock_guard<ServiceLock> lock(*mutex_);
  sender = slot->lock();
  if (!sender) return;
  if (sender->IsRemoved()) {
    // A disconnect delivering in the background: the peer has ended it.
    const size_t drain = DrainOf(sender);
    if (drain < draining_.size()) EndDrain(drain, false);
    return;
  }
  std::string local;
  std::string remote;
  Senders* entry = FindConnectionOf(sender, &local, &remote);
  if (!entry) {
    if (DropHeld(sender)) Log(LogLevel::INFO, "A held connection request was dropped: its stream ended.");
    if (std::find(senders_.begin(), senders_.end(), sender) != senders_.end()) RemoveSender(sender);
    return;
  }
  if (entry->failed) return;  // reported when it failed
  std::shared_ptr<RequestMessageHandler> handler = entry->handler.lock();
  if (!handler) {
    // Not accepted yet: nobody is told; an acceptance now finds no request.
    Log(LogLevel::INFO, "Connection request from %s withdrawn: its stream ended.", remote.c_str());
    RemoveConnection(local, remote);
    return;
  }
  // The entry stays until the listener's owner disconnects it, so a new
  // request of the same peer is not taken for this connection meanwhile.
  Log(LogLevel::INFO, "Stream of %s ended; disconnecting.", remote.c_str());
  entry->connected = false;
  sender->StopPings();
  handler->NotifyDisconnected();
}

void MessageService::OnConnectionRequest(std::shared_ptr<LocalConnectionMessageSender> sender,
                                         proto::LocalConnectionRequest request,
                                         std::function<void(proto::LocalConnectionResponse)> respond) {
  std::lock_guard<ServiceLock> lock(*mutex_);
  const std::string& target = request.target_endpoint_id();
  const std::string& requester = request.requester_endpoint_id();
  proto::LocalConnectionResponse response;
  if (FindConnectionOf(sender, nullptr, nullptr)) {
    // One stream carries one connection: its first request stands.
    Log(LogLevel::INFO, "Another connection request (from %s) on a stream that made one; ignoring it.",
        requester.c_str());
    return;
  }
  auto server_listener = server_listeners_.find(target);
  if (server_listener == server_listeners_.end()) {
    Log(LogLevel::INFO, "Could not find server instance %s, ignoring connection request.", target.c_str());
    respond(response);
    RemoveSender(sender);
    return;
  }
  if (FindConnection(target, requester)) {
    // The requester may have ended the earlier connection, its notice or
    // its stream's end still behind what it sent before: the request waits
    // (unanswered, which the requester does not await) until that one is
    // gone, and is filed then. While the earlier one lives it stays unfiled.
    const Pair pair{target, requester};
    auto older = held_.find(pair);
    if (older != held_.end() && older->second.sender == sender) {
      Log(LogLevel::INFO, "Another connection request (from %s) on a stream that made one; ignoring it.",
          requester.c_str());
      return;
    }
    if (older != held_.end()) {
      Log(LogLevel::INFO, "A newer connection request of %s replaces the one held.", requester.c_str());
      std::shared_ptr<LocalConnectionMessageSender> replaced = std::move(older->second.sender);
      held_.erase(older);
      RemoveSender(replaced);
    }
    Log(LogLevel::INFO, "Holding the connection request of %s to %s until their earlier connection has ended.",
        requester.c_str(), target.c_str());
    awaiting_request_.erase(std::remove(awaiting_request_.begin(), awaiting_request_.end(), sender),
                            awaiting_request_.end());
    held_[pair] = HeldRequest{sender, std::move(request), std::move(respond)};
    return;
  }
  FileRequest(sender, request, respond);
}

void MessageService::FileRequest(const std::shared_ptr<LocalConnectionMessageSender>& sender,
                                 const proto::LocalConnectionRequest& request,
                                 const std::function<void(proto::LocalConnectionResponse)>& respond) {
  const std::string& target = request.target_endpoint_id();
  const std::string& requester = request.requester_endpoint_id();
  proto::LocalConnectionResponse response;
  auto server_listener = server_listeners_.find(target);
  if (server_listener == server_listeners_.end()) {
    Log(LogLevel::INFO, "Could not find server instance %s, ignoring connection request.", target.c_str());
    respond(response);
    RemoveSender(sender);
    return;
  }
  // Requests the application has not answered are a bounded few; the oldest
  // makes way (an acceptance of it finds it gone).
  if (unanswered_.size() >= kMaxUnansweredRequests) {
    std::shared_ptr<LocalConnectionMessageSender> oldest = unanswered_.front();
    std::string local;
    std::string remote;
    Log(LogLevel::INFO, "Dropping the oldest unanswered connection request: %zu wait for an answer.",
        unanswered_.size());
    if (FindConnectionOf(oldest, &local, &remote)) {
      RemoveConnection(local, remote);
    } else {
      unanswered_.pop_front();
    }
  }
  std::shared_ptr<ConnectionMap>& table = connections_[target];
  if (!table) table = std::make_shared<ConnectionMap>();
  (*table)[requester] = Senders{false, sender, nullptr, {}, false, {}};
  awaiting_request_.erase(std::remove(awaiting_request_.begin(), awaiting_request_.end(), sender),
                          awaiting_request_.end());
  unanswered_.push_back(sender);
  server_listener->second->OnConnectionRequest(request);
  respond(response);
}

void MessageService::ReleaseHeld(const std::string& local_endpoint_id, const std::string& remote_endpoint_id) {
  Pair pair{local_endpoint_id, remote_endpoint_id};
  if (held_.find(pair) == held_.end()) return;
  // On the queue, after the caller's own reports: the application sees the
  // earlier connection end before the new request.
  std::shared_ptr<SimpleOperationQueue> queue = PingQueue();
  queue->Start();
  std::weak_ptr<MessageService> weak_self = weak_from_this();
  queue->AddOperation([weak_self, pair] {
    if (std::shared_ptr<MessageService> self = weak_self.lock()) self->OnHeldTurn(pair);
  });
}

void MessageService::OnHeldTurn(const Pair& pair) {
  std::lock_guard<ServiceLock> lock(*mutex_);
  auto held = held_.find(pair);
  if (held == held_.end() || FindConnection(pair.first, pair.second)) return;
  HeldRequest request = std::move(held->second);
  held_.erase(held);
  Log(LogLevel::INFO, "Filing the held connection request of %s: the earlier connection has ended.",
      pair.second.c_str());
  FileRequest(request.sender, request.request, request.respond);
}

bool MessageService::DropHeld(const std::shared_ptr<LocalConnectionMessageSender>& sender) {
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    if (it->second.sender != sender) continue;
    held_.erase(it);
    return true;
  }
  return false;
}

void MessageService::OnRequestWithdrawn(std::shared_ptr<LocalConnectionMessageSender> sender) {
  std::lock_guard<ServiceLock> lock(*mutex_);
  std::string local;
  std::string remote;
  Senders* entry = FindConnectionOf(sender, &local, &remote);
  if (!entry) {
    if (DropHeld(sender)) RemoveSender(sender);
    return;
  }
  if (entry->handler.lock()) return;
  Log(LogLevel::INFO, "%s withdrew its connection request.", remote.c_str());
  RemoveConnection(local, remote);
}

bool MessageService::AcceptConnection(const std::string& local_endpoint_id,
                                      const std::string& remote_endpoint_id,
                                      const std::vector<uint8_t>& payload, IMessageListener* listener) {
  std::shared_ptr<LocalConnectionMessageSender> reliable;
  std::shared_ptr<vantor::MultiplexingUdpSocket> udp;
  std::shared_ptr<RequestMessageHandler> handler;
  std::shared_ptr<LocalConnectionUnreliableSender> unreliable;
  std::unique_lock<ServiceLock> lock(*mutex_);
  Senders* entry = FindConnection(local_endpoint_id, remote_endpoint_id);
  if (!entry) return false;
  reliable = entry->reliable;
  udp = SharedUdpSocket();
  lock.unlock();

  handler = std::make_shared<RequestMessageHandler>(listener, local_endpoint_id, remote_endpoint_id);
  handler->SetServiceLock(mutex_);
  handler->SetSender(reliable);
  unreliable = CreateUnreliableSender(reliable, handler, udp);

  lock.lock();
  entry = FindConnection(local_endpoint_id, remote_endpoint_id);
  if (!entry || entry->reliable != reliable) {  // removed meanwhile
    Discard(nullptr, std::move(unreliable), descriptor_listener_);
    return false;
  }
  reliable->SetHandler(handler);  // the request-hook handler goes
  Retire(nullptr, std::move(entry->unreliable), descriptor_listener_);
  entry->unreliable = std::move(unreliable);
  entry->handler = handler;
  entry->connected = true;
  unanswered_.erase(std::remove(unanswered_.begin(), unanswered_.end(), reliable), unanswered_.end());
  proto::AcceptConnectionRequest request;
  request.set_payload(payload.data(), payload.size());
  reliable->SendAcceptConnectionRequest(request);  // the answer is not awaited
  // A handler from an earlier acceptance may still be held (by the old
  // unreliable sender, or a delivery): its pings end here, not later.
  reliable->StopPings();
  handler->StartPings();
  return true;
}

bool MessageService::SendReliableMessage(const std::string& local_endpoint_id,
                                         const std::string& remote_endpoint_id,
                                         const std::vector<uint8_t>& payload) {
  return SendReliable(local_endpoint_id, remote_endpoint_id, payload, /*counted=*/false, nullptr);
}

bool MessageService::SendCountedReliableMessage(const std::string& local_endpoint_id,
                                                const std::string& remote_endpoint_id,
                                                const std::vector<uint8_t>& payload,
                                                std::shared_ptr<const void> written) {
  return SendReliable(local_endpoint_id, remote_endpoint_id, payload, /*counted=*/true, std::move(written));
}

bool MessageService::SendReliable(const std::string& local_endpoint_id, const std::string& remote_endpoint_id,
                                  const std::vector<uint8_t>& payload, bool counted,
                                  std::shared_ptr<const void> written) {
  std::lock_guard<ServiceLock> lock(*mutex_);
  Senders* entry = FindConnection(local_endpoint_id, remote_endpoint_id);
  if (!entry || !entry->connected) return false;
  if (payload.size() > kMaxReliableMessageBytes) {
    Log(LogLevel::WARNING, "Refusing a reliable message of %zu bytes to %s: the largest is %zu.", payload.size(),
        remote_endpoint_id.c_str(), kMaxReliableMessageBytes);
    return false;
  }
  // A counted message is bounded by its caller.
  const size_t unsent = counted ? 0 : entry->reliable->UnsentBytes();
  if (unsent > 0 && unsent + payload.size() + kFrameOverhead > kMaxUnsentBytes) {
    Fail(remote_endpoint_id, entry,
         std::to_string(unsent) + " bytes wait to be sent to it, and a message of " + std::to_string(payload.size()) +
             " more would pass the most a connection holds, " + std::to_string(kMaxUnsentBytes));
    return false;
  }
  proto::ReliableMessageRequest request;
  request.set_payload(payload.data(), payload.size());
  // Its answer is not awaited; true means handed to the stream.
  entry->reliable->SendUnawaitedReliableMessageRequest(request, std::move(written));
  return true;
}

void MessageService::PauseReading(const std::string& local_endpoint_id, const std::string& remote_endpoint_id,
                                  std::chrono::milliseconds pause) {
  // A delivery that fills the bound alone: the stream is read no further
  // until it goes, on the queue, after `pause`.
  auto hold = std::make_shared<IMessageService::DeliveryToken>();
  std::shared_ptr<LocalConnectionMessageSender> sender;
  std::shared_ptr<SimpleOperationQueue> queue;
  {
    std::lock_guard<ServiceLock> lock(*mutex_);
    Senders* entry = FindConnection(local_endpoint_id, remote_endpoint_id);
    if (!entry || !entry->connected || !entry->pause.expired()) return;
    entry->pause = hold;
    sender = entry->reliable;
    queue = PingQueue();
  }
  // Outside our lock: pausing takes the stream's read lock, which the
  // listener thread holds when it takes ours.
  *hold = sender->TakeDeliveryToken(kMaxWaitingDeliveryBytes + 1);
  queue->Start();
  queue->AddOperationIn(pause, [hold] {});
}

void MessageService::FailConnection(const std::string& local_endpoint_id, const std::string& remote_endpoint_id,
                                    const std::string& reason) {
  std::lock_guard<ServiceLock> lock(*mutex_);
  Senders* entry = FindConnection(local_endpoint_id, remote_endpoint_id);
  if (entry && entry->connected) Fail(remote_endpoint_id, entry, reason);
}

void MessageService::Fail(const std::string& remote_endpoint_id, Senders* entry, const std::string& reason) {
  Log(LogLevel::WARNING, "Disconnecting from %s: %s.", remote_endpoint_id.c_str(), reason.c_str());
  // From here on nothing more is sent, and no failed ping reports it again.
  entry->connected = false;
  entry->failed = true;
  std::shared_ptr<LocalConnectionMessageSender> reliable = entry->reliable;
  reliable->StopPings();
  // The peer must see the end soon, not once it has read all that is queued
  // and buffered for it: the notice follows the queued frames, which a peer
  // that reads goes on to take, but the stream is reset, not closed, once
  // the notice is out or at the latest after kNoticeWriteTimeout, so a peer
  // that reads slowly or not at all sees the end at its next read or write.
  // The entry stays until the listener's owner disconnects it.
  reliable->ResetStreamOnClose();
  std::shared_ptr<SimpleOperationQueue> queue = PingQueue();
  queue->Start();
  // The closers hold the sender: the table lets go of a failed entry
  // without stopping it, so the notice is not cut off by its removal. The
  // timed one runs within kNoticeWriteTimeout, and the stop ends the write
  // that holds the other.
  auto close = [reliable] { reliable->Stop(); };
  reliable->PostDisconnectRequest([queue, close](bool, vantor::BufferPtr) { queue->AddOperation(close); });
  queue->AddOperationIn(kNoticeWriteTimeout, close);
  // The listener learns as for a dead peer, on the ping queue.
  std::weak_ptr<RequestMessageHandler> weak_handler = entry->handler;
  queue->AddOperation([weak_handler] {
    if (std::shared_ptr<RequestMessageHandler> handler = weak_handler.lock()) handler->NotifyDisconnected();
  });
}

size_t MessageService::UnsentBytes(const std::string& local_endpoint_id, const std::string& remote_endpoint_id) {
  std::lock_guard<ServiceLock> lock(*mutex_);
  Senders* entry = FindConnection(local_endpoint_id, remote_endpoint_id);
  return entry ? entry->reliable->UnsentBytes() : 0;
}

size_t MessageService::MostWaitingDeliveries(const std::string& local_endpoint_id,
                                             const std::string& remote_endpoint_id) {
  std::lock_guard<ServiceLock> lock(*mutex_);
  Senders* entry = FindConnection(local_endpoint_id, remote_endpoint_id);
  return entry ? entry->reliable->MostWaitingDeliveries() : 0;
}

void MessageService::SendUnreliableMessage(const std::string& local_endpoint_id,
                                           const std::vector<std::string>& remote_endpoint_ids,
                                           const std::vector<uint8_t>& payload) {
  std::lock_guard<ServiceLock> lock(*mutex_);
  if (connections_.find(local_endpoint_id) == connections_.end()) return;
  for (const std::string& remote : remote_endpoint_ids) {
    Senders* entry = FindConnection(local_endpoint_id, remote);
    if (!entry || !entry->connected || !entry->unreliable) continue;
    proto::UnreliableMessageRequest message;
    message.set_payload(payload.data(), payload.size());
    PostUnreliableMessageRequest(*entry->unreliable, message);  // the outcome is not awaited
  }
}

bool MessageService::RejectConnection(const std::string& local_endpoint_id,
                                      const std::string& remote_endpoint_id) {
  std::shared_ptr<LocalConnectionMessageSender> reliable;
  std::lock_guard<ServiceLock> lock(*mutex_);
  Senders* entry = FindConnection(local_endpoint_id, remote_endpoint_id);
  if (!entry) return false;
  reliable = entry->reliable;
  auto answer = std::make_shared<ResponseFuture<proto::RejectConnectionResponse>>(
      reliable->SendRejectConnectionRequest(proto::RejectConnectionRequest()));
  // The wait (the answer, or null after 1000 ms) runs once the lock is
  // released, before this returns; then the entry goes, if it is still ours.
  // The listener thread would wait for an answer that only it can read (and
  // for a request it has yet to send, when it serves this very stream), so
  // there the entry goes at once and the request leaves with the close.
  std::shared_ptr<vantor::DescriptorListener> listener = descriptor_listener_;
  mutex_->Defer([this, answer, reliable, local_endpoint_id, remote_endpoint_id, listener] {
    if (!listener || !listener->IsLoopThread()) (void)answer->Get();
    std::lock_guard<ServiceLock> relock(*mutex_);
    Senders* current = FindConnection(local_endpoint_id, remote_endpoint_id);
    if (current && current->reliable == reliable) RemoveConnection(local_endpoint_id, remote_endpoint_id);
  });
  return true;
}

bool MessageService::IsConnected(const std::string& local_endpoint_id, const std::string& remote_endpoint_id) {
  std::lock_guard<ServiceLock> lock(*mutex_);
  return FindConnection(local_endpoint_id, remote_endpoint_id) != nullptr;
}

bool MessageService::Disconnect(const std::string& local_endpoint_id, const std::string& remote_endpoint_id,
                                bool notify) {
  std::lock_guard<ServiceLock> lock(*mutex_);
  Senders* entry = FindConnection(local_endpoint_id, remote_endpoint_id);
  if (!entry) return false;
  if (!notify) {
    RemoveConnection(local_endpoint_id, remote_endpoint_id);
    return true;
  }
  Senders taken = std::move(*entry);
  auto local = connections_.find(local_endpoint_id);
  local->second->erase(remote_endpoint_id);
  if (local->second->empty()) connections_.erase(local);
  EndWithNotice(local_endpoint_id, remote_endpoint_id, std::move(taken));
  return true;
}

bool MessageService::DisconnectAll(const std::string& local_endpoint_id) {
  std::lock_guard<ServiceLock> lock(*mutex_);
  auto local = connections_.find(local_endpoint_id);
  if (local == connections_.end()) return false;
  std::shared_ptr<ConnectionMap> taken = std::move(local->second);
  connections_.erase(local);
  for (auto& remote : *taken) EndWithNotice(local_endpoint_id, remote.first, std::move(remote.second));
  return true;
}

void MessageService::EndWithNotice(const std::string& local_endpoint_id, const std::string& remote_endpoint_id,
                                   Senders entry) {
  if (entry.failed) {
    ForgetSender(entry.reliable);  // its failure resets it, after its own notice
  } else {
    StartDrain(remote_endpoint_id, entry.reliable);
  }
  Retire(nullptr, std::move(entry.unreliable), descriptor_listener_);
  ReleaseHeld(local_endpoint_id, remote_endpoint_id);
}

void MessageService::StartDrain(const std::string& remote_endpoint_id,
                                std::shared_ptr<LocalConnectionMessageSender> sender) {
  ForgetSender(sender);
  if (draining_.size() >= kMaxDrainingConnections) {
    Log(LogLevel::WARNING, "Resetting the stream to %s: %zu disconnects are delivering what was sent before them.",
        draining_.front().remote_endpoint_id.c_str(), draining_.size());
    EndDrain(0, true);
  }
  const std::chrono::milliseconds now = NowMs();
  draining_.push_back(Drain{sender, remote_endpoint_id, sender->BytesTaken(), now, false, {}});
  std::shared_ptr<SimpleOperationQueue> queue = PingQueue();
  queue->Start();
  std::weak_ptr<MessageService> weak_self = weak_from_this();
  std::weak_ptr<LocalConnectionMessageSender> weak_sender = sender;
  // The completion may run on this thread, under the lock: the queue takes it.
  sender->PostDisconnectRequest([queue, weak_self, weak_sender](bool ok, vantor::BufferPtr) {
    queue->AddOperation([weak_self, weak_sender, ok] {
      if (std::shared_ptr<MessageService> self = weak_self.lock()) self->OnNoticeDone(weak_sender, ok);
    });
  });
  if (drain_check_posted_) return;
  drain_check_posted_ = true;
  queue->AddOperationIn(kDrainCheckPeriod, [weak_self] {
    if (std::shared_ptr<MessageService> self = weak_self.lock()) self->CheckDrains();
  });
}

void MessageService::OnNoticeDone(const std::weak_ptr<LocalConnectionMessageSender>& sender, bool ok) {
  std::lock_guard<ServiceLock> lock(*mutex_);
  std::shared_ptr<LocalConnectionMessageSender> alive = sender.lock();
  if (!alive) return;
  const size_t drain = DrainOf(alive);
  if (drain == draining_.size()) return;
  if (!ok) {
    EndDrain(drain, false);  // the stream failed: it has ended
    return;
  }
  // Now the peer's end of the stream is awaited (see CheckDrains).
  draining_[drain].notice_out = true;
}

void MessageService::CheckDrains() {
  std::lock_guard<ServiceLock> lock(*mutex_);
  drain_check_posted_ = false;
  const std::chrono::milliseconds now = NowMs();
  for (size_t i = 0; i < draining_.size();) {
    Drain& drain = draining_[i];
    if (drain.sender->HasEnded()) {
      EndDrain(i, false);
      continue;
    }
    const uint64_t taken = drain.sender->BytesTaken();
    if (taken != drain.taken) {
      drain.taken = taken;
      drain.progress_at = now;
    }
    const bool waiting =
        !drain.notice_out || drain.sender->UnsentBytes() > 0 || drain.sender->UntakenBytes() > 0;
    if (waiting) {
      drain.all_taken_at = std::chrono::milliseconds(0);
      if (now - drain.progress_at >= kSendStallTimeout) {
        Log(LogLevel::WARNING,
            "Resetting the stream to %s: it took no byte of what was sent before the disconnect for %lld ms.",
            drain.remote_endpoint_id.c_str(), static_cast<long long>(kSendStallTimeout.count()));
        EndDrain(i, true);
        continue;
      }
    } else if (drain.all_taken_at.count() == 0) {
      drain.all_taken_at = now;
    } else if (now - drain.all_taken_at >= kDrainLinger) {
      // A peer of ours ends the stream once it has read the notice.
      Log(LogLevel::INFO, "Closing the stream to %s: it has taken everything but kept the stream %lld ms.",
          drain.remote_endpoint_id.c_str(), static_cast<long long>(kDrainLinger.count()));
      EndDrain(i, false);
      continue;
    }
    ++i;
  }
  if (draining_.empty()) return;
  drain_check_posted_ = true;
  std::weak_ptr<MessageService> weak_self = weak_from_this();
  std::shared_ptr<SimpleOperationQueue> queue = PingQueue();
  queue->Start();
  queue->AddOperationIn(kDrainCheckPeriod, [weak_self] {
    if (std::shared_ptr<MessageService> self = weak_self.lock()) self->CheckDrains();
  });
}

void MessageService::EndDrain(size_t index, bool reset) {
  std::shared_ptr<LocalConnectionMessageSender> sender = std::move(draining_[index].sender);
  draining_.erase(draining_.begin() + static_cast<std::ptrdiff_t>(index));
  if (reset) sender->ResetStreamOnClose();
  Retire(std::move(sender), nullptr, descriptor_listener_);
}

size_t MessageService::DrainOf(const std::shared_ptr<LocalConnectionMessageSender>& sender) const {
  size_t index = 0;
  while (index < draining_.size() && draining_[index].sender != sender) ++index;
  return index;
}

void MessageService::RemoveConnection(const std::string& local_endpoint_id,
                                      const std::string& remote_endpoint_id) {
  auto local = connections_.find(local_endpoint_id);
  if (local == connections_.end()) return;
  auto remote = local->second->find(remote_endpoint_id);
  if (remote == local->second->end()) return;
  if (remote->second.failed) {
    ForgetSender(remote->second.reliable);  // its failure resets it, after its own notice
  } else {
    RemoveSender(remote->second.reliable);
  }
  Retire(nullptr, std::move(remote->second.unreliable), descriptor_listener_);
  local->second->erase(remote);
  if (local->second->empty()) connections_.erase(local);
  ReleaseHeld(local_endpoint_id, remote_endpoint_id);
}

void MessageService::RemoveSender(const std::shared_ptr<LocalConnectionMessageSender>& sender) {
  ForgetSender(sender);
  Retire(sender, nullptr, descriptor_listener_);
}

void MessageService::ForgetSender(const std::shared_ptr<LocalConnectionMessageSender>& sender) {
  sender->MarkRemoved();
  sender->StopPings();
  auto it = std::find(senders_.begin(), senders_.end(), sender);
  if (it != senders_.end()) senders_.erase(it);
  awaiting_request_.erase(std::remove(awaiting_request_.begin(), awaiting_request_.end(), sender),
                          awaiting_request_.end());
  unanswered_.erase(std::remove(unanswered_.begin(), unanswered_.end(), sender), unanswered_.end());
}

std::string MessageService::ReserveEndpointName(const std::string& requested_name) {
  std::lock_guard<ServiceLock> lock(*mutex_);
  if (requested_name.empty()) {
    Log(LogLevel::WARNING, "No endpoint name specified; using default.");
    return std::string();
  }
  auto found = reserved_names_.find(requested_name);
  if (found == reserved_names_.end()) {
    reserved_names_[requested_name] = 1;
    return requested_name;
  }
  int n = found->second;
  std::string candidate;
  bool taken = true;  // the requested name itself is
  while (n < kMaxNameNumber && taken) {
    ++n;
    reserved_names_[requested_name] = n;
    candidate = requested_name + " (" + std::to_string(n) + ")";
    taken = reserved_names_.count(candidate) > 0;
  }
  reserved_names_[candidate] = 1;
  return candidate;
}

void MessageService::ReleaseEndpointName(const std::string& name) {
  std::lock_guard<ServiceLock> lock(*mutex_);
  auto found = reserved_names_.find(name);
  if (found == reserved_names_.end()) return;
  if (found->second == 1) {
    reserved_names_.erase(found);
  } else {
    --found->second;
  }
}

void MessageService::Stop() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
  std::lock_guard<ServiceLock> lock(*mutex_);
  auto udp_socket = std::move(udp_socket_);
  auto senders = std::make_shared<std::vector<std::shared_ptr<LocalConnectionMessageSender>>>();
  senders->swap(senders_);
  auto connections = std::make_shared<std::map<std::string, std::shared_ptr<ConnectionMap>>>();
  connections->swap(connections_);
  auto server = std::move(server_);
  auto listener = std::move(descriptor_listener_);
  server_listeners_.clear();
  awaiting_request_.clear();
  unanswered_.clear();
  held_.clear();  // their senders are among `senders`
  // Every delivering disconnect ends here, its stream reset.
  auto drains = std::make_shared<std::deque<Drain>>();
  drains->swap(draining_);
  // From here on nothing of the old connections is passed on or seen.
  for (auto& sender : *senders) sender->MarkRemoved();
  for (auto& local : *connections) {
    for (auto& remote : *local.second) remote.second.reliable->MarkRemoved();
  }
  // Not on the listener thread (it is joined here), so senders go right away.
  mutex_->Defer([udp_socket, senders, connections, drains, server, listener] {
    if (udp_socket) udp_socket->Close();  // the unreliable senders' reads fail
    for (Drain& drain : *drains) {
      drain.sender->ResetStreamOnClose();
      drain.sender->Stop();
    }
    drains->clear();
    for (auto& sender : *senders) {
      sender->StopPings();
      sender->Stop();
    }
    for (auto& local : *connections) {
      for (auto& remote : *local.second) {
        remote.second.reliable->StopPings();
        remote.second.reliable->Stop();
        if (remote.second.unreliable) remote.second.unreliable->Stop();
      }
    }
    senders->clear();
    connections->clear();
    if (server) server->StopListening();
    if (listener) listener->Stop();
  });
}

}  // namespace tovo
