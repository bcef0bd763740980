#include "connections/peer/local_connection_message_sender.h"

#include <algorithm>
#include <utility>

#include "runtime/log.h"

namespace tovo {
namespace {

constexpr std::chrono::milliseconds kPingPeriod{10000};
// How long before our ping a ping of the peer's still counts as a sign of
// life: both ends tick every 10 s, each a little late, so the peer's ping may
// fall just before ours.
constexpr std::chrono::milliseconds kPeerPingSlack{2000};
// What a waiting delivery costs besides its payload (the message objects and
// the queue entry that carry it to the application).
constexpr size_t kDeliveryOverhead = 256;

// Reports of the stream's end that must not run on the reporting thread go to
// the service's queue.
PeerStream::Defer DeferOn(const std::shared_ptr<SimpleOperationQueue>& queue) {
  if (!queue) return nullptr;
  return [queue](std::function<void()> work) {
    queue->Start();
    queue->AddOperation(std::move(work));
  };
}

}  // namespace

// The books of the deliveries waiting for the application. The counts are
// atomic; `mutex_` is taken only near the marks, to decide a pause or a
// resume, so whether reading is paused changes only under it. Inside it the
// stream pauses and unpauses, taking its own leaf lock and then the
// channel's read lock (and the listener's), neither of which is ever held
// while a token is released; the held read is issued after it is released.
class LocalConnectionMessageSender::Deliveries : public std::enable_shared_from_this<Deliveries> {
 public:
  Deliveries(PeerStream* stream, std::shared_ptr<SimpleOperationQueue> queue)
      : stream_(stream), queue_(std::move(queue)) {}

  IMessageService::DeliveryToken Take(const std::weak_ptr<LocalConnectionMessageSender>& sender, size_t bytes) {
    const size_t count = count_.fetch_add(1) + 1;
    const size_t total = bytes_.fetch_add(bytes) + bytes;
    size_t most = most_.load(std::memory_order_relaxed);
    while (count > most && !most_.compare_exchange_weak(most, count, std::memory_order_relaxed)) {
    }
    if (OverHigh(count, total) && !paused_.load()) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!paused_ && OverHigh(count_, bytes_)) {
        paused_ = true;
        stream_->PauseReading();
        // Releases that ran before the flag was set did not see it.
        if (UnderLow(count_, bytes_)) PostResume(sender);
      }
    }
    std::shared_ptr<Deliveries> self = shared_from_this();
    return IMessageService::DeliveryToken(this, [self, sender, bytes](const void*) { self->Release(sender, bytes); });
  }

  size_t Most() const { return most_.load(); }

 private:
  static bool OverHigh(size_t count, size_t bytes) {
    return count > kMaxWaitingDeliveries || bytes > kMaxWaitingDeliveryBytes;
  }
  static bool UnderLow(size_t count, size_t bytes) {
    return count <= kMaxWaitingDeliveries / 2 && bytes <= kMaxWaitingDeliveryBytes / 2;
  }

  void Release(const std::weak_ptr<LocalConnectionMessageSender>& sender, size_t bytes) {
    const size_t count = count_.fetch_sub(1) - 1;
    const size_t total = bytes_.fetch_sub(bytes) - bytes;
    if (!paused_.load() || !UnderLow(count, total)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (paused_) PostResume(sender);
  }

  // mutex_ held. Not here: the last copy may go on the application's thread,
  // under its locks, and the held read may deliver on the thread that issues it.
  void PostResume(const std::weak_ptr<LocalConnectionMessageSender>& sender) {
    if (resume_posted_) return;
    resume_posted_ = true;
    std::weak_ptr<Deliveries> weak = weak_from_this();
    queue_->Start();
    queue_->AddOperation([weak, sender] {
      std::shared_ptr<LocalConnectionMessageSender> alive = sender.lock();
      std::shared_ptr<Deliveries> self = weak.lock();
      if (alive && self) self->Resume();
    });
  }

  void Resume() {
    std::function<void()> issue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      resume_posted_ = false;
      if (!paused_) return;
      paused_ = false;
      issue = stream_->Unpause();
    }
    if (issue) issue();
  }

  PeerStream* stream_;  // lives as long as the sender, which Resume holds
  std::shared_ptr<SimpleOperationQueue> queue_;
  std::atomic<size_t> count_{0};
  std::atomic<size_t> bytes_{0};
  std::atomic<size_t> most_{0};
  std::mutex mutex_;
  std::atomic<bool> paused_{false};  // changed under mutex_
  bool resume_posted_ = false;       // guarded by mutex_
};

