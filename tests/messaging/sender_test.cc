#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "messaging/message_sender.h"
#include "tests/messaging/fake_channels.h"
#include "tests/messaging/test_dispatcher.h"

namespace vantor {
namespace {

using std::chrono::milliseconds;
using vantor_test::FakePacketSocket;
using vantor_test::Received;
using vantor_test::SocketStream;
using vantor_test::StreamPair;
using vantor_test::TestHandler;
using vantor_test::TestSender;
using vantor_test::Text;
using vantor_test::TextOf;

using Bytes = std::vector<uint8_t>;

Bytes FrameBytes(const CommandHeader& header, const std::string& payload) {
  return *SerializeKelMessage(header, payload);
}
Bytes RawFrame(const std::string& envelope) {
  std::string frame(4, '\0');
  frame[0] = static_cast<char>(envelope.size());
  frame += envelope;
  return Bytes(frame.begin(), frame.end());
}

// The envelope of one frame read from a raw descriptor (bounded wait).
KelMessage ReadEnvelope(int fd) {
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto read_all = [fd](uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  };
  KelMessage message;
  uint8_t length[4];
  if (!read_all(length, 4)) return message;
  std::string body(ReadFrameLength(length), '\0');
  if (read_all(reinterpret_cast<uint8_t*>(&body[0]), body.size())) {
    (void)message.ParseFromString(body);
  }
  return message;
}

// A sender over one end of a socketpair; the test plays the peer on the other.
class RawPeerTest : public ::testing::Test {
 protected:
  void Start(std::shared_ptr<TestHandler> handler) {
    auto socket = std::make_unique<SocketStream>(pair_.fds[0]);
    socket_ = socket.get();
    sender_ = std::make_unique<TestSender>(std::move(socket), "raw", std::move(handler));
  }
  void TearDown() override {
    if (sender_) sender_->Stop();
    sender_.reset();
    ::close(pair_.fds[1]);
  }
  void Send(const Bytes& bytes) {
    ASSERT_EQ(::write(pair_.fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  int peer() const { return pair_.fds[1]; }

  StreamPair pair_;
  SocketStream* socket_ = nullptr;
  std::unique_ptr<TestSender> sender_;
};

TEST_F(RawPeerTest, FramesWaitingBeforeConstructionAreHandled) {
  Send(FrameBytes(MakeRequestHeader(3, 41), Text("early").SerializePartialAsString()));
  Start(std::make_shared<TestHandler>());
  KelMessage reply = ReadEnvelope(peer());
  EXPECT_EQ(reply.header().type(), vantor_protos::RESPONSE);
  EXPECT_EQ(reply.header().message_id(), 3u);
  EXPECT_EQ(reply.header().sequence(), 41u);
  EXPECT_EQ(TextOf(reply.payload()), "re:early");
}

TEST_F(RawPeerTest, EnvelopesWithoutAKnownTypeAreDroppedAndDamagedOnesRouted) {
  auto handler = std::make_shared<TestHandler>();
  Start(handler);
  ::testing::internal::CaptureStderr();
  Send(RawFrame(""));                                                  // no header at all
  Send(RawFrame(std::string("\x0A\x06\x08\x01\x10\x05\x18\x01\x12\x00", 10)));  // type 5
  Send(FrameBytes(MakeAutoHeader(7, 0), ""));                          // type set, no fields
  // A request whose payload claims 100 bytes but carries 2 still reaches the handler.
  Send(RawFrame(std::string("\x0A\x06\x08\x04\x10\x01\x18\x07\x12\x64hi", 12)));
  std::vector<Received> requests = handler->WaitRequests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header.sequence(), 7u);
  std::vector<Received> autos = handler->WaitAutos(1);
  ASSERT_EQ(autos.size(), 1u);
  EXPECT_EQ(autos[0].header.message_id(), 7u);
  EXPECT_EQ(ReadEnvelope(peer()).header().sequence(), 7u);  // answered
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::string line = "Unknown message type value";
  const size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(log.find(line, first + 1), std::string::npos);  // both untyped envelopes
  EXPECT_EQ(log.find("libprotobuf"), std::string::npos);    // the runtime's own log is silent
}

TEST_F(RawPeerTest, RequestsWithoutAHandlerAreUnansweredButResponsesArrive) {
  Start(nullptr);
  Send(FrameBytes(MakeRequestHeader(1, 1), ""));
  Send(FrameBytes(MakeAutoHeader(2, 0), ""));
  auto future = sender_->DoRequestResponse<KelMessage, KelMessage>(4, milliseconds(10000), Text("q"));
  KelMessage request = ReadEnvelope(peer());  // the first frame back is our request: no reply came
  ASSERT_EQ(request.header().type(), vantor_protos::REQUEST);
  Send(FrameBytes(MakeResponseHeader(request.header()), Text("a").SerializePartialAsString()));
  std::unique_ptr<KelMessage> response = future.Get();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->payload(), "a");
}

TEST_F(RawPeerTest, StopWaitsForTheDeliveryInProgress) {
  auto handler = std::make_shared<TestHandler>();
  vantor_test::Gate gate(*handler);
  Start(handler);
  Send(FrameBytes(MakeRequestHeader(1, 1), ""));
  EXPECT_TRUE(vantor_test::StopWaitsForHeldDelivery(*sender_, gate));
  uint8_t byte;
  EXPECT_EQ(::read(peer(), &byte, 1), 0);  // the channel is closed
}

TEST_F(RawPeerTest, HandlerMayStopItsOwnSenderAndStillReply) {
  auto handler = std::make_shared<TestHandler>();
  SimpleFuture<bool> replied;
  handler->set_on_request([&](const CommandHeader& header, const std::string&, TestHandler::Reply reply) {
    sender_->Stop();  // drops the dispatcher that is running this very call
    reply(MakeResponseHeader(header), "");
    replied.Set(true);
  });
  Start(handler);
  // Both frames in one write: once the first is handled the channel is closed.
  Bytes two = FrameBytes(MakeRequestHeader(1, 1), "");
  const Bytes second = FrameBytes(MakeRequestHeader(1, 2), "");
  two.insert(two.end(), second.begin(), second.end());
  Send(two);
  EXPECT_TRUE(replied.Get());
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(handler->WaitRequests(0).size(), 1u);  // nothing delivered after Stop
}

TEST_F(RawPeerTest, ClosedPeerStopsTheSenderAndLeavesRequestsToTheirTimeOuts) {
  Start(std::make_shared<TestHandler>());
  auto future = sender_->DoRequestResponse<KelMessage, KelMessage>(4, milliseconds(200), Text("q"));
  ReadEnvelope(peer());
  ::shutdown(peer(), SHUT_RDWR);
  EXPECT_EQ(future.Get(), nullptr);
  EXPECT_FALSE(sender_->SendAutoMessage(1, Text("")).Get());  // writes fail once closed
}

// Two senders joined by a socketpair, each reading on its channel's thread.
TEST(SenderPair, RequestsResponsesAndOneWayMessagesBothWays) {
  StreamPair pair;
  auto handler_a = std::make_shared<TestHandler>();
  auto handler_b = std::make_shared<TestHandler>();
  TestSender a(std::make_unique<SocketStream>(pair.fds[0]), "a", handler_a);
  TestSender b(std::make_unique<SocketStream>(pair.fds[1]), "b", handler_b);

  auto from_a = a.DoRequestResponse<KelMessage, KelMessage>(4, milliseconds(10000), Text("hello"));
  auto from_b = b.DoRequestResponse<KelMessage, KelMessage>(5, milliseconds(10000), Text("hi"));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(a.SendAutoMessage(8193, Text("n" + std::to_string(i))).Get());
  std::unique_ptr<KelMessage> answer_a = from_a.Get(), answer_b = from_b.Get();
  ASSERT_TRUE(answer_a && answer_b);
  EXPECT_EQ(answer_a->payload(), "re:hello");
  EXPECT_EQ(answer_b->payload(), "re:hi");
  std::vector<Received> autos = handler_b->WaitAutos(3);
  ASSERT_EQ(autos.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(autos[i].header.sequence(), i);
    EXPECT_EQ(autos[i].header.message_id(), 8193u);
    EXPECT_EQ(autos[i].text, "n" + std::to_string(i));
  }
  a.Stop();
  b.Stop();
}

// A datagram sender whose frames the test inspects.
class PacketSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto socket = std::make_unique<FakePacketSocket>();
    socket_ = socket.get();
    sender_ = std::make_unique<TestSender>(std::move(socket), "udp", handler_);
  }
  void TearDown() override { sender_->Stop(); }
  std::vector<CommandHeader> WrittenHeaders() {
    std::vector<CommandHeader> headers;
    for (const Bytes& frame : socket_->written()) {
      KelMessage message;
      (void)message.ParseFromArray(frame.data() + 4, static_cast<int>(frame.size() - 4));
      headers.push_back(message.header());
    }
    return headers;
  }

