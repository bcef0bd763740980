#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connections/peer/i_message_service.h"
#include "connections/peer/local_connection_message_sender.h"
#include "connections/peer/local_connection_unreliable_sender.h"
#include "connections/peer/service_lock.h"
#include "messaging/async_socket.h"
#include "runtime/simple_operation_queue.h"

namespace vantor {
class DescriptorListener;
class KelMessageServer;
class MultiplexingUdpSocket;
}  // namespace vantor

namespace tovo {

// The port of the TCP listener, the UDP socket and every peer's UDP end.
extern int message_service_port;

// The most bytes of frames that one connection holds unsent. A reliable
// message that would take it past this (one finds room on an empty queue
// whatever its size) is refused (SendReliableMessage returns false), and the
// connection fails: pings stop, nothing more is sent to it, the listener's
// OnDisconnect follows on the "MessageService" queue, and the peer is told
// soon: a disconnect notice follows the frames still queued, and the stream
// is reset once the notice is out (at the latest after 1 s), so a peer that
// reads slowly sees the end at its next read or ping rather than behind the
// backlog. Callers that bound their own backlog (the manager) send counted
// messages, to which this bound does not apply.
constexpr size_t kMaxUnsentBytes = 8 * 1024 * 1024;
// The largest payload of a reliable message: its frame stays well under the
// 16 MiB a stream reader takes. Larger ones are refused, and the connection
// stays.
constexpr size_t kMaxReliableMessageBytes = 8 * 1024 * 1024;
// The largest payload of an unreliable message: with the largest one-way
// sequence number its frame fills one 2048-byte datagram.
constexpr size_t kMaxUnreliableMessageBytes = 2025;
// How long a stuck wait lasts: a disconnect that delivers in the background
// resets the stream once the peer has taken no byte for this long, and a
// manager's reliable send that waits for room fails the connection once the
// manager's own thread has been held this long with its messages queued (the
// caller may hold what the manager's callbacks wait for).
constexpr std::chrono::milliseconds kSendStallTimeout{10000};
// An accepted stream that has sent no connection request by then is closed.
constexpr std::chrono::milliseconds kHandshakeTimeout{10000};
// The most accepted streams waiting for their connection request; a new one
// beyond it closes the oldest. Connections are never closed for this.
constexpr size_t kMaxStreamsAwaitingRequest = 128;
// The most connection requests filed with the application and not yet
// accepted or rejected, over all local endpoints; a new one beyond it drops
// the oldest (its stream is closed; an acceptance of it then finds it gone).
constexpr size_t kMaxUnansweredRequests = 256;
// The most connections that a disconnect (Disconnect with a notice,
// DisconnectAll) has left to deliver in the background; a new one beyond it
// resets the oldest. Each holds at most its unsent frames (for the manager,
// kMaxUnsentBytes: 8 MiB), so all of them at most 32 x 8 MiB = 256 MiB.
constexpr size_t kMaxDrainingConnections = 32;
// How long a delivering disconnect whose bytes the peer's TCP has all taken
// waits for the peer to end the stream (it does once it has read the
// notice) before it closes the stream itself.
constexpr std::chrono::milliseconds kDrainLinger{60000};

// The peer connection service of the process: listens for peers on TCP, opens
// connections to discovered ones, keeps each local endpoint's connections and
// hands what peers send to that endpoint's listener. Created by
// std::make_shared(name); shared by the managers and the host bridge, which
// calls Stop before it lets go. Owns its listener thread, server, UDP socket,
// ping queue and senders; listeners are not owned. Every operation may be
// called from any thread; events arrive on its listener thread (and failed
// pings on its "MessageService" queue).
class MessageService : public IMessageService,
                       public IConnectionRequestHandler,
                       public std::enable_shared_from_this<MessageService> {
 public:
  explicit MessageService(const std::string& name);
  ~MessageService() override;
  MessageService(const MessageService&) = delete;
  MessageService& operator=(const MessageService&) = delete;

  int GetPort() override;
  bool AddServerListener(const std::string& local_endpoint_id, IMessageListener* listener) override;
  bool RemoveServerListener(const std::string& local_endpoint_id) override;
  void AddInstanceAddress(const std::string& endpoint_id, const sockaddr* address) override;
  bool SendConnectionRequest(const std::string& local_endpoint_id, const std::string& name,
                             const std::string& remote_endpoint_id, const std::vector<uint8_t>& payload,
                             IMessageListener* listener) override;
  bool AcceptConnection(const std::string& local_endpoint_id, const std::string& remote_endpoint_id,
                        const std::vector<uint8_t>& payload, IMessageListener* listener) override;
  bool SendReliableMessage(const std::string& local_endpoint_id, const std::string& remote_endpoint_id,
                           const std::vector<uint8_t>& payload) override;
  bool SendCountedReliableMessage(const std::string& local_endpoint_id, const std::string& remote_endpoint_id,
                                  const std::vector<uint8_t>& payload, std::shared_ptr<const void> written) override;
  void FailConnection(const std::string& local_endpoint_id, const std::string& remote_endpoint_id,
                      const std::string& reason) override;
  void PauseReading(const std::string& local_endpoint_id, const std::string& remote_endpoint_id,
                    std::chrono::milliseconds pause) override;
  void SendUnreliableMessage(const std::string& local_endpoint_id,
                             const std::vector<std::string>& remote_endpoint_ids,
                             const std::vector<uint8_t>& payload) override;
  // Returns after the peer answered or 1000 ms passed.
  bool RejectConnection(const std::string& local_endpoint_id, const std::string& remote_endpoint_id) override;
  bool IsConnected(const std::string& local_endpoint_id, const std::string& remote_endpoint_id) override;
  // With notify, the connection is gone from the table at once (a new
  // request to the same peer is not a duplicate) and what was sent before
  // is delivered in the background, then the notice (see StartDrain).
  bool Disconnect(const std::string& local_endpoint_id, const std::string& remote_endpoint_id,
                  bool notify) override;
  bool DisconnectAll(const std::string& local_endpoint_id) override;
  std::string ReserveEndpointName(const std::string& requested_name) override;
  void ReleaseEndpointName(const std::string& name) override;
  // Closes every connection without notices, resets every stream still
  // delivering a disconnect, and stops the server and the listener thread.
  // Not to be called from a listener callback.
  void Stop() override;

  void OnConnectionRequest(std::shared_ptr<LocalConnectionMessageSender> sender,
                           proto::LocalConnectionRequest request,
                           std::function<void(proto::LocalConnectionResponse)> respond) override;
  void OnRequestWithdrawn(std::shared_ptr<LocalConnectionMessageSender> sender) override;

  // For tests: a connection's bytes not yet sent, and the most reliable
  // messages that waited for the application at once (0 without the pair).
  size_t UnsentBytes(const std::string& local_endpoint_id, const std::string& remote_endpoint_id);
  size_t MostWaitingDeliveries(const std::string& local_endpoint_id, const std::string& remote_endpoint_id);

 private:
  struct Senders {
    bool connected = false;
    std::shared_ptr<LocalConnectionMessageSender> reliable;
    std::shared_ptr<LocalConnectionUnreliableSender> unreliable;
    // The connection's handler, once it has one (not an accepted stream's first).
    std::weak_ptr<RequestMessageHandler> handler;
    // Set when the connection failed (see kMaxUnsentBytes): it is reported
    // already and its stream is being reset.
    bool failed = false;
    // While a PauseReading runs: the holder of what keeps the stream's
    // delivery bound full.
    std::weak_ptr<const void> pause;
  };
  using ConnectionMap = std::map<std::string, Senders>;
  // A disconnected connection whose frames and notice are still going out.
  struct Drain {
    std::shared_ptr<LocalConnectionMessageSender> sender;
    std::string remote_endpoint_id;
    uint64_t taken = 0;                       // the stream's taken bytes when last seen to move
    std::chrono::milliseconds progress_at{0};  // when they last moved
    bool notice_out = false;                  // the notice has been written to the system
    std::chrono::milliseconds all_taken_at{0};  // when the peer had taken everything (0: not yet)
  };
  // A connection request that came while an earlier connection of the same
  // pair was still held; filed once that one is gone.
  struct HeldRequest {
    std::shared_ptr<LocalConnectionMessageSender> sender;
    proto::LocalConnectionRequest request;
    std::function<void(proto::LocalConnectionResponse)> respond;
  };
  using Pair = std::pair<std::string, std::string>;  // local, remote
  using SenderSlot = std::shared_ptr<std::weak_ptr<LocalConnectionMessageSender>>;

  // Without the lock (a new sender's reader must not start under it).
  std::shared_ptr<LocalConnectionMessageSender> CreateReliableSender(
      std::shared_ptr<RequestMessageHandler> handler, std::unique_ptr<vantor::AsyncStreamSocket> stream,
      std::shared_ptr<SimpleOperationQueue> queue, std::function<void()> on_end = nullptr);
  // Empty when there is no UDP socket.
  std::shared_ptr<LocalConnectionUnreliableSender> CreateUnreliableSender(
      const std::shared_ptr<LocalConnectionMessageSender>& reliable,
      std::shared_ptr<RequestMessageHandler> handler, std::shared_ptr<vantor::MultiplexingUdpSocket> udp);

  // All of these run with the lock held.
  bool EnsureDescriptorListener();
  std::shared_ptr<vantor::MultiplexingUdpSocket> SharedUdpSocket();
  std::shared_ptr<SimpleOperationQueue> PingQueue();
  // Stops senders that were built but not filed.
  void Discard(std::shared_ptr<LocalConnectionMessageSender> reliable,
               std::shared_ptr<LocalConnectionUnreliableSender> unreliable,
               std::shared_ptr<vantor::DescriptorListener> listener);
  // Stops removed senders once the lock is released and lets go of them.
  void Retire(std::shared_ptr<LocalConnectionMessageSender> reliable,
              std::shared_ptr<LocalConnectionUnreliableSender> unreliable,
              std::shared_ptr<vantor::DescriptorListener> listener);
  Senders* FindConnection(const std::string& local_endpoint_id, const std::string& remote_endpoint_id);
  // The table entry that `sender` is the stream of, or null.
  Senders* FindConnectionOf(const std::shared_ptr<LocalConnectionMessageSender>& sender, std::string* local_endpoint_id,
                            std::string* remote_endpoint_id);
  void RemoveConnection(const std::string& local_endpoint_id, const std::string& remote_endpoint_id);
  void RemoveSender(const std::shared_ptr<LocalConnectionMessageSender>& sender);
  // Takes the sender out of `senders_` and marks it removed; the caller stops it.
  void ForgetSender(const std::shared_ptr<LocalConnectionMessageSender>& sender);
  // A counted message is bounded by its caller, not by the connection's
  // bound; `written`, if any, is held until the frame is written.
  bool SendReliable(const std::string& local_endpoint_id, const std::string& remote_endpoint_id,
                    const std::vector<uint8_t>& payload, bool counted, std::shared_ptr<const void> written);
  // The connection fails as described at kMaxUnsentBytes; `reason` is logged.
  void Fail(const std::string& remote_endpoint_id, Senders* entry, const std::string& reason);
  // Takes a connection out of the table: a failed one is left to its
  // failure's own close, any other one delivers what is queued and then the
  // notice in the background (StartDrain). Then a request held for the pair
  // is filed.
  void EndWithNotice(const std::string& local_endpoint_id, const std::string& remote_endpoint_id, Senders entry);
  // The delivery of a disconnected connection: reading goes on (and passes
  // nothing on), pings are answered, the notice follows the queued frames.
  // It ends when the peer ends the stream, when the peer has taken every
  // byte and then kDrainLinger passed, or with a reset once the peer took no
  // byte for kSendStallTimeout, the slot is needed or the service stops.
  void StartDrain(const std::string& remote_endpoint_id, std::shared_ptr<LocalConnectionMessageSender> sender);
  // On the ping queue.
  void OnNoticeDone(const std::weak_ptr<LocalConnectionMessageSender>& sender, bool ok);
  void CheckDrains();
  // Ends the drain at `index`; `reset` resets its stream.
  void EndDrain(size_t index, bool reset);
  // The index of `sender`'s drain, or the count when it has none.
  size_t DrainOf(const std::shared_ptr<LocalConnectionMessageSender>& sender) const;
  // Files a request with the endpoint's listener and answers it (the table
  // has no entry for the pair).
  void FileRequest(const std::shared_ptr<LocalConnectionMessageSender>& sender,
                   const proto::LocalConnectionRequest& request,
                   const std::function<void(proto::LocalConnectionResponse)>& respond);
  // The pair's entry is gone: a request held for it is filed, on the queue.
  void ReleaseHeld(const std::string& local_endpoint_id, const std::string& remote_endpoint_id);
  void OnHeldTurn(const Pair& pair);
  // Drops the held request of `sender`, if it holds one; true if it did.
  bool DropHeld(const std::shared_ptr<LocalConnectionMessageSender>& sender);

  // On the listener thread.
  void OnAccepted(const std::weak_ptr<vantor::DescriptorListener>& server_listener, bool ok,
                  std::unique_ptr<vantor::AsyncStreamSocket> stream);
  // A stream has ended (any thread): a connection made or accepted is
  // reported as ended, a request not yet accepted is dropped, and a stream
  // that is neither gives up its sender.
  void OnStreamEnded(const SenderSlot& slot);
  // The end report of the stream in `slot`, set once the sender is filed.
  std::function<void()> EndReport(const SenderSlot& slot);
  // On the ping queue: closes the stream if it still has sent no request.
  void OnHandshakeTimeout(const std::shared_ptr<LocalConnectionMessageSender>& sender);

  const std::string name_;
  const int port_;
  std::map<std::string, std::shared_ptr<sockaddr>> addresses_;
  std::map<std::string, IMessageListener*> server_listeners_;
  std::vector<std::shared_ptr<LocalConnectionMessageSender>> senders_;
  std::map<std::string, std::shared_ptr<ConnectionMap>> connections_;
  std::shared_ptr<vantor::DescriptorListener> descriptor_listener_;
  std::shared_ptr<vantor::KelMessageServer> server_;
  std::shared_ptr<vantor::MultiplexingUdpSocket> udp_socket_;
  std::map<std::string, int> reserved_names_;
  // Accepted streams without a connection request yet, oldest first.
  std::deque<std::shared_ptr<LocalConnectionMessageSender>> awaiting_request_;
  // Requests filed and not yet answered, oldest first (kMaxUnansweredRequests).
  std::deque<std::shared_ptr<LocalConnectionMessageSender>> unanswered_;
  // At most one per pair: a newer request replaces an older one.
  std::map<Pair, HeldRequest> held_;
  // Oldest first (kMaxDrainingConnections).
  std::deque<Drain> draining_;
  bool drain_check_posted_ = false;

  // Guards every member above and below. Lock arrangement:
  // - The listener thread takes it while it holds the framework's delivery
  //   locks (a reader's mutex, a channel's delivery): when a handler passes an
  //   event on (the whole listener call runs under it, together with the check
  //   that the sender has not been removed), in the accept callback and when
  //   an accepted stream ends. Every other thread takes it holding no
  //   framework lock and no ping_mutex.
  // - Under it, threads only keep books and write (a write never waits for
  //   the listener thread). New senders are built with it released, since
  //   their readers' locks are the kind the listener thread holds when it
  //   takes this one, and filed after the table is checked again. What can
  //   wait for the listener thread (stopping a sender, waiting for a
  //   rejection's answer, stopping the server or the listener)
  //   goes to ServiceLock::Defer and runs after the outermost release; such a
  //   wait is skipped on the listener thread itself.
  // - Removing a sender marks it removed under the lock before it is stopped,
  //   so it passes nothing on afterwards. A sender's ping_mutex is taken after
  //   this lock or alone; a failed ping's action runs without ping_mutex.
  // - The completion of a write made under it (a disconnect's notice) may run
  //   on the writing thread, inside it, so it only posts to the
  //   "MessageService" queue, which takes the lock afresh. Held requests and
  //   the background deliveries are looked after there too.
  // So no thread waits, holding this lock, for a thread that waits for it.
  std::shared_ptr<ServiceLock> mutex_;
  std::shared_ptr<SimpleOperationQueue> queue_;
  // Serialises starting and stopping the server (AddServerListener, Stop);
  // taken before mutex_, never on the listener thread.
  std::mutex lifecycle_mutex_;
};

}  // namespace tovo
