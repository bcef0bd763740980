

// A Java side that reads late or not at all, or writes while a command
// waits, over a real pipe pair: no write waits for the Java side, requests
// stop being read only while the responses owed to it pass their bound, the
// frames behind a waiting command are read into a bounded backlog and
// handled in order, a stop of the command's manager ends its wait, and
// everything arrives, in order, once the Java side reads again.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/ipc_pipe_channel.h"
#include "bridge/orlith_ipc_request_dispatcher.h"
#include "connections/peer_links.h"
#include "tests/bridge/ipc_peer.h"
#include "tests/runtime/test_support.h"

namespace tovo_orlith {
namespace {

using tovo_orlith_test::Frame;
using tovo_orlith_test::IpcChannel;
using tovo_orlith_test::IpcPeer;

// Answers every request at once; counts what it handled.
class AnsweringHandler : public IOrlithRequestMessageHandler {
 public:
#define ORLITH_ANSWER(Name)                                                              \
  void Handle(Name##Request, std::function<void(Name##Response)> respond) override { \
    ++handled;                                                                       \
    respond(Name##Response());                                                       \
  }
  ORLITH_ANSWER(CreateLocalConnectionManager)
  ORLITH_ANSWER(DeleteLocalConnectionManager)
  ORLITH_ANSWER(StartAdvertising)
  ORLITH_ANSWER(StopAdvertising)
  ORLITH_ANSWER(StartDiscovery)
  ORLITH_ANSWER(StopDiscovery)
  ORLITH_ANSWER(SendConnectionRequest)
  ORLITH_ANSWER(AcceptConnectionRequest)
  ORLITH_ANSWER(RejectConnectionRequest)
  ORLITH_ANSWER(DisconnectFromEndpoint)
  ORLITH_ANSWER(StopAllEndpoints)
#undef ORLITH_ANSWER
  void Handle(CommandSendReliableMessage) override { ++handled; }
  void Handle(CommandSendUnreliableMessage) override { ++handled; }

  std::atomic<int> handled{0};
};

// With `padding` bytes in a field the request does not know, which changes
// nothing but its length.
std::string StopAdvertisingFrame(uint32_t sequence, uint8_t padding = 0) {
  StopAdvertisingRequest request;
  request.set_client_id(1);
  std::string payload = request.SerializeAsString();
  if (padding > 0) payload += std::string("\x7a", 1) + static_cast<char>(padding) + std::string(padding, 'p');
  return IpcPeer::FrameBytes(vantor::MakeRequestHeader(kStopAdvertisingId, sequence), payload);
}

int CountLinesStartingWith(const std::string& prefix) {
  const auto lines = tovo_test::AndroidLines();
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const tovo_test::AndroidLine& l) {
    return l.text.compare(0, prefix.size(), prefix) == 0;
  }));
}

class IpcFlowControl : public ::testing::Test {
 protected:
  void SetUp() override {
    tovo_test::ClearAndroidLines();
    ASSERT_TRUE(channel_.ok());
  }
  IpcPeer& peer() { return channel_.peer(); }
  const IpcPipeChannel& pipe() { return channel_.sender()->pipe(); }

  IpcChannel<AnsweringHandler> channel_{std::make_shared<AnsweringHandler>()};
};

TEST_F(IpcFlowControl, AJavaSideThatWritesEverythingBeforeReadingIsAnsweredInFull) {
  // Twice the responses a pipe holds, in requests several times their size: a
  // native side that blocked in a write would stop reading once its pipe is
  // full, long before this side has written them all.
  constexpr uint32_t kRequests = 8000;
  std::string all;
  for (uint32_t sequence = 1; sequence <= kRequests; ++sequence) all += StopAdvertisingFrame(sequence, 100);
  ASSERT_TRUE(peer().SendRaw(all)) << "the native side stopped reading after "
                                   << channel_.handler().handled << " requests";
  for (uint32_t sequence = 1; sequence <= kRequests; ++sequence) {
    std::optional<Frame> response = peer().Expect([](const Frame&) { return true; });
    ASSERT_TRUE(response) << "response " << sequence << " missing";
    ASSERT_EQ(response->header.type(), vantor_protos::RESPONSE);
    ASSERT_EQ(response->header.sequence(), sequence) << "responses out of order";
  }
  // The last completion may still be on its way after its bytes were read.
  EXPECT_TRUE(tovo_test::WaitUntil([&] { return pipe().QueuedWriteBytes() == 0; }));
  EXPECT_FALSE(pipe().ReadingPaused());
}