LocalConnectionMessageSender::LocalConnectionMessageSender(
    std::unique_ptr<vantor::AsyncStreamSocket> stream, std::string name,
    std::shared_ptr<RequestMessageHandler> handler, std::shared_ptr<SimpleOperationQueue> queue,
    std::function<void()> on_end)
    : LocalConnectionMessageSender(new PeerStream(std::move(stream), std::move(on_end), DeferOn(queue)),
                                   std::move(name), std::move(handler), queue) {}

LocalConnectionMessageSender::LocalConnectionMessageSender(PeerStream* stream, std::string name,
                                                           std::shared_ptr<RequestMessageHandler> handler,
                                                           std::shared_ptr<SimpleOperationQueue> queue)
    : MessageSender(std::unique_ptr<PeerStream>(stream), std::move(name), std::move(handler)),
      queue_(std::move(queue)),
      address_(stream->GetAddress()),
      stream_(stream),
      deliveries_(std::make_shared<Deliveries>(stream, queue_)) {
  // Pings and their answers go ahead of a backlog of messages.
  SetUrgentMessageId(kPingRequestId);
  // A reliable message's handler only hands it on, so a burst of them is
  // answered in one write.
  SetGatherableRequestId(kReliableMessageRequestId);
}

IMessageService::DeliveryToken LocalConnectionMessageSender::TakeDeliveryToken(size_t bytes) {
  return deliveries_->Take(weak_from_this(), bytes + kDeliveryOverhead);
}

size_t LocalConnectionMessageSender::MostWaitingDeliveries() const { return deliveries_->Most(); }

LocalConnectionMessageSender::~LocalConnectionMessageSender() = default;

template <typename Req, typename Resp>
ResponseFuture<Resp> LocalConnectionMessageSender::Request(PeerMessageId id, const Req& request,
                                                           std::chrono::milliseconds timeout) {
  return DoRequestResponse<Req, Resp>(id, timeout, request);
}

ResponseFuture<proto::LocalConnectionResponse> LocalConnectionMessageSender::SendLocalConnectionRequest(
    const proto::LocalConnectionRequest& request) {
  return Request<proto::LocalConnectionRequest, proto::LocalConnectionResponse>(kLocalConnectionRequestId, request);
}

ResponseFuture<proto::AcceptConnectionResponse> LocalConnectionMessageSender::SendAcceptConnectionRequest(
    const proto::AcceptConnectionRequest& request) {
  return Request<proto::AcceptConnectionRequest, proto::AcceptConnectionResponse>(kAcceptConnectionRequestId,
                                                                                  request);
}

ResponseFuture<proto::RejectConnectionResponse> LocalConnectionMessageSender::SendRejectConnectionRequest(
    const proto::RejectConnectionRequest& request) {
  return Request<proto::RejectConnectionRequest, proto::RejectConnectionResponse>(kRejectConnectionRequestId,
                                                                                  request);
}

ResponseFuture<proto::ReliableMessageResponse> LocalConnectionMessageSender::SendReliableMessageRequest(
    const proto::ReliableMessageRequest& request) {
  return Request<proto::ReliableMessageRequest, proto::ReliableMessageResponse>(kReliableMessageRequestId, request);
}

void LocalConnectionMessageSender::SendUnawaitedReliableMessageRequest(const proto::ReliableMessageRequest& request,
                                                                       std::shared_ptr<const void> written) {
  if (!written) {
    SendUnawaitedRequest(kReliableMessageRequestId, request);
    return;
  }
  SendUnawaitedRequest(kReliableMessageRequestId, request,
                       [written = std::move(written)](bool, vantor::BufferPtr) {});
}

void LocalConnectionMessageSender::PostDisconnectRequest(vantor::WriteCompletion done) {
  PostAutoMessage(kDisconnectRequestId, proto::DisconnectRequest(), std::move(done));
}

