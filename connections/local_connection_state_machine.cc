/*
 * Brings calls and reports from any thread to one worker as messages, and decides before queueing
 * which sends may enter. Requests and accepts open a peer's link on the caller's thread; sends
 * then check size, link and room in that order, and post only what passes. Reports from the
 * registry take the same queue, with the link bound at that moment so that the worker can spot
 * stale ones. Room is held by tokens that travel inside the messages and give their bytes back on
 * release, so dropping a message anywhere frees its room.
 */
#include "connections/local_connection_state_machine.h"

#include <utility>

#include "connections/active_state.h"
#include "connections/device_id.h"
#include "connections/local_connection_messages.h"
#include "connections/peer/message_service.h"
#include "runtime/log.h"
#include "runtime/thread_name.h"

namespace tovo {
namespace {

// The shortest time between two drop reports of one backlog. Each backlog keeps its own time, so
// outgoing and incoming drops do not silence each other.
constexpr std::chrono::milliseconds kUnreliableDropReportPeriod{1000};

}  // namespace

LocalConnectionStateMachine::LocalConnectionState::LocalConnectionState(StateMachine* owner,
                                                                        std::string name)
    : State(owner, std::move(name)) {}

// Returns 1 for any message without looking at it, so a derived state must override this to act on
// one.
int32_t LocalConnectionStateMachine::LocalConnectionState::processMessage(
    std::shared_ptr<Message> /*message*/) {
  return 1;
}

// The registry and the active state receive this pointer while the object is still being built, so
// their constructors may store it but must not call back through it. worker_pulse_ has to be
// declared before links_, which is given a copy of it. The endpoint id joins both ids: device
// "abc" and client 42 give "abc:42".
LocalConnectionStateMachine::LocalConnectionStateMachine(int64_t client_id,
                                                         const std::string& device_id,
                                                         const std::string& default_service_id,
                                                         std::shared_ptr<IMdnsService> mdns,
                                                         std::shared_ptr<IMessageService> message_service)
    : StateMachine("LocalConnectionStateMachine"),
      registry_(std::make_unique<LocalInstanceRegistry>(
          this, std::move(mdns), message_service, device_id, default_service_id,
          MakeEndpointId(device_id, client_id))),
      worker_pulse_(std::make_shared<WorkerPulse>(0)),
      links_(kMaxUnsentBytes, kMaxWorkerUnsentBytes, worker_pulse_),
      unreliable_(std::make_shared<UnreliableBacklog>(kMaxQueuedUnreliableBytes, "", "to be sent")),
      incoming_unreliable_(
          std::make_shared<UnreliableBacklog>(kMaxQueuedIncomingUnreliableBytes, " from peers", "for the application")),
      active_state_(std::make_shared<ActiveState>(this)),
      client_id_(client_id) {
  addState(active_state_);
  setInitialState(active_state_);
}

// Marks the withdrawal as done even if no clean-up ever ran, so that a successor waiting for this
// machine cannot hang on it.
LocalConnectionStateMachine::~LocalConnectionStateMachine() { withdrawal_->Done(); }

// May be called more than once. The flag is set under the lock so that a waiter between its check
// and its sleep does not miss the wake-up.
void LocalConnectionStateMachine::Withdrawal::Done() {
  std::lock_guard<std::mutex> lock(mutex_);
  done_ = true;
  done_cv_.notify_all();
}

// Returns at once when Done came first, as the flag is not reset; the predicate also covers
// spurious wake-ups.
void LocalConnectionStateMachine::Withdrawal::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  done_cv_.wait(lock, [this] { return done_; });
}

// True just while the withdrawal is still pending and the given thread is the one that has to
// carry it out.
bool LocalConnectionStateMachine::Withdrawal::HeldBy(std::thread::id thread) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !done_ && worker_ == thread;
}

// predecessor_ is a plain field that StopMayNotWait reads without a lock, so set it before other
// threads can reach this machine.
void LocalConnectionStateMachine::StartAfter(std::shared_ptr<Withdrawal> predecessor) {
  predecessor_ = std::move(predecessor);
}

// Tells whether waiting for the worker would deadlock. That is so on the worker itself, and also
// on the predecessor's worker while it has not withdrawn: this machine starts after that
// withdrawal, which would need the very thread that waits.
bool LocalConnectionStateMachine::StopMayNotWait() const {
  const std::thread::id self = std::this_thread::get_id();
  return IsWorkerThread() || (predecessor_ && predecessor_->HeldBy(self));
}

const std::string& LocalConnectionStateMachine::GetLocalDeviceId() const {
  return registry_->GetLocalDeviceId();
}

