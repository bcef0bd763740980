#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "bridge/i_orlith_request_message_handler.h"
#include "messaging/kel_message.h"

namespace tovo_orlith {

// Message ids of the IPC protocol (the envelope's message_id).
enum IpcMessageId : uint32_t {
  kCreateLocalConnectionManagerId = 1,
  kDeleteLocalConnectionManagerId = 2,
  kStartAdvertisingId = 3,
  kStopAdvertisingId = 4,
  kStartDiscoveryId = 5,
  kStopDiscoveryId = 6,
  kSendConnectionRequestId = 9,
  kAcceptConnectionRequestId = 10,
  kRejectConnectionRequestId = 11,
  kDisconnectFromEndpointId = 12,
  kStopAllEndpointsId = 13,
  // One-way commands, Java side to native.
  kCommandSendReliableMessageId = 1001,
  kCommandSendUnreliableMessageId = 1002,
  // One-way events, native to the Java side.
  kAutoStartAdvertisingResultId = 8192,
  kAutoConnectionRequestId = 8193,
  kAutoEndpointFoundId = 8196,
  kAutoEndpointLostId = 8197,
  kAutoConnectionResponseId = 8198,
  kAutoMessageReceivedId = 8199,
  kAutoDisconnectId = 8200,
};

// The dispatcher of the IPC sender: decodes each request or command by its id
// and hands it to the handler; a request's response goes back under the
// request's id and sequence. Owned by the IPC sender. Frames arrive on its
// listener thread, which handles each one itself while nothing is queued,
// unless it is a reliable command that would wait for room; that one and
// every frame read behind it are queued, and a dispatch thread of our own
// hands them to the handler one at a time, in the order they were read.
// Payloads that do not parse are handled with what was read.
//
// Why two threads: a reliable command may wait for its connection to take the
// message (as long as the peer lives), and the Java side must still find its
// writes taken meanwhile, or a Java thread that also reads the events would
// block in its write and read nothing. So the listener thread keeps reading
// into the backlog, up to kMaxBacklogBytes (past it, it waits for room and
// the Java side's writes back up in its pipe). A Delete or StopAllEndpoints
// read while a command of the same client waits ends that wait at once: the
// command's message is dropped, as a stop from another thread drops it.
//
// Locking: one mutex, a leaf, guards the backlog and the clients being
// stopped; it is never held across a call into the handler. The listener
// thread waits (for room) only on the dispatch thread, which waits only in
// the handler; the handler's waits end without the listener thread (see
// OrlithRequestMessageHandler).
class OrlithIpcRequestDispatcher {
 public:
  using Reply = std::function<void(vantor::CommandHeader, std::string)>;

  // Frames read and not yet handled, each counting its payload and
  // kFrameOverhead; one frame always finds room in an empty backlog.
  static constexpr size_t kMaxBacklogBytes = 16 * 1024 * 1024;
  static constexpr size_t kFrameOverhead = 256;

  explicit OrlithIpcRequestDispatcher(std::shared_ptr<IOrlithRequestMessageHandler> handler);
  // Frames not yet handled are dropped; waits for the one being handled,
  // whose reliable command is called off.
  ~OrlithIpcRequestDispatcher();
  OrlithIpcRequestDispatcher(const OrlithIpcRequestDispatcher&) = delete;
  OrlithIpcRequestDispatcher& operator=(const OrlithIpcRequestDispatcher&) = delete;

  // Requests of unknown ids are logged and left unanswered.
  void HandleRequest(const std::string& payload, const vantor::CommandHeader& header, Reply reply);
  // One-way messages other than the two commands are logged and dropped.
  void HandleAutoMessage(const std::string& payload, const vantor::CommandHeader& header);

 private:
  struct Frame;
  struct Backlog;
  void Enqueue(Frame frame);
  static void Serve(const std::shared_ptr<Backlog>& backlog);
  static void Dispatch(Backlog& backlog, Frame& frame);
  // On the listener thread, with nothing queued: handles `frame` unless it is
  // a reliable command that would wait for room (false; nothing was sent).
  static bool DispatchWithoutWaiting(Backlog& backlog, Frame& frame);

  std::shared_ptr<Backlog> backlog_;
  std::thread thread_;
};

}  // namespace tovo_orlith
