#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "messaging/auto_message_sender.h"
#include "messaging/kel_message.h"
#include "messaging/kel_message_requester.h"
#include "messaging/packet_message_reader.h"
#include "messaging/stream_message_reader.h"
#include "runtime/log.h"

namespace vantor {

// One endpoint of a framed channel: owns the channel and its frame reader,
// writes requests, one-way messages and replies, and routes received envelopes
// by kind (responses to the requester, requests and one-way messages to a
// Dispatcher built around the handler). Sends may come from any thread;
// envelopes are delivered on the channel's listener thread.
//
// `Dispatcher` is constructible from std::shared_ptr<Handler> and offers
//   HandleRequest(const std::string& payload, const CommandHeader& header,
//                 std::function<void(CommandHeader, std::string)> reply)
//   HandleAutoMessage(const std::string& payload, const CommandHeader& header)
//
// Stopping: Stop waits for a delivery in progress (it takes the reader's lock)
// and after it returns no envelope is delivered. While it waits it holds no
// lock of the framework, so within the framework it cannot deadlock; from a
// handler on the listener thread it returns at once, also for the very sender
// being served (the running dispatch keeps its dispatcher and handler alive).
// A caller on another thread must not hold a lock of its own that a handler
// may wait for. Owners call Stop before they release a sender; the destructor
// does not stop the reader. Replies refer to their sender and must not be
// called once it is gone.
template <typename Dispatcher, typename Handler>
class MessageSender : public KelMessageRequester, public IAutoMessageSender {
 public:
  using ReplyFunction = std::function<void(CommandHeader, std::string)>;

  // `channel` must not be null. A stream channel gets a stream frame reader, a
  // datagram channel a packet reader; reading starts before this returns.
  template <typename Socket>
  MessageSender(std::unique_ptr<Socket> channel, std::string name, std::shared_ptr<Handler> handler);
  ~MessageSender() override = default;

  // The future becomes true once the channel has written the whole frame, false
  // when the write failed.
  SimpleFuture<bool> SendMessage(CommandHeader header, std::string payload);
  void SendRequest(CommandHeader header, std::string payload) override;
  SimpleFuture<bool> SendAutoMessage(unsigned int message_id,
                                     const google::protobuf::MessageLite& message) override;
  // SendAutoMessage for callers that drop the outcome: no future is made.
  void PostAutoMessage(unsigned int message_id, const google::protobuf::MessageLite& message);
  // PostAutoMessage whose `done` runs once the frame is written or has failed.
  void PostAutoMessage(unsigned int message_id, const google::protobuf::MessageLite& message, WriteCompletion done);
  // A request whose answer nobody awaits (as SendUnawaitedRequest); `done`
  // runs once its frame is written or has failed.
  template <typename Req>
  void SendUnawaitedRequest(unsigned int message_id, const Req& request, WriteCompletion done);
  using KelMessageRequester::SendUnawaitedRequest;

  // Drops the dispatcher, stops the reader and restarts the one-way counter at 0.
  void Stop();
  // Reader callback for one envelope; hands the buffer back to the reader.
  BufferPtr OnReadMessage(bool ok, BufferPtr frame, unsigned int length);
  // An empty handler leaves responses delivered and requests unanswered.
  void SetHandler(std::shared_ptr<Handler> handler);

  const std::string& name() const { return name_; }

  // The stream channel, for its flow-control hooks (queued bytes, read
  // pause); null over a datagram channel. Any thread.
  const std::shared_ptr<AsyncStreamSocket>& stream_channel() const { return stream_; }
  // Frames of this message id (requests, their responses and one-way
  // messages alike) are written ahead of queued frames that have not
  // started; -1, the default, marks none. Any thread.
  void SetUrgentMessageId(int64_t message_id) { urgent_id_.store(message_id, std::memory_order_relaxed); }
  // Requests of this id have a handler that only hands the message on and
  // answers: over a stream, their answers may wait for the answers of the
  // frames read with them and leave in one write. Any other request or
  // one-way message sends what waits before its handler runs. -1, the
  // default, marks none. Any thread.
  void SetGatherableRequestId(int64_t message_id) {
    gatherable_id_.store(message_id, std::memory_order_relaxed);
  }