TEST_F(IpcFlowControl, EventsNeverWaitAndOnlyOwedResponsesStopTheReading) {
  // A manager's worker sends more than any pipe holds while nothing is read:
  // it never waits, so a Java side that reads and writes on one thread cannot
  // hold it.
  constexpr int kEvents = 160;
  const std::string payload(60 * 1024, 'e');
  std::atomic<int> sent{0};
  std::thread worker([&] {
    for (int i = 0; i < kEvents; ++i) {
      AutoMessageReceived event;
      event.set_client_id(i);
      event.set_remote_endpoint_id("peer");
      event.set_payload(payload);
      event.set_reliable(true);
      channel_.sender()->PostAutoMessage(kAutoMessageReceivedId, event);
      ++sent;
    }
  });
  ASSERT_TRUE(tovo_test::WaitUntil([&] { return sent.load() == kEvents; })) << "a writer waited for the Java side";
  worker.join();
  EXPECT_GT(pipe().QueuedWriteBytes(), kEvents * payload.size() / 2);
  EXPECT_FALSE(pipe().ReadingPaused());

  // The Java side's requests are still read and handled while the events wait.
  uint32_t requests = 0;
  for (; requests < 1000; ++requests) ASSERT_TRUE(peer().SendRaw(StopAdvertisingFrame(requests + 1)));
  EXPECT_TRUE(tovo_test::WaitUntil([&] { return channel_.handler().handled.load() == 1000; }));

  // Until the responses owed pass their bound: then this side's writes back
  // up in its pipe. Each frame is one write under the pipe's atomic size:
  // none goes in part.
  std::string batch;
  for (int i = 0; i < 64; ++i) batch += StopAdvertisingFrame(0);
  while (requests < 2000000 && peer().SendRaw(batch, std::chrono::milliseconds(500))) requests += 64;
  ASSERT_LT(requests, 2000000u) << "the native side kept reading requests";
  EXPECT_TRUE(pipe().ReadingPaused());
  EXPECT_GT(pipe().OwedResponseBytes(), IpcPipeChannel::kMaxOwedResponseBytes);
  EXPECT_EQ(CountLinesStartingWith("IPC: ") , 1);

  // The Java side reads again: every event and every response arrives, each
  // kind in its order, the events without a gap in their sequence.
  int events = 0;
  uint32_t responses = 0;
  while (events < kEvents || responses < requests) {
    std::optional<Frame> frame = peer().Expect([](const Frame&) { return true; });
    ASSERT_TRUE(frame) << events << " of " << kEvents << " events, " << responses << " of " << requests
                       << " responses";
    if (frame->header.type() == vantor_protos::AUTO) {
      AutoMessageReceived event;
      ASSERT_TRUE(event.ParseFromString(frame->payload));
      EXPECT_EQ(event.payload().size(), payload.size());
      EXPECT_EQ(frame->header.sequence(), static_cast<uint32_t>(events));
      EXPECT_EQ(event.client_id(), events);
      ++events;
    } else {
      ASSERT_EQ(frame->header.type(), vantor_protos::RESPONSE);
      ++responses;
      // The batches repeat sequence 0 after the first thousand.
      if (responses <= 1000) {
        ASSERT_EQ(frame->header.sequence(), responses) << "responses out of order";
      }
    }
  }
  EXPECT_TRUE(tovo_test::WaitUntil([&] { return !pipe().ReadingPaused() && pipe().QueuedWriteBytes() == 0; }));
  EXPECT_EQ(channel_.handler().handled.load(), static_cast<int>(requests));
  EXPECT_EQ(CountLinesStartingWith("IPC: reading requests again"), 1);
  EXPECT_TRUE(peer().backlog().empty());
}

