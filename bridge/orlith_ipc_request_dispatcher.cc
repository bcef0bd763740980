#include "bridge/orlith_ipc_request_dispatcher.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "bridge/ipc_pipe_channel.h"
#include "connections/peer_links.h"
#include "runtime/log.h"
#include "runtime/thread_name.h"

namespace tovo_orlith {

struct OrlithIpcRequestDispatcher::Frame {
  std::string payload;
  vantor::CommandHeader header;
  Reply reply;                // set for a request
  int64_t stopped_client = 0;  // for a Delete or StopAllEndpoints
  bool stops = false;
  size_t cost() const { return payload.size() + kFrameOverhead; }
};

struct OrlithIpcRequestDispatcher::Backlog {
  explicit Backlog(std::shared_ptr<IOrlithRequestMessageHandler> h) : handler(std::move(h)) {}

  // Whether a reliable command of `client_id` should stop waiting.
  bool Released(int64_t client_id) {
    std::lock_guard<std::mutex> lock(mutex);
    return ending || stopping.count(client_id) != 0;
  }

  const std::shared_ptr<IOrlithRequestMessageHandler> handler;
  std::mutex mutex;
  std::condition_variable ready;  // a frame was queued, or ending
  std::condition_variable room;   // a frame was handled
  std::deque<Frame> frames;
  size_t bytes = 0;  // of the frames queued and the one being handled
  // Clients with a Delete or StopAllEndpoints read and not yet handled.
  std::map<int64_t, int> stopping;
  bool ending = false;
};

namespace {

// Decodes one request (whatever parses; the outcome is not consulted) and has
// the handler answer it through a function that frames the response as the
// reply to `header`. Required fields need not be set in the response.
template <typename Req, typename Resp>
void DoResponse(const std::string& payload, const vantor::CommandHeader& header,
                IOrlithRequestMessageHandler& handler, OrlithIpcRequestDispatcher::Reply reply) {
  Req request;
  (void)request.ParseFromString(payload);
  std::function<void(Resp)> respond = [reply = std::move(reply), header](Resp response) {
    // What the native side owes the Java side: bounded by the pipe channel.
    IpcPipeChannel::ScopedResponseWrite owed;
    reply(vantor::MakeResponseHeader(header), response.SerializePartialAsString());
  };
  handler.Handle(std::move(request), std::move(respond));
}

// Decodes one command the same way and hands it over; nothing answers it.
template <typename Command>
void DoCommand(const std::string& payload, IOrlithRequestMessageHandler& handler) {
  Command command;
  (void)command.ParseFromString(payload);
  handler.Handle(std::move(command));
}

template <typename Req>
int64_t ClientOf(const std::string& payload) {
  Req request;
  (void)request.ParseFromString(payload);
  return request.client_id();
}

}  // namespace

OrlithIpcRequestDispatcher::OrlithIpcRequestDispatcher(
    std::shared_ptr<IOrlithRequestMessageHandler> handler)
    : backlog_(std::make_shared<Backlog>(std::move(handler))) {
  // The thread holds the backlog, not us: it may outlive us by the frame in hand.
  thread_ = std::thread(&OrlithIpcRequestDispatcher::Serve, backlog_);
}

OrlithIpcRequestDispatcher::~OrlithIpcRequestDispatcher() {
  std::deque<Frame> dropped;
  {
    std::lock_guard<std::mutex> lock(backlog_->mutex);
    backlog_->ending = true;
    dropped.swap(backlog_->frames);
  }
  backlog_->ready.notify_all();
  backlog_->room.notify_all();
  dropped.clear();  // outside the lock: the replies refer to their sender
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // released from a handler: the thread ends once it returns
  } else {
    thread_.join();
  }
}

void OrlithIpcRequestDispatcher::HandleRequest(const std::string& payload,
                                               const vantor::CommandHeader& header, Reply reply) {
  Frame frame{payload, header, std::move(reply)};
  if (header.message_id() == kDeleteLocalConnectionManagerId) {
    frame.stops = true;
    frame.stopped_client = ClientOf<DeleteLocalConnectionManagerRequest>(payload);
  } else if (header.message_id() == kStopAllEndpointsId) {
    frame.stops = true;
    frame.stopped_client = ClientOf<StopAllEndpointsRequest>(payload);
  }
  Enqueue(std::move(frame));
}

void OrlithIpcRequestDispatcher::HandleAutoMessage(const std::string& payload,
                                                   const vantor::CommandHeader& header) {
  Enqueue(Frame{payload, header, nullptr});
}

