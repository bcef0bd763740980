

// A Java side that reads late or not at all, over a real pipe pair: the
// native side never blocks in a write of the IPC thread, holds a bounded
// backlog, stops reading requests while it is over the bound, holds the
// writers of events until there is room (or they are let go), and delivers
// everything, in order, once the Java side reads again.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bridge/ipc_pipe_channel.h"
#include "bridge/orlith_ipc_request_dispatcher.h"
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

TEST_F(IpcFlowControl, AJavaSideThatStopsReadingHoldsItsWriterAndGetsEverythingInOrder) {
  // A manager's worker sends far more than the bound while nothing is read.
  constexpr int kEvents = 160;
  const std::string payload(60 * 1024, 'e');
  std::atomic<int> sent{0};
  std::atomic<size_t> most_queued{0};
  std::thread worker([&] {
    for (int i = 0; i < kEvents; ++i) {
      AutoMessageReceived event;
      event.set_client_id(i);
      event.set_remote_endpoint_id("peer");
      event.set_payload(payload);
      event.set_reliable(true);
      (void)channel_.sender()->SendAutoMessage(kAutoMessageReceivedId, event);
      most_queued = std::max<size_t>(most_queued, pipe().QueuedWriteBytes());
      ++sent;
    }
  });
  // The worker waits for room, for as long as the Java side does not read:
  // longer than any time-out of the library.
  ASSERT_TRUE(tovo_test::WaitUntil([&] { return pipe().WaitingWriters() == 1; }));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(pipe().WaitingWriters(), 1);
  EXPECT_LT(sent.load(), kEvents);
  EXPECT_EQ(CountLinesStartingWith("IPC: the Java side reads nothing"), 1);
  // The bound, one event past it, and the envelope of each frame.
  const size_t limit = IpcPipeChannel::kMaxQueuedBytes + payload.size() + 64 * 1024;
  EXPECT_LE(most_queued.load(), limit);
  EXPECT_LE(pipe().QueuedWriteBytes(), limit);
  EXPECT_TRUE(pipe().ReadingPaused());

  // Requests are no longer read: this side's writes back up in its pipe.
  // Each frame is one write under the pipe's atomic size: none goes in part.
  const int handled_before = channel_.handler().handled;
  uint32_t requests = 0;
  while (requests < 100000 &&
         peer().SendRaw(StopAdvertisingFrame(requests + 1), std::chrono::milliseconds(500))) {
    ++requests;
  }
  ASSERT_LT(requests, 100000u) << "the native side kept reading requests";
  // At most what was read ahead before the pause took effect.
  EXPECT_LE(channel_.handler().handled - handled_before, 4096 / 10 + 1);

  // The listener thread is free meanwhile: it serves another descriptor.
  int probe[2];
  ASSERT_EQ(pipe2(probe, O_NONBLOCK), 0);
  std::atomic<bool> served{false};
  channel_.listener()->AddReadFd(probe[0], "probe", [&](int) { served = true; });
  ASSERT_EQ(::write(probe[1], "x", 1), 1);
  EXPECT_TRUE(tovo_test::WaitUntil([&] { return served.load(); })) << "the listener thread is blocked";
  channel_.listener()->RemoveReadFd(probe[0]);
  close(probe[0]);
  close(probe[1]);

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
      ASSERT_EQ(frame->header.sequence(), ++responses) << "responses out of order";
    }
  }
  worker.join();
  EXPECT_TRUE(tovo_test::WaitUntil([&] { return !pipe().ReadingPaused(); }));
  EXPECT_TRUE(tovo_test::WaitUntil([&] { return CountLinesStartingWith("IPC: the Java side reads again") == 1; }));
  EXPECT_TRUE(peer().backlog().empty());
}

// A writer that waits for room is let go by its own release (a manager being
// stopped) and by Close; its event is queued, not dropped.
TEST_F(IpcFlowControl, AWaitingWriterIsReleasedByItsReleaseAndByClose) {
  const std::string payload(60 * 1024, 'e');
  auto fill = [&](std::atomic<bool>* released, std::atomic<int>* sent) {
    IpcPipeChannel::ScopedWriteRelease release([released] { return released->load(); });
    for (int i = 0; i < 200; ++i) {
      AutoEndpointLost event;
      event.set_client_id(i);
      event.set_endpoint_id(payload);
      (void)channel_.sender()->SendAutoMessage(kAutoEndpointLostId, event);
      ++*sent;
    }
  };
  std::atomic<bool> released{false};
  std::atomic<int> sent{0};
  std::thread writer(fill, &released, &sent);
  ASSERT_TRUE(tovo_test::WaitUntil([&] { return pipe().WaitingWriters() == 1; }));
  const int before = sent.load();
  released = true;
  pipe().WakeWaitingWriters();
  writer.join();
  EXPECT_EQ(sent.load(), 200) << "stopped at " << before;
  EXPECT_GT(pipe().QueuedWriteBytes(), IpcPipeChannel::kMaxQueuedBytes);

  std::atomic<bool> never{false};
  std::atomic<int> more{0};
  std::thread second(fill, &never, &more);
  ASSERT_TRUE(tovo_test::WaitUntil([&] { return pipe().WaitingWriters() == 1; }));
  channel_.sender()->CloseChannel();
  second.join();
  EXPECT_EQ(more.load(), 200);
  EXPECT_TRUE(pipe().JavaSideGone());
}

}  // namespace
}  // namespace tovo_orlith