const std::string& LocalConnectionStateMachine::GetLocalEndpointId() const {
  return registry_->GetLocalEndpointId();
}

bool LocalConnectionStateMachine::IsWorkerThread() const {
  return worker_thread_.load() == std::this_thread::get_id();
}

void LocalConnectionStateMachine::PostConnectionRequest(const std::string& name,
                                                        const std::string& remote_endpoint_id,
                                                        const std::vector<uint8_t>& payload,
                                                        ConnectionResponseCallback response_callback,
                                                        IMessageListener* listener) {
  // The link is opened here, on the caller's thread, not when the worker reaches the request. A
  // send made right after this call therefore finds a link and is queued behind the request.
  SendMessage(std::make_shared<SendConnectionRequestData>(name, remote_endpoint_id, payload,
                                                          std::move(response_callback), listener,
                                                          links_.Open(remote_endpoint_id)));
}

void LocalConnectionStateMachine::PostAccept(const std::string& remote_endpoint_id,
                                             const std::vector<uint8_t>& payload, IMessageListener* listener) {
  SendMessage(std::make_shared<AcceptConnectionData>(remote_endpoint_id, payload, listener,
                                                     links_.Open(remote_endpoint_id)));
}

// Sends still queued go out first; waiting ones give up.
void LocalConnectionStateMachine::PostDisconnect(const std::string& remote_endpoint_id) {
  // Forgetting the link before posting makes later sends find none, while the disconnect takes its
  // place behind the sends already queued.
  links_.Forget(remote_endpoint_id);
  SendMessage(std::make_shared<SendDisconnectData>(remote_endpoint_id));
}

// Returns null both for a peer without a link and for one whose link has closed. Just the second
// case is reported here.
std::shared_ptr<PeerLink> LocalConnectionStateMachine::SendableLink(const std::string& remote_endpoint_id) {
  std::shared_ptr<PeerLink> link = links_.ForSend(remote_endpoint_id);
  if (link && link->IsClosed()) {
    ReportEnded(remote_endpoint_id, *link);
    return nullptr;
  }
  return link;
}

void LocalConnectionStateMachine::ReportEnded(const std::string& remote_endpoint_id, PeerLink& link) {
  // FirstDrop limits the warning to one per link, so a caller that keeps sending to an ended
  // connection does not flood the log.
  if (link.FirstDrop()) {
    Log(LogLevel::WARNING, "Connection with %s has ended; dropping messages to it.", remote_endpoint_id.c_str());
  }
}

void LocalConnectionStateMachine::SendReliable(const std::string& remote_endpoint_id,
                                               const std::vector<uint8_t>& payload) {
  // Checked before the link is looked up, so a refusal takes no room and leaves the connection
  // alone. A payload of exactly the limit passes; one byte more is refused.
  if (payload.size() > kMaxReliableMessageBytes) {
    Log(LogLevel::WARNING, "Refusing a reliable message of %zu bytes to %s: the largest is %zu.", payload.size(),
        remote_endpoint_id.c_str(), kMaxReliableMessageBytes);
    return;
  }
  std::shared_ptr<PeerLink> link = SendableLink(remote_endpoint_id);
  if (!link) return;
  PeerLink::Token token;
  // The overhead is added so that empty and tiny messages use up room too; otherwise any number of
  // them could be queued.
  const size_t bytes = payload.size() + kQueuedMessageOverhead;
  const bool on_worker = IsWorkerThread();
  // Admit may block here, but not on the worker: it is the thread that hands queued sends on, so
  // waiting there for room could last forever. The token is filled on admission and moves into the
  // message.
  switch (link->Admit(bytes, !on_worker, &token)) {
    case PeerLink::Admission::kAdmitted:
      SendMessage(std::make_shared<SendReliableMessageData>(remote_endpoint_id, payload, std::move(token)));
      // When the worker's own sends pile up, typically answers given from a listener, reading from
      // that peer is paused for a while, so that new messages do not call forth more answers than
      // it takes in.
      if (on_worker && link->WaitingBytes(true) > kAnswerPushbackBytes) {
        registry_->PauseReading(remote_endpoint_id, kAnswerPause);
      }
      return;
    case PeerLink::Admission::kClosed:
      ReportEnded(remote_endpoint_id, *link);
      return;
    case PeerLink::Admission::kOverBound:
      FailLink(remote_endpoint_id, link,
               std::to_string(link->WaitingBytes(on_worker)) +
                   " bytes sent from the manager's own thread wait to be sent to it, and a message of " +
                   std::to_string(payload.size()) + " more would pass the most they may hold, " +
                   std::to_string(kMaxWorkerUnsentBytes) + " (that thread does not wait for room)");
      return;
    case PeerLink::Admission::kStalled:
      FailLink(remote_endpoint_id, link,
               "a send waited for room while the manager's own thread was held in one call, with messages "
               "for it queued, for " +
                   std::to_string(kSendStallTimeout.count()) +
                   " ms (a lock its callbacks need may be held while sending)");
      return;
    case PeerLink::Admission::kDeferred:
      // Nothing is posted in this case, and the mark is the caller's sole sign of it. Current() is
      // used without a null check, so Admit may answer kDeferred just on a thread that has a
      // deferral in scope.
      ScopedSendDeferral::Current()->MarkDeferred();
      return;
    case PeerLink::Admission::kReleased:
      Log(LogLevel::INFO, "A send to %s that waited for room was called off; its message is dropped.",
          remote_endpoint_id.c_str());
      return;
  }
}

