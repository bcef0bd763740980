#pragma once

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "connections/jni/connection_msg.pb.h"
#include "connections/peer/peer_stream.h"
#include "connections/peer/request_dispatcher.h"
#include "connections/peer/request_message_handler.h"
#include "messaging/async_socket.h"
#include "messaging/message_sender.h"
#include "messaging/simple_future.h"
#include "runtime/simple_operation_queue.h"
#include "runtime/thread_name.h"

namespace tovo {

// At most this many reliable messages, or this many bytes of them, wait for
// the application per connection before the stream is no longer read.
constexpr size_t kMaxWaitingDeliveries = 256;
constexpr size_t kMaxWaitingDeliveryBytes = 4 * 1024 * 1024;
// A peer that sends or pings but has answered nothing of ours for this long
// is taken for dead, whatever else it sends.
constexpr std::chrono::milliseconds kMaxUnansweredPeriod{60000};

template <typename Resp>
using ResponseFuture = vantor::SimpleFuture<std::unique_ptr<Resp>>;

// The sender over one peer TCP stream: sends the peer requests and keeps the
// connection alive with pings. Created by std::make_shared and owned by the
// message service (its sender list and connection table); owns its stream,
// reader and handler. Sends may come from any thread; pings tick on the
// service's "MessageService" queue.
class LocalConnectionMessageSender
    : public vantor::MessageSender<RequestDispatcher, RequestMessageHandler>,
      public std::enable_shared_from_this<LocalConnectionMessageSender> {
 public:
  // Reading starts before this returns. `queue` (not null) runs the ping ticks
  // and resumes reading. `on_end` (may be empty) runs once when the stream has
  // ended: its read failed or it was closed.
  LocalConnectionMessageSender(std::unique_ptr<vantor::AsyncStreamSocket> stream, std::string name,
                               std::shared_ptr<RequestMessageHandler> handler,
                               std::shared_ptr<SimpleOperationQueue> queue,
                               std::function<void()> on_end = nullptr);
  ~LocalConnectionMessageSender() override;

  ResponseFuture<proto::LocalConnectionResponse> SendLocalConnectionRequest(
      const proto::LocalConnectionRequest& request);
  ResponseFuture<proto::AcceptConnectionResponse> SendAcceptConnectionRequest(
      const proto::AcceptConnectionRequest& request);
  ResponseFuture<proto::RejectConnectionResponse> SendRejectConnectionRequest(
      const proto::RejectConnectionRequest& request);
  ResponseFuture<proto::ReliableMessageResponse> SendReliableMessageRequest(
      const proto::ReliableMessageRequest& request);
  // The same request when nobody awaits its answer: nothing is kept for it, and
  // the answer is dropped when it arrives. `written` (may be empty) is held
  // until the frame has been written to the system, or has failed.
  void SendUnawaitedReliableMessageRequest(const proto::ReliableMessageRequest& request,
                                           std::shared_ptr<const void> written = nullptr);
  // The disconnect notice, behind the frames queued; `done` runs once it is
  // written or has failed.
  void PostDisconnectRequest(vantor::WriteCompletion done);

  // Pings now and every 10 s; `on_failure` runs once (with no lock held) when
  // the peer shows no sign of life, and pings stop. Ignored while pings run.
  // `owner` names who started them, for StopPingsOf. Each start begins a new
  // chain: ticks of an earlier one end, and the new one judges only pings it
  // sent itself.
  //
  // A ping that is not answered by the next tick fails, unless we paused
  // reading ourselves since (its answer may be sitting unread), or the peer
  // showed that it lives: frames from its stream arrived after the ping was
  // sent (its answer may be queued behind them), or a ping of its own arrived
  // shortly before (so a peer that paused reading, and so cannot read our
  // ping, is kept while it pings us). That last leeway ends once the peer has
  // answered nothing of ours (a ping or a message) for kMaxUnansweredPeriod:
  // a peer that only sends is reported 60-70 s after its last answer. A peer
  // whose TCP took bytes that waited for it between two ticks counts as
  // having answered then: it is reading, however far behind a backlog its
  // answers to our pings sit. A peer
  // that is gone shows none of these and is reported 10-20 s after its last
  // answer (up to 30 s when it pinged us just before our ping). Datagrams do
  // not count: only a working stream keeps a peer.
  void StartPings(std::function<void()> on_failure, const void* owner = nullptr);
  void StopPings();
  bool PingsRunning();
  // Stops the pings only when `owner` started them.
  void StopPingsOf(const void* owner);
  // One tick of the running chain.
  void Ping();
  // The handler notes each request and one-way message from the peer, and
  // each of its pings.
  void NotePeerFrame() { peer_frames_.fetch_add(1, std::memory_order_relaxed); }
  void NotePeerPing() { last_peer_ping_ms_ = NowMs().count(); }

  // Bytes of frames handed to the stream and not yet written to the system.
  size_t UnsentBytes() const { return stream_->QueuedWriteBytes(); }
  // The stream is reset, not closed, when it closes (see PeerStream).
  void ResetStreamOnClose() { stream_->ResetOnClose(); }
  // Bytes of ours the peer has taken (see AsyncStreamSocket::BytesTaken).
  uint64_t BytesTaken() { return stream_->BytesTaken(); }
  // Bytes handed to the system that the peer has not taken yet.
  size_t UntakenBytes() { return stream_->UntakenBytes(); }

  // Deliveries waiting for the application: each reliable message passed on
  // carries a token, counted (with `bytes`) until its last copy goes. Above
  // kMaxWaitingDeliveries or kMaxWaitingDeliveryBytes the stream is no longer
  // read, so TCP pushes back on the peer; once both fall to half, reading
  // resumes (on the "MessageService" queue, which then may deliver).
  IMessageService::DeliveryToken TakeDeliveryToken(size_t bytes);
  bool IsReadingPaused() const { return stream_->IsReadingPaused(); }
  // The stream has ended (see PeerStream::HasEnded).
  bool HasEnded() const { return stream_->HasEnded(); }
  // Frames and responses received from the peer so far.
  uint64_t FramesFromPeer() const { return peer_frames_.load(std::memory_order_relaxed) + ResponsesReceived(); }
  // The most deliveries that waited at once, for tests.
  size_t MostWaitingDeliveries() const;

  // The peer's address as the stream reported it at construction.
  std::shared_ptr<sockaddr> GetAddress() const { return address_; }

  // Set by the service, under its lock, when it lets go of this sender: from
  // then on the handler passes nothing on.
  void MarkRemoved() { removed_ = true; }
  bool IsRemoved() const { return removed_; }

 private:
  // Takes ownership of `stream`.
  LocalConnectionMessageSender(PeerStream* stream, std::string name,
                               std::shared_ptr<RequestMessageHandler> handler,
                               std::shared_ptr<SimpleOperationQueue> queue);

  // One tick of chain `generation`; a tick of an earlier chain ends it.
  void Tick(uint64_t generation);
  // ping_mutex_ held: whether the peer showed life since the last ping.
  bool PeerSeemsAlive(std::chrono::milliseconds now) const;
  // ping_mutex_ held: notes whether the peer took bytes that waited for it.
  void NoteTaken(std::chrono::milliseconds now);

  class Deliveries;

  template <typename Req, typename Resp>
  ResponseFuture<Resp> Request(PeerMessageId id, const Req& request,
                               std::chrono::milliseconds timeout = kPeerRequestTimeout);

  std::shared_ptr<SimpleOperationQueue> queue_;
  std::mutex ping_mutex_;  // a leaf but for the ping's own send
  std::function<void()> ping_failure_;
  const void* ping_owner_ = nullptr;
  std::shared_ptr<ResponseFuture<proto::PingResponse>> last_ping_;
  std::chrono::milliseconds last_ping_sent_{0};
  uint64_t ping_generation_ = 0;
  std::atomic<int64_t> last_peer_ping_ms_{0};
  std::atomic<uint64_t> peer_frames_{0};
  uint64_t frames_at_last_ping_ = 0;  // frames and responses from the peer when it went out
  // The stream's taken bytes at the last tick, whether bytes waited for the
  // peer then, and when it last took such bytes (0: never).
  uint64_t taken_at_last_tick_ = 0;
  bool waited_at_last_tick_ = false;
  std::chrono::milliseconds last_taken_{0};
  std::chrono::milliseconds chain_started_{0};
  std::shared_ptr<sockaddr> address_;
  PeerStream* stream_;  // owned by the base's channel, which lives as long as this
  std::shared_ptr<Deliveries> deliveries_;  // shared with the tokens
  std::atomic<bool> removed_{false};
};

// One-way: the disconnect notice (id 8193) on the stream.
vantor::SimpleFuture<bool> SendDisconnectRequest(LocalConnectionMessageSender& sender,
                                                 const proto::DisconnectRequest& request);

}  // namespace tovo