  std::shared_ptr<TestHandler> handler_ = std::make_shared<TestHandler>();
  FakePacketSocket* socket_ = nullptr;
  std::unique_ptr<TestSender> sender_;
};

TEST_F(PacketSenderTest, OneWayCounterRestartsAfterStopAndFailureWhileRequestsGoOn) {
  sender_->SendAutoMessage(8194, Text("x"));
  sender_->SendAutoMessage(8194, Text("x"));
  sender_->DoRequestResponse<KelMessage, KelMessage>(4, milliseconds(10000), Text("r"));
  ASSERT_TRUE(socket_->Fail());  // a failed read stops the sender
  sender_->SendAutoMessage(8194, Text("x"));
  sender_->SendAutoMessage(8194, Text("x"));
  sender_->Stop();
  sender_->SendAutoMessage(8194, Text("x"));
  sender_->DoRequestResponse<KelMessage, KelMessage>(4, milliseconds(10000), Text("r"));
  std::vector<std::pair<int, uint32_t>> got;
  for (const CommandHeader& h : WrittenHeaders()) got.emplace_back(h.type(), h.sequence());
  const std::vector<std::pair<int, uint32_t>> want = {
      {vantor_protos::AUTO, 0}, {vantor_protos::AUTO, 1}, {vantor_protos::REQUEST, 1},
      {vantor_protos::AUTO, 0}, {vantor_protos::AUTO, 1}, {vantor_protos::AUTO, 0},
      {vantor_protos::REQUEST, 2}};
  EXPECT_EQ(got, want);
}

TEST_F(PacketSenderTest, ConcurrentOneWaySendersGetDistinctSequences) {
  constexpr int kPerThread = 200;
  auto send = [&] {
    for (int i = 0; i < kPerThread; ++i) sender_->SendAutoMessage(8194, Text(""));
  };
  std::thread t1(send), t2(send);
  t1.join();
  t2.join();
  std::set<uint32_t> sequences;
  for (const CommandHeader& h : WrittenHeaders()) sequences.insert(h.sequence());
  EXPECT_EQ(sequences.size(), 2u * kPerThread);
  EXPECT_EQ(*sequences.rbegin(), 2u * kPerThread - 1);
}

TEST_F(PacketSenderTest, DatagramsAreDispatched) {
  ASSERT_TRUE(socket_->Deliver(FrameBytes(MakeAutoHeader(8194, 9), Text("u").SerializePartialAsString())));
  ASSERT_TRUE(socket_->Deliver({1, 2, 3}));  // dropped by the reader
  ASSERT_TRUE(socket_->Deliver(FrameBytes(MakeAutoHeader(8194, 10), "")));
  std::vector<Received> autos = handler_->WaitAutos(2);
  ASSERT_EQ(autos.size(), 2u);
  EXPECT_EQ(autos[0].text, "u");
  EXPECT_EQ(autos[1].header.sequence(), 10u);
}

}  // namespace
}  // namespace vantor