  static std::shared_ptr<MessageReader> CreateStreamReader(std::shared_ptr<AsyncStreamSocket> socket,
                                                           ReaderCallback callback) {
    return StreamMessageReader::Create(std::move(socket), std::move(callback));
  }
  static std::shared_ptr<MessageReader> CreatePacketReader(std::shared_ptr<AsyncPacketSocket> socket,
                                                           ReaderCallback callback) {
    return PacketMessageReader::Create(std::move(socket), std::move(callback));
  }

 private:
  std::shared_ptr<Dispatcher> CurrentDispatcher();
  // Frames and writes one envelope. Callers that drop the outcome pass a
  // completion that does nothing, which costs no future.
  void WriteMessage(const CommandHeader& header, const std::string& payload, WriteCompletion done);

  std::string name_;
  std::shared_ptr<AsyncWriteSocket> channel_;
  std::shared_ptr<AsyncStreamSocket> stream_;  // channel_ when it is a stream
  std::atomic<int64_t> urgent_id_{-1};
  std::atomic<int64_t> gatherable_id_{-1};
  std::shared_ptr<MessageReader> reader_;
  // Guards the dispatcher and handler pointers only (a leaf lock): a delivery
  // copies the dispatcher out and runs it unlocked.
  std::mutex handler_mutex_;
  std::shared_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<Handler> handler_;
  // Shared by every thread that sends events, restarted by Stop.
  std::atomic<uint32_t> next_auto_sequence_{0};
};

template <typename Dispatcher, typename Handler>
template <typename Socket>
MessageSender<Dispatcher, Handler>::MessageSender(std::unique_ptr<Socket> channel, std::string name,
                                                  std::shared_ptr<Handler> handler)
    : name_(std::move(name)) {
  std::shared_ptr<Socket> socket(std::move(channel));
  channel_ = socket;
  ReaderCallback callback = [this](bool ok, BufferPtr frame, unsigned length) {
    return OnReadMessage(ok, std::move(frame), length);
  };
  if constexpr (std::is_base_of_v<AsyncStreamSocket, Socket>) {
    stream_ = socket;
    reader_ = CreateStreamReader(std::move(socket), std::move(callback));
  } else {
    static_assert(std::is_base_of_v<AsyncPacketSocket, Socket>, "not a channel");
    reader_ = CreatePacketReader(std::move(socket), std::move(callback));
  }
  SetHandler(std::move(handler));
  // Last: from here on envelopes may arrive, before our creator has stored us.
  reader_->Start();
}

template <typename Dispatcher, typename Handler>
SimpleFuture<bool> MessageSender<Dispatcher, Handler>::SendMessage(CommandHeader header,
                                                                   std::string payload) {
  SimpleFuture<bool> written;
  WriteMessage(header, payload, [written](bool ok, BufferPtr) mutable { written.Set(ok); });
  return written;
}

template <typename Dispatcher, typename Handler>
void MessageSender<Dispatcher, Handler>::WriteMessage(const CommandHeader& header, const std::string& payload,
                                                      WriteCompletion done) {
  BufferPtr frame = SerializeKelMessage(header, payload);
  const unsigned n = static_cast<unsigned>(frame->size());
  if (stream_ && static_cast<int64_t>(header.message_id()) == urgent_id_.load(std::memory_order_relaxed)) {
    stream_->WriteUrgent(std::move(frame), n, std::move(done));
  } else {
    channel_->Write(std::move(frame), n, std::move(done));
  }
}

template <typename Dispatcher, typename Handler>
void MessageSender<Dispatcher, Handler>::SendRequest(CommandHeader header, std::string payload) {
  WriteMessage(header, payload, [](bool, BufferPtr) {});
}

template <typename Dispatcher, typename Handler>
SimpleFuture<bool> MessageSender<Dispatcher, Handler>::SendAutoMessage(
    unsigned int message_id, const google::protobuf::MessageLite& message) {
  const uint32_t sequence = next_auto_sequence_.fetch_add(1);
  std::string bytes;
  message.AppendPartialToString(&bytes);
  return SendMessage(MakeAutoHeader(message_id, sequence), std::move(bytes));
}

template <typename Dispatcher, typename Handler>
void MessageSender<Dispatcher, Handler>::PostAutoMessage(unsigned int message_id,
                                                         const google::protobuf::MessageLite& message) {
  PostAutoMessage(message_id, message, [](bool, BufferPtr) {});
}

template <typename Dispatcher, typename Handler>
void MessageSender<Dispatcher, Handler>::PostAutoMessage(unsigned int message_id,
                                                         const google::protobuf::MessageLite& message,
                                                         WriteCompletion done) {
  const uint32_t sequence = next_auto_sequence_.fetch_add(1);
  std::string bytes;
  message.AppendPartialToString(&bytes);
  WriteMessage(MakeAutoHeader(message_id, sequence), bytes, std::move(done));
}

template <typename Dispatcher, typename Handler>
template <typename Req>
void MessageSender<Dispatcher, Handler>::SendUnawaitedRequest(unsigned int message_id, const Req& request,
                                                              WriteCompletion done) {
  std::string bytes;
  request.AppendPartialToString(&bytes);
  WriteMessage(MakeRequestHeader(message_id, TakeSequence()), bytes, std::move(done));
}

template <typename Dispatcher, typename Handler>
void MessageSender<Dispatcher, Handler>::Stop() {
  std::shared_ptr<Dispatcher> dropped;
  {
    std::lock_guard<std::mutex> lock(handler_mutex_);
    dropped = std::move(dispatcher_);
  }
  dropped.reset();  // outside the lock: a handler's destructor may call back into us
  reader_->Stop();
  next_auto_sequence_ = 0;
}

template <typename Dispatcher, typename Handler>
std::shared_ptr<Dispatcher> MessageSender<Dispatcher, Handler>::CurrentDispatcher() {
  std::lock_guard<std::mutex> lock(handler_mutex_);
  return dispatcher_;
}

template <typename Dispatcher, typename Handler>
BufferPtr MessageSender<Dispatcher, Handler>::OnReadMessage(bool ok, BufferPtr frame,
                                                            unsigned int length) {
  if (!ok) {
    // Pending requests stay; each ends by its time-out.
    Stop();
    return frame;
  }
  KelMessage message;
  // Parse outcome not consulted: what was decoded is used, absent fields read
  // as their defaults.
  (void)message.ParseFromArray(frame->data(), static_cast<int>(length));
  const CommandHeader& header = message.header();
  switch (header.type()) {
    case vantor_protos::RESPONSE:
      OnResponse(header, message.payload());
      break;
    case vantor_protos::AUTO:
      if (stream_) stream_->ReleaseHeldWrites();
      if (std::shared_ptr<Dispatcher> dispatcher = CurrentDispatcher()) {
        dispatcher->HandleAutoMessage(message.payload(), header);
      }
      break;
    case vantor_protos::REQUEST:
      if (stream_) {
        if (static_cast<int64_t>(header.message_id()) == gatherable_id_.load(std::memory_order_relaxed)) {
          stream_->HoldWrites();
        } else {
          stream_->ReleaseHeldWrites();
        }
      }
      if (std::shared_ptr<Dispatcher> dispatcher = CurrentDispatcher()) {
        dispatcher->HandleRequest(message.payload(), header,
                                  [this](CommandHeader reply_header, std::string reply_payload) {
                                    WriteMessage(reply_header, reply_payload, [](bool, BufferPtr) {});
                                  });
      }
      break;
    default:
      tovo::LogWrapper().stream() << "Unknown message type value";
      break;
  }
  return frame;
}

template <typename Dispatcher, typename Handler>
void MessageSender<Dispatcher, Handler>::SetHandler(std::shared_ptr<Handler> handler) {
  std::shared_ptr<Dispatcher> dispatcher = handler ? std::make_shared<Dispatcher>(handler) : nullptr;
  std::lock_guard<std::mutex> lock(handler_mutex_);
  // The old pair leaves with the locals, after the lock is released.
  std::swap(dispatcher_, dispatcher);
  std::swap(handler_, handler);
}

}  // namespace vantor
