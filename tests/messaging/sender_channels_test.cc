#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "messaging/message_sender.h"
#include "tests/messaging/channel_pairs.h"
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
