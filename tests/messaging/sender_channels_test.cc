#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "messaging/message_sender.h"
#include "tests/messaging/channel_pairs.h"
#include "tests/messaging/channel_test_util.h"
#include "tests/messaging/test_dispatcher.h"

namespace vantor {
namespace {

using std::chrono::milliseconds;
using vantor_test::Received;
using vantor_test::TestHandler;
using vantor_test::TestSender;
using vantor_test::Text;

enum class Kind { kPipe, kTcp };

// Two senders over a real channel pair, each side on a listener of its own.
class SenderOverChannels : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override { ASSERT_TRUE(Connect(handler_b_)); }
  bool Connect(std::shared_ptr<TestHandler> handler_b) {
    if (!senders_.Connect(GetParam() == Kind::kTcp, handler_a_, std::move(handler_b))) return false;
    a_ = senders_.a.get();
    b_ = senders_.b.get();
    return true;
  }

  std::shared_ptr<TestHandler> handler_a_ = std::make_shared<TestHandler>();
  std::shared_ptr<TestHandler> handler_b_ = std::make_shared<TestHandler>();
  vantor_test::ConnectedSenders<TestSender, TestHandler> senders_;
  TestSender* a_ = nullptr;
  TestSender* b_ = nullptr;
};

TEST_P(SenderOverChannels, ConcurrentRequestsOneWayMessagesAndLargeFrames) {
  constexpr int kRequests = 100;
  constexpr int kAutos = 100;
  const std::string large(200000, 'L');  // more than a pipe or socket buffer holds
  std::vector<SimpleFuture<std::unique_ptr<KelMessage>>> from_a, from_b;
  std::thread b_side([&] {
    for (int i = 0; i < kRequests; ++i) {
      from_b.push_back(b_->DoRequestResponse<KelMessage, KelMessage>(
          5, milliseconds(10000), Text("b" + std::to_string(i))));
    }
  });
  for (int i = 0; i < kRequests; ++i) {
    from_a.push_back(a_->DoRequestResponse<KelMessage, KelMessage>(
        4, milliseconds(10000), Text(i == kRequests / 2 ? large : "a" + std::to_string(i))));
    if (i < kAutos) a_->SendAutoMessage(8193, Text(std::to_string(i)));
  }
  b_side.join();
  for (int i = 0; i < kRequests; ++i) {
    std::unique_ptr<KelMessage> answer = from_a[i].Get();
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->payload(), "re:" + (i == kRequests / 2 ? large : "a" + std::to_string(i)));
    answer = from_b[i].Get();
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->payload(), "re:b" + std::to_string(i));
  }
  std::vector<Received> autos = handler_b_->WaitAutos(kAutos);
  ASSERT_EQ(autos.size(), static_cast<size_t>(kAutos));
  for (int i = 0; i < kAutos; ++i) {
    EXPECT_EQ(autos[i].header.sequence(), static_cast<uint32_t>(i));
    EXPECT_EQ(autos[i].text, std::to_string(i));
  }
}

TEST_P(SenderOverChannels, StoppedSideEndsThePeerAndRequestsTimeOut) {
  EXPECT_TRUE(a_->SendAutoMessage(8193, Text("before")).Get());
  handler_b_->WaitAutos(1);
  b_->Stop();  // closes b's channel; a's reader sees the end and stops a
  auto late = a_->DoRequestResponse<KelMessage, KelMessage>(4, milliseconds(100), Text("q"));
  EXPECT_EQ(late.Get(), nullptr);
  EXPECT_EQ(handler_b_->WaitRequests(0).size(), 0u);
}

TEST_P(SenderOverChannels, StopWhileAFrameIsBeingHandled) {
  // On the listener thread, from inside the handler of the sender being served.
  SimpleFuture<bool> replied;
  handler_b_->set_on_request([&](const CommandHeader& header, const std::string&, TestHandler::Reply reply) {
    b_->Stop();
    reply(MakeResponseHeader(header), "");  // fails quietly on the closed channel
    replied.Set(true);
  });
  auto request = a_->DoRequestResponse<KelMessage, KelMessage>(4, milliseconds(100), Text("q"));
  EXPECT_TRUE(replied.Get());
  EXPECT_EQ(request.Get(), nullptr);

  // From another thread while a's handler is busy: Stop returns once it is done.
  vantor_test::Gate gate(*handler_a_);
  ASSERT_TRUE(Connect(nullptr));
  b_->DoRequestResponse<KelMessage, KelMessage>(4, milliseconds(100), Text("q"));
  EXPECT_TRUE(vantor_test::StopWaitsForHeldDelivery(*a_, gate));
}