void LocalConnectionStateMachine::FailLink(const std::string& remote_endpoint_id,
                                           const std::shared_ptr<PeerLink>& link, const std::string& reason) {
  // The link closes at once (later sends are dropped); the connection's end
  // is reported as for a dead peer, from the peer service.
  if (link->Close(PeerLink::End::kFailed)) registry_->FailConnection(remote_endpoint_id, reason);
}

void LocalConnectionStateMachine::SendUnreliable(const std::vector<std::string>& remote_endpoint_ids,
                                                 const std::vector<uint8_t>& payload) {
  if (payload.size() > kMaxUnreliableMessageBytes) {
    Log(LogLevel::WARNING, "Refusing an unreliable message of %zu bytes: the largest is %zu.", payload.size(),
        kMaxUnreliableMessageBytes);
    return;
  }
  std::vector<std::string> connected;
  connected.reserve(remote_endpoint_ids.size());
  for (const std::string& id : remote_endpoint_ids) {
    // Peers without an open link are left out and the others still get the message. An id given
    // twice stays in the list twice.
    if (SendableLink(id)) connected.push_back(id);
  }
  if (connected.empty()) return;
  std::shared_ptr<const void> token;
  // Room is taken once for the message, however many peers it goes to. On refusal this returns
  // before the report below, so drops are logged when a later message gets in or when
  // ReportUnreliableDrops is called.
  if (!AdmitUnreliable(unreliable_, payload.size() + kQueuedMessageOverhead, &token)) return;
  ReportDrops(*unreliable_, false);
  SendMessage(std::make_shared<SendUnreliableMessageData>(std::move(connected), payload, std::move(token)));
}

bool LocalConnectionStateMachine::AdmitUnreliable(const std::shared_ptr<UnreliableBacklog>& backlog, size_t bytes,
                                                  std::shared_ptr<const void>* token) {
  // The bytes are added first and taken back on refusal, so two threads cannot both claim the same
  // last room. A message that finds the backlog empty is let in whatever its size. With a bound of
  // 1000 and 900 waiting, 100 more pass and 101 are refused. The token's deleter holds the backlog
  // itself, so a token may outlive the machine.
  const size_t before = backlog->bytes.fetch_add(bytes);
  if (before > 0 && before + bytes > backlog->bound) {
    backlog->bytes.fetch_sub(bytes);
    // The count is raised before the flag, so that whoever sees the flag for this drop finds it
    // counted.
    backlog->dropped.fetch_add(1);
    backlog->dropping.store(true);
    return false;
  }
  *token = std::shared_ptr<const void>(backlog.get(), [backlog, bytes](const void*) { backlog->bytes.fetch_sub(bytes); });
  return true;
}

void LocalConnectionStateMachine::ReportUnreliableDrops(bool now) {
  ReportDrops(*unreliable_, now);
  ReportDrops(*incoming_unreliable_, now);
}

// At most one line a second, however often the backlog fills.
void LocalConnectionStateMachine::ReportDrops(UnreliableBacklog& backlog, bool now) {
  if (!backlog.dropping.load()) return;
  const int64_t ms = NowMs().count();
  // Returning here leaves the flag set, so the drops are kept for a later call: with the last
  // report at 4300 ms, a call at 5000 ms is too early and one at 5300 ms reports. A true now skips
  // the wait.
  if (!now && ms - backlog.reported_ms.load() < kUnreliableDropReportPeriod.count()) return;
  // The exchange picks one reporter among threads that get here together.
  if (!backlog.dropping.exchange(false)) return;
  backlog.reported_ms.store(ms);
  const uint64_t dropped = backlog.dropped.exchange(0);
  // Zero is possible: a drop may be counted and reported by another thread just before its own
  // flag is set, which leaves a flag with nothing behind it.
  if (dropped == 0) return;
  Log(LogLevel::WARNING, "Dropped %llu unreliable messages%s: more than %zu bytes of them waited %s.",
      static_cast<unsigned long long>(dropped), backlog.from, backlog.bound, backlog.wait);
}