// Answers at once, except a reliable command of client 1, which waits like
// a send to a link without room: until its thread's release says so (asked
// every 10 ms, as a real wait asks it) or 30 s. Under a deferral it neither
// waits nor sends, as a real send finding no room.
class WaitingHandler : public AnsweringHandler {
 public:
  using AnsweringHandler::Handle;
  void Handle(CommandSendReliableMessage command) override {
    tovo::ScopedSendDeferral* deferral = tovo::ScopedSendDeferral::Current();
    if (command.client_id() == 1 && !let_go && deferral != nullptr) {
      deferral->MarkDeferred();
      return;
    }
    Note("send " + command.payload());
    if (command.client_id() != 1) return;
    waiting = true;
    const std::function<bool()>* release = tovo::ScopedSendWaitRelease::Current();
    for (int i = 0; i < 3000 && !let_go && !(release != nullptr && (*release)()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    waiting = false;
    released = true;
  }
  void Handle(CommandSendUnreliableMessage command) override {
    Note("datagram " + std::to_string(command.payload().size()));
  }
  void Handle(StopAllEndpointsRequest request, std::function<void(StopAllEndpointsResponse)> respond) override {
    Note("stop " + std::to_string(request.client_id()));
    respond(StopAllEndpointsResponse());
  }
  void Handle(DeleteLocalConnectionManagerRequest request,
              std::function<void(DeleteLocalConnectionManagerResponse)> respond) override {
    Note("delete " + std::to_string(request.client_id()));
    respond(DeleteLocalConnectionManagerResponse());
  }

  std::vector<std::string> TakeOrder() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(order_);
  }

  std::atomic<bool> waiting{false};
  std::atomic<bool> released{false};
  std::atomic<bool> let_go{false};  // the connection took the message

 private:
  void Note(std::string what) {
    std::lock_guard<std::mutex> lock(mutex_);
    order_.push_back(std::move(what));
  }
  std::mutex mutex_;
  std::vector<std::string> order_;
};

class IpcBacklog : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(channel_.ok()); }
  IpcPeer& peer() { return channel_.peer(); }
  bool Send(int64_t client_id, const std::string& payload) {
    CommandSendReliableMessage command;
    command.set_client_id(client_id);
    command.add_remote_endpoint_ids("p:1");
    command.set_payload(payload);
    return peer().SendAuto(kCommandSendReliableMessageId, command.SerializeAsString());
  }
  bool Datagram(size_t size, std::chrono::milliseconds limit = std::chrono::milliseconds(1000)) {
    CommandSendUnreliableMessage command;
    command.set_client_id(1);
    command.add_remote_endpoint_ids("p:1");
    command.set_payload(std::string(size, 'd'));
    return peer().SendRaw(
        IpcPeer::FrameBytes(vantor::MakeAutoHeader(kCommandSendUnreliableMessageId, 0), command.SerializeAsString()),
        limit);
  }
  template <typename Req>
  bool Stop(uint32_t id, uint32_t sequence, int64_t client_id) {
    Req request;
    request.set_client_id(client_id);
    return peer().SendRequest(id, sequence, request.SerializeAsString());
  }

  IpcChannel<WaitingHandler> channel_{std::make_shared<WaitingHandler>()};
};