INSTANTIATE_TEST_SUITE_P(Channels, SenderOverChannels, ::testing::Values(Kind::kPipe, Kind::kTcp),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           return info.param == Kind::kPipe ? "Pipe" : "Tcp";
                         });

// A sender whose peer is a raw descriptor, so that the test decides how the
// frames are cut into writes.
class SenderOverRawPeer : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    std::unique_ptr<AsyncStreamSocket> channel;
    if (GetParam() == Kind::kPipe) {
      channel = PosixStreamPipe::Create(&peer_read_, &peer_write_, listener_);
    } else {
      sockaddr_in address;
      const int server = vantor_test::ListenOnLoopback(&address);
      ASSERT_GE(server, 0);
      peer_read_ = peer_write_ = ::socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_EQ(::connect(peer_read_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      const int accepted = ::accept(server, nullptr, nullptr);
      ::close(server);
      ASSERT_GE(accepted, 0);
      channel = std::make_unique<PosixAsyncSocketTcp>(accepted, listener_, vantor_test::AsSockaddr(address));
    }
    ASSERT_TRUE(channel);
    sender_ = std::make_unique<TestSender>(std::move(channel), "b", handler_);
  }
  void TearDown() override {
    if (sender_) sender_->Stop();
    sender_.reset();
    listener_->Stop();
    if (peer_read_ >= 0) ::close(peer_read_);
    if (peer_write_ >= 0 && peer_write_ != peer_read_) ::close(peer_write_);
  }

  static std::string Frame(uint32_t sequence, const std::string& text, uint32_t message_id = 4) {
    BufferPtr frame =
        SerializeKelMessage(MakeRequestHeader(message_id, sequence), Text(text).SerializePartialAsString());
    return std::string(frame->begin(), frame->end());
  }
  // The next frame from the sender, or nothing within 10 s.
  bool ReadFrame(KelMessage* message) {
    std::string bytes;
    while (true) {
      const size_t want = bytes.size() < 4 ? 4 : 4 + ReadFrameLength(reinterpret_cast<const uint8_t*>(bytes.data()));
      if (bytes.size() == want && want > 4) break;
      pollfd readable{peer_read_, POLLIN, 0};
      if (::poll(&readable, 1, 10000) != 1) return false;
      char chunk[512];
      const ssize_t n = ::read(peer_read_, chunk, std::min(sizeof chunk, want - bytes.size()));
      if (n <= 0) return false;
      bytes.append(chunk, static_cast<size_t>(n));
    }
    return message->ParseFromArray(bytes.data() + 4, static_cast<int>(bytes.size() - 4));
  }

  std::shared_ptr<DescriptorListener> listener_ = vantor_test::StartedListener();
  std::shared_ptr<TestHandler> handler_ = std::make_shared<TestHandler>();
  std::unique_ptr<TestSender> sender_;
  int peer_read_ = -1;
  int peer_write_ = -1;
};

INSTANTIATE_TEST_SUITE_P(Channels, SenderOverRawPeer, ::testing::Values(Kind::kPipe, Kind::kTcp),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           return info.param == Kind::kPipe ? "Pipe" : "Tcp";
                         });

// Two requests in one write; the second one's handler blocks. The answer to
// the first must reach the peer while that handler is still blocked.
TEST_P(SenderOverRawPeer, ReplyIsNotHeldBehindTheHandlerOfALaterFrame) {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::atomic<bool> slow_entered{false};
  handler_->set_on_request([&](const CommandHeader& header, const std::string& payload, TestHandler::Reply reply) {
    if (vantor_test::TextOf(payload) == "slow") {
      slow_entered = true;
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
    }
    reply(MakeResponseHeader(header), Text("re:" + vantor_test::TextOf(payload)).SerializePartialAsString());
  });
  const std::string both = Frame(1, "fast") + Frame(2, "slow");
  ASSERT_EQ(::write(peer_write_, both.data(), both.size()), static_cast<ssize_t>(both.size()));

  KelMessage first;
  // Read while the second handler is blocked (or about to be).
  const bool arrived = ReadFrame(&first);
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
  ASSERT_TRUE(arrived) << "the first answer waited for the second handler";
  EXPECT_EQ(first.header().sequence(), 1u);
  EXPECT_EQ(vantor_test::TextOf(first.payload()), "re:fast");
  KelMessage second;
  ASSERT_TRUE(ReadFrame(&second));
  EXPECT_EQ(second.header().sequence(), 2u);
}