// Sends that wait for room on any of these links give up, and later ones are dropped, without the
// worker having to run.
void LocalConnectionStateMachine::CloseLinks() { links_.CloseAll(); }

// Takes effect for messages already queued, too, as the flag is looked at when they are reached
// and not when they are posted.
void LocalConnectionStateMachine::DropDeliveries() { dropping_deliveries_.store(true); }

// Must run on the worker, since it handles the queue in place. The clean-up comes last so that
// operations posted earlier still find their connections.
void LocalConnectionStateMachine::CleanUpNow() {
  // What the application posted before Stop still runs, in order; what
  // peers and the engine reported meanwhile is dropped.
  active_state_->BeginDraining();
  HandlePostedMessagesNow();
  active_state_->CleanUp(nullptr);
}

// This and the reports that follow do no work on the reporting thread; they copy their arguments
// into a message, so the caller's references need not outlive the call.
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
  // The stop count is read at posting time, which lets the worker recognize a report that was
  // queued before a discovery was stopped.
  SendMessage(std::make_shared<InstanceFoundData>(service_id, details, app_identifiers, discovery_stops_.load()));
}

void LocalConnectionStateMachine::OnInstanceRemoved(const std::string& service_id,
                                                    const std::string& endpoint_id) {
  SendMessage(std::make_shared<InstanceRemovedData>(service_id, endpoint_id, discovery_stops_.load()));
}

void LocalConnectionStateMachine::OnDiscoveryError(const std::string& service_id) {
  SendMessage(std::make_shared<InstanceDiscoveryErrorData>(service_id));
}

// Events of a connection carry the link bound to it now: the worker may
// have moved on to another connection of the same peer by the time it sees
// them. An event that ends the connection closes its link at once, so sends
// waiting for room give up without waiting for the worker.
void LocalConnectionStateMachine::OnConnectionResponse(const ConnectionResponse& response) {
  std::shared_ptr<PeerLink> link = links_.Bound(response.remote_endpoint_id);
  // An accepted answer leaves the link open. Any other status ends the attempt, and sends queued
  // on the hope of acceptance must not go on waiting.
  if (link && response.status != ConnectionResponse::kAccepted) link->Close();
  SendMessage(std::make_shared<SendConnectionResponseData>(response, std::move(link)));
}

// Unreliable messages waiting for the application are bounded here; their
// token goes with the message, as a reliable one's delivery token does.
void LocalConnectionStateMachine::OnMessage(const std::string& remote_endpoint_id,
                                            const std::vector<uint8_t>& payload, bool reliable) {
  std::shared_ptr<const void> token;
  if (!reliable) {
    // A refused message returns before PostDelivery, so it is not counted among the queued
    // deliveries. A reliable one skips the bound and is posted with a null token.
    if (!AdmitUnreliable(incoming_unreliable_, payload.size() + kQueuedMessageOverhead, &token)) return;
    ReportDrops(*incoming_unreliable_, false);
  }
  PostDelivery(std::make_shared<ReceiveMessageData>(remote_endpoint_id, payload, reliable, std::move(token),
                                                    links_.Bound(remote_endpoint_id)));
}

// The token goes with the message, which is released once it has been handled.
void LocalConnectionStateMachine::OnReliableDelivery(const std::string& remote_endpoint_id,
                                                     const std::vector<uint8_t>& payload,
                                                     std::shared_ptr<const void> token) {
  PostDelivery(std::make_shared<ReceiveMessageData>(remote_endpoint_id, payload, true, std::move(token),
                                                    links_.Bound(remote_endpoint_id)));
}

// Every message from a peer is counted as it is queued; the active state
// counts it off as it reaches it, delivered or dropped.
void LocalConnectionStateMachine::PostDelivery(std::shared_ptr<ReceiveMessageData> message) {
  // Counted before posting: the worker could otherwise reach the message and count it off before
  // it had been counted at all.
  queued_deliveries_.fetch_add(1);
  SendMessage(std::move(message));
}

void LocalConnectionStateMachine::OnDisconnect(const std::string& remote_endpoint_id) {
  std::shared_ptr<PeerLink> link = links_.Bound(remote_endpoint_id);
  // Closed before the event is posted, so a sender blocked on this link is freed even while the
  // worker is busy. Without a bound link the event is still posted, with null.
  if (link) link->Close();
  SendMessage(std::make_shared<ReceiveDisconnectData>(remote_endpoint_id, std::move(link)));
}

}  // namespace tovo