// On the listener thread.
void OrlithIpcRequestDispatcher::Enqueue(Frame frame) {
  Backlog& backlog = *backlog_;
  std::unique_lock<std::mutex> lock(backlog.mutex);
  if (backlog.bytes == 0 && !backlog.ending) {
    // Nothing queued or in hand: handled here, saving the dispatch thread's
    // hop, unless it would wait. Only this thread queues, so nothing can
    // overtake it meanwhile.
    lock.unlock();
    if (DispatchWithoutWaiting(backlog, frame)) return;
    lock.lock();
  }
  const size_t cost = frame.cost();
  // Ends with room, which the dispatch thread makes however the handler's
  // waits end, or with our end.
  backlog.room.wait(lock, [&] {
    return backlog.ending || backlog.bytes == 0 || backlog.bytes + cost <= kMaxBacklogBytes;
  });
  if (backlog.ending) return;
  if (frame.stops) ++backlog.stopping[frame.stopped_client];
  backlog.bytes += cost;
  backlog.frames.push_back(std::move(frame));
  backlog.ready.notify_one();
}

// The dispatch thread.
void OrlithIpcRequestDispatcher::Serve(const std::shared_ptr<Backlog>& backlog) {
  tovo::SetCurrentThreadName("OrlithIpcDispatch");
  for (;;) {
    Frame frame;
    {
      std::unique_lock<std::mutex> lock(backlog->mutex);
      backlog->ready.wait(lock, [&] { return backlog->ending || !backlog->frames.empty(); });
      if (backlog->ending) return;
      frame = std::move(backlog->frames.front());
      backlog->frames.pop_front();
    }
    Dispatch(*backlog, frame);
    const size_t cost = frame.cost();
    const bool stops = frame.stops;
    const int64_t stopped_client = frame.stopped_client;
    frame = Frame();  // its reply goes before the room is given
    {
      std::lock_guard<std::mutex> lock(backlog->mutex);
      backlog->bytes -= cost;
      if (stops) {
        auto it = backlog->stopping.find(stopped_client);
        if (it != backlog->stopping.end() && --it->second == 0) backlog->stopping.erase(it);
      }
    }
    backlog->room.notify_all();
  }
}

bool OrlithIpcRequestDispatcher::DispatchWithoutWaiting(Backlog& backlog, Frame& frame) {
  if (frame.reply || frame.header.message_id() != kCommandSendReliableMessageId) {
    Dispatch(backlog, frame);  // nothing else waits for a peer
    return true;
  }
  CommandSendReliableMessage command;
  (void)command.ParseFromString(frame.payload);
  // A command to several peers might find room with some and not others: the
  // dispatch thread takes it whole.
  if (command.remote_endpoint_ids_size() > 1) return false;
  tovo::ScopedSendDeferral deferral;
  backlog.handler->Handle(std::move(command));
  return !deferral.Deferred();
}

void OrlithIpcRequestDispatcher::Dispatch(Backlog& backlog, Frame& frame) {
  IOrlithRequestMessageHandler& handler = *backlog.handler;
  const std::string& payload = frame.payload;
  if (!frame.reply) {
    switch (frame.header.message_id()) {
      case kCommandSendReliableMessageId: {
        CommandSendReliableMessage command;
        (void)command.ParseFromString(payload);
        const int64_t client_id = command.client_id();
        // A stop of its manager read behind it ends its wait.
        tovo::ScopedSendWaitRelease release([&backlog, client_id] { return backlog.Released(client_id); });
        handler.Handle(std::move(command));
        break;
      }
      case kCommandSendUnreliableMessageId:
        DoCommand<CommandSendUnreliableMessage>(payload, handler);
        break;
      default:
        tovo::LogWrapper().stream() << "Unexpected auto message id in OrlithIpcRequestDispatcher";
        break;
    }
    return;
  }
  // Each request id names a <Name>Request answered by a <Name>Response.
#define ORLITH_IPC_REQUEST(Name)                                                                \
  case k##Name##Id:                                                                             \
    DoResponse<Name##Request, Name##Response>(payload, frame.header, handler, std::move(frame.reply)); \
    break;
  switch (frame.header.message_id()) {
    ORLITH_IPC_REQUEST(CreateLocalConnectionManager)
    ORLITH_IPC_REQUEST(DeleteLocalConnectionManager)
    ORLITH_IPC_REQUEST(StartAdvertising)
    ORLITH_IPC_REQUEST(StopAdvertising)
    ORLITH_IPC_REQUEST(StartDiscovery)
    ORLITH_IPC_REQUEST(StopDiscovery)
    ORLITH_IPC_REQUEST(SendConnectionRequest)
    ORLITH_IPC_REQUEST(AcceptConnectionRequest)
    ORLITH_IPC_REQUEST(RejectConnectionRequest)
    ORLITH_IPC_REQUEST(DisconnectFromEndpoint)
    ORLITH_IPC_REQUEST(StopAllEndpoints)
    default:
      tovo::LogWrapper().stream() << "Unexpected request message id in OrlithIpcRequestDispatcher";
      break;
  }
#undef ORLITH_IPC_REQUEST
}

}  // namespace tovo_orlith