// Answers to requests whose handler only hands the message on may wait for
// the frames read with them, but a request of another kind sends them before
// its handler runs: a slow handler never holds them.
TEST_P(SenderOverRawPeer, GatheredAnswersLeaveBeforeTheHandlerOfAnotherKind) {
  sender_->SetGatherableRequestId(4);
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  handler_->set_on_request([&](const CommandHeader& header, const std::string& payload, TestHandler::Reply reply) {
    if (vantor_test::TextOf(payload) == "slow") {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
    }
    reply(MakeResponseHeader(header), Text("re:" + vantor_test::TextOf(payload)).SerializePartialAsString());
  });
  std::string burst;
  for (uint32_t i = 1; i <= 20; ++i) burst += Frame(i, "m" + std::to_string(i));
  burst += Frame(21, "slow", 9);
  ASSERT_EQ(::write(peer_write_, burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));

  bool all_before = true;
  for (uint32_t i = 1; i <= 20 && all_before; ++i) {
    KelMessage answer;
    all_before = ReadFrame(&answer) && answer.header().sequence() == i;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
  ASSERT_TRUE(all_before) << "a gathered answer waited for the slow handler";
  KelMessage last;
  ASSERT_TRUE(ReadFrame(&last));
  EXPECT_EQ(last.header().sequence(), 21u);
  EXPECT_EQ(vantor_test::TextOf(last.payload()), "re:slow");
}

// A handler that waits for its own write to be written sees it complete,
// and the peer has the frame before the handler returns.
TEST_P(SenderOverRawPeer, HandlerWaitingForItsOwnWriteSeesItComplete) {
  std::atomic<int> outcome{-1};
  handler_->set_on_request([&](const CommandHeader& header, const std::string&, TestHandler::Reply) {
    BufferPtr frame = SerializeKelMessage(MakeResponseHeader(header), "");
    const unsigned n = static_cast<unsigned>(frame->size());
    std::atomic<int> written{-1};
    sender_->stream_channel()->Write(std::move(frame), n, [&written](bool ok, BufferPtr) { written = ok ? 1 : 0; });
    vantor_test::WaitFor([&] { return written.load() != -1; }, std::chrono::seconds(10));
    outcome = written.load();
  });
  const std::string request = Frame(7, "q");
  ASSERT_EQ(::write(peer_write_, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  KelMessage answer;
  ASSERT_TRUE(ReadFrame(&answer));
  EXPECT_EQ(answer.header().sequence(), 7u);
  ASSERT_TRUE(vantor_test::WaitFor([&] { return outcome.load() != -1; }));
  EXPECT_EQ(outcome.load(), 1);
}

// Frames of the urgent message id overtake a backlog the peer has not read
// yet; the others keep their order.
TEST_P(SenderOverRawPeer, UrgentMessageIdOvertakesQueuedFrames) {
  if (GetParam() == Kind::kPipe) GTEST_SKIP() << "writes to a full blocking pipe wait for the reader";
  ASSERT_TRUE(sender_->stream_channel());
  sender_->SetUrgentMessageId(9);
  const std::string bulk(10000, 'b');
  // Until ten frames wait behind the full socket (at most 64 MB).
  int backlog = 0;
  while (sender_->stream_channel()->QueuedWriteBytes() < 10 * bulk.size() && backlog < 6400) {
    sender_->PostAutoMessage(8193, Text(bulk));
    ++backlog;
  }
  ASSERT_GE(sender_->stream_channel()->QueuedWriteBytes(), 10 * bulk.size());
  sender_->SendRequest(MakeRequestHeader(9, 1), Text("ping").SerializePartialAsString());
  int position = -1;
  uint32_t next_auto = 0;
  for (int i = 0; i < backlog + 1; ++i) {
    KelMessage frame;
    ASSERT_TRUE(ReadFrame(&frame)) << i;
    if (frame.header().message_id() == 9) {
      position = i;
    } else {
      EXPECT_EQ(frame.header().sequence(), next_auto++);
    }
  }
  EXPECT_GE(position, 0);
  EXPECT_LT(position, backlog) << "the urgent frame came after the whole backlog";
}

TEST(SenderOverPipe, OversizedLengthClosesTheChannel) {
  auto listener = vantor_test::StartedListener();
  int peer_read = -1, peer_write = -1;
  auto pipe = PosixStreamPipe::Create(&peer_read, &peer_write, listener);
  ASSERT_TRUE(pipe);
  TestSender sender(std::move(pipe), "ipc", std::make_shared<TestHandler>());
  const uint8_t length[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_EQ(::write(peer_write, length, 4), 4);
  pollfd readable{peer_read, POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 10000), 1);
  uint8_t byte;
  EXPECT_EQ(::read(peer_read, &byte, 1), 0);  // our end is closed: end of stream
  sender.Stop();
  listener->Stop();
  ::close(peer_read);
  ::close(peer_write);
}

}  // namespace
}  // namespace vantor