void LocalConnectionMessageSender::StartPings(std::function<void()> on_failure, const void* owner) {
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(ping_mutex_);
    if (ping_failure_) {
      Log(LogLevel::ERROR, "Already handling pings; ignoring StartPings().");
      return;
    }
    ping_failure_ = std::move(on_failure);
    ping_owner_ = owner;
    // A new chain: the earlier one's ticks end, and its last ping is not ours to judge.
    generation = ++ping_generation_;
    last_ping_.reset();
    chain_started_ = NowMs();
  }
  if (queue_) queue_->Start();
  Tick(generation);
}

void LocalConnectionMessageSender::StopPings() {
  std::lock_guard<std::mutex> lock(ping_mutex_);
  ping_failure_ = nullptr;
}

bool LocalConnectionMessageSender::PingsRunning() {
  std::lock_guard<std::mutex> lock(ping_mutex_);
  return static_cast<bool>(ping_failure_);
}

void LocalConnectionMessageSender::StopPingsOf(const void* owner) {
  std::lock_guard<std::mutex> lock(ping_mutex_);
  if (ping_owner_ == owner) ping_failure_ = nullptr;
}

void LocalConnectionMessageSender::Ping() {
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(ping_mutex_);
    generation = ping_generation_;
  }
  Tick(generation);
}

bool LocalConnectionMessageSender::PeerSeemsAlive(std::chrono::milliseconds now) const {
  if (last_ping_->IsReady() && last_ping_->Get() != nullptr) return true;  // answered
  // While we do not read, its answer may be waiting for us.
  if (stream_->IsReadingPaused() || stream_->LastResumed() >= last_ping_sent_) return true;
  // A peer that keeps sending but reads nothing of ours is kept only so long.
  const std::chrono::milliseconds last_answer =
      std::max({chain_started_, std::chrono::milliseconds(LastResponseMs()), last_taken_});
  if (now - last_answer >= kMaxUnansweredPeriod) return false;
  if (FramesFromPeer() != frames_at_last_ping_) return true;  // its answer may be behind those frames
  return std::chrono::milliseconds(last_peer_ping_ms_.load()) >= last_ping_sent_ - kPeerPingSlack;
}

void LocalConnectionMessageSender::NoteTaken(std::chrono::milliseconds now) {
  // Bytes that a peer that reads nothing still takes fill its buffer, and
  // while they do nothing waits here at a tick: only bytes that waited count.
  const uint64_t taken = stream_->BytesTaken();
  if (taken != taken_at_last_tick_ && waited_at_last_tick_) last_taken_ = now;
  taken_at_last_tick_ = taken;
  waited_at_last_tick_ = stream_->QueuedWriteBytes() > 0 || stream_->UntakenBytes() > 0;
}

void LocalConnectionMessageSender::Tick(uint64_t generation) {
  std::function<void()> failed;
  {
    std::lock_guard<std::mutex> lock(ping_mutex_);
    if (!ping_failure_ || generation != ping_generation_) return;  // the chain ends here
    NoteTaken(NowMs());
    if (last_ping_ && !PeerSeemsAlive(NowMs())) {
      failed = std::move(ping_failure_);
      ping_failure_ = nullptr;
    }
    if (!failed) {
      last_ping_sent_ = NowMs();
      frames_at_last_ping_ = FramesFromPeer();
      last_ping_ = std::make_shared<ResponseFuture<proto::PingResponse>>(
          Request<proto::PingRequest, proto::PingResponse>(kPingRequestId, proto::PingRequest(), kPingTimeout));
      if (queue_) {
        std::weak_ptr<LocalConnectionMessageSender> weak = weak_from_this();
        queue_->AddOperationIn(kPingPeriod, [weak, generation] {
          if (std::shared_ptr<LocalConnectionMessageSender> sender = weak.lock()) sender->Tick(generation);
        });
      }
    }
  }
  // Outside the lock: the action reports to the service, whose lock is taken
  // before this one elsewhere.
  if (failed) failed();
}

vantor::SimpleFuture<bool> SendDisconnectRequest(LocalConnectionMessageSender& sender,
                                                 const proto::DisconnectRequest& request) {
  return sender.SendAutoMessage(kDisconnectRequestId, request);
}

}  // namespace tovo