// Behind a command that waits, the Java side's frames are still read, up to
// the backlog's bound, and handled in order once it returns; a Delete or
// StopAllEndpoints of its manager read meanwhile ends the wait at once, one
// of another manager does not.
TEST_F(IpcBacklog, FramesBehindAWaitingCommandAreReadAndAStopOfItsManagerEndsTheWait) {
  struct Case {
    uint32_t id;
    const char* order;
  };
  const Case cases[] = {{kStopAllEndpointsId, "stop 1"}, {kDeleteLocalConnectionManagerId, "delete 1"}};
  uint32_t sequence = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order);
    WaitingHandler& handler = channel_.handler();
    (void)handler.TakeOrder();
    handler.released = false;
    ASSERT_TRUE(Send(1, "first"));
    ASSERT_TRUE(tovo_test::WaitUntil([&] { return handler.waiting.load(); }));
    // Another manager's stop is read and waits its turn.
    ASSERT_TRUE(Stop<StopAllEndpointsRequest>(kStopAllEndpointsId, ++sequence, 2));
    const uint32_t other = sequence;
    // Frames well past a pipe's size are taken while the command waits.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(Datagram(1000 * 1000)) << "the frames behind were not read";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(handler.waiting.load());
    EXPECT_FALSE(peer().ExpectResponse(kStopAllEndpointsId, other, std::chrono::milliseconds(10)));

    ASSERT_TRUE(c.id == kStopAllEndpointsId ? Stop<StopAllEndpointsRequest>(c.id, ++sequence, 1)
                                            : Stop<DeleteLocalConnectionManagerRequest>(c.id, ++sequence, 1));
    ASSERT_TRUE(peer().ExpectResponse(c.id, sequence, std::chrono::milliseconds(5000))) << "the stop waited";
    EXPECT_TRUE(handler.released.load());
    ASSERT_TRUE(peer().ExpectResponse(kStopAllEndpointsId, other));
    // A command after the stop waits again: the release was the stop's alone.
    ASSERT_TRUE(Send(1, "after"));
    ASSERT_TRUE(tovo_test::WaitUntil([&] { return handler.waiting.load(); }));
    const std::vector<std::string> expected = {"send first", "stop 2", "datagram 1000000", "datagram 1000000",
                                               "datagram 1000000", "datagram 1000000", "datagram 1000000",
                                               "datagram 1000000", "datagram 1000000", "datagram 1000000",
                                               c.order, "send after"};
    EXPECT_EQ(handler.TakeOrder(), expected);
    ASSERT_TRUE(Stop<StopAllEndpointsRequest>(kStopAllEndpointsId, ++sequence, 1));
    ASSERT_TRUE(peer().ExpectResponse(kStopAllEndpointsId, sequence));
  }
}

// What waits behind a command is bounded: past the backlog's bound the
// Java side's writes back up in its pipe, and all of it is handled, in
// order, once the command returns.
TEST_F(IpcBacklog, TheBacklogBehindAWaitingCommandIsBounded) {
  WaitingHandler& handler = channel_.handler();
  ASSERT_TRUE(Send(1, "first"));
  ASSERT_TRUE(tovo_test::WaitUntil([&] { return handler.waiting.load(); }));
  constexpr int kFrames = 40;
  constexpr size_t kSize = 1000 * 1000;
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; i < kFrames && Datagram(kSize, std::chrono::milliseconds(20000)); ++i) ++written;
  });
  // The writer stops once the backlog is full and its pipe with it.
  int held_at = -1;
  for (int i = 0, unchanged = 0; i < 100 && unchanged < 10; ++i) {
    const int now = written.load();
    unchanged = now == held_at ? unchanged + 1 : 0;
    held_at = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The bound, and what the pipe and the read-ahead hold besides.
  EXPECT_GE(held_at, static_cast<int>(OrlithIpcRequestDispatcher::kMaxBacklogBytes / kSize) - 2);
  EXPECT_LE(held_at, static_cast<int>(OrlithIpcRequestDispatcher::kMaxBacklogBytes / kSize) + 3);
  EXPECT_TRUE(handler.waiting.load());

  handler.let_go = true;
  writer.join();
  EXPECT_EQ(written.load(), kFrames);
  ASSERT_TRUE(Stop<StopAllEndpointsRequest>(kStopAllEndpointsId, 1, 1));
  ASSERT_TRUE(peer().ExpectResponse(kStopAllEndpointsId, 1));
  std::vector<std::string> expected = {"send first"};
  expected.insert(expected.end(), kFrames, "datagram 1000000");
  expected.push_back("stop 1");
  EXPECT_EQ(handler.TakeOrder(), expected);
}

}  // namespace
}  // namespace tovo_orlith
