// Two peer senders joined by a pipe pair in one process: requests, answers
// and the ping keep-alive, ticked by hand.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connections/peer/local_connection_message_sender.h"
#include "connections/peer/request_message_handler.h"
#include "messaging/descriptor_listener.h"
#include "messaging/posix_stream_pipe.h"
#include "runtime/log.h"
#include "runtime/simple_operation_queue.h"

namespace tovo {
namespace {

class CountingListener : public IMessageService::IMessageListener {
 public:
  void OnConnectionRequest(const proto::LocalConnectionRequest&) override {}
  void OnConnectionAccepted(const std::string&, const std::string&, const proto::AcceptConnectionRequest&) override {}
  void OnConnectionRejected(const std::string&, const std::string&) override {}
  void OnReliableMessage(const std::string&, const std::string&,
                         const proto::ReliableMessageRequest& message) override {
    std::lock_guard<std::mutex> lock(mutex);
    messages.push_back(message.payload());
  }
  void OnUnreliableMessage(const std::string&, const std::string&, const proto::UnreliableMessageRequest&) override {}
  void OnDisconnect(const std::string&, const std::string&) override {}

  std::mutex mutex;
  std::vector<std::string> messages;
};

class PeerSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(listener_thread->Start());
    int a_to_b[2], b_to_a[2];
    ASSERT_EQ(pipe(a_to_b), 0);
    ASSERT_EQ(pipe(b_to_a), 0);
    a = MakeSender(b_to_a[0], a_to_b[1], "A:1", "B:1", &a_listener);
    b = MakeSender(a_to_b[0], b_to_a[1], "B:1", "A:1", &b_listener);
  }
  void TearDown() override {
    if (a) a->Stop();
    if (b) b->Stop();
    listener_thread->Stop();
  }

  std::shared_ptr<LocalConnectionMessageSender> MakeSender(int read_fd, int write_fd, const std::string& local,
                                                           const std::string& remote, CountingListener* listener) {
    auto handler = std::make_shared<RequestMessageHandler>(listener, local, remote);
    auto sender = std::make_shared<LocalConnectionMessageSender>(
        std::make_unique<vantor::PosixStreamPipe>(read_fd, write_fd, listener_thread), "dev", handler, queue);
    handler->SetSender(sender);
    return sender;
  }

  // Until the last ping has been answered, within a bound.
  static void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

  std::shared_ptr<vantor::DescriptorListener> listener_thread = std::make_shared<vantor::DescriptorListener>();
  std::shared_ptr<SimpleOperationQueue> queue = std::make_shared<SimpleOperationQueue>("MessageService");
  CountingListener a_listener, b_listener;
  std::shared_ptr<LocalConnectionMessageSender> a, b;
};

TEST_F(PeerSenderTest, ReliableMessagesAreAnsweredAfterTheListenerHasThem) {
  for (int i = 0; i < 20; ++i) {
    proto::ReliableMessageRequest message;
    message.set_payload("m" + std::to_string(i));
    std::unique_ptr<proto::ReliableMessageResponse> answer = a->SendReliableMessageRequest(message).Get();
    ASSERT_NE(answer, nullptr) << "message " << i;
    std::lock_guard<std::mutex> lock(b_listener.mutex);
    ASSERT_EQ(b_listener.messages.size(), static_cast<size_t>(i + 1));
    EXPECT_EQ(b_listener.messages.back(), message.payload());
  }
}

TEST_F(PeerSenderTest, PingsFailOnceWhenThePeerStopsAnswering) {
  int failures = 0;
  std::vector<std::string> logs;
  ScopedLogHandlers capture(LogHandlers{nullptr, [&](LogLevel level, const std::string& text) {
                                          if (level == LogLevel::ERROR) logs.push_back(text);
                                        }});
  a->StartPings([&] { ++failures; });
  a->StartPings([&] { failures += 100; });  // ignored while pings run
  EXPECT_EQ(logs, (std::vector<std::string>{"Already handling pings; ignoring StartPings()."}));

  Settle();
  a->Ping();  // the first ping was answered: no failure, another goes out
  Settle();
  a->StopPings();
  a->Ping();  // a tick after StopPings ends the chain and sends nothing
  EXPECT_EQ(failures, 0);

  b->Stop();  // B answers no more
  a->StartPings([&] { ++failures; });  // a new chain: sends one, judges nothing yet
  Settle();
  a->Ping();  // that one stays unanswered
  a->Ping();
  EXPECT_EQ(failures, 1);
}

TEST_F(PeerSenderTest, ARestartedChainJudgesOnlyItsOwnPings) {
  int failures = 0;
  b->Stop();  // no ping is answered from here on
  a->StartPings([&] { failures += 100; });
  // Restarted while the first chain's ping is still out (as a second
  // acceptance does): that ping is not the new chain's to judge.
  a->StopPings();
  a->StartPings([&] { ++failures; });
  EXPECT_EQ(failures, 0);
  a->Ping();  // the new chain's own ping went unanswered
  EXPECT_EQ(failures, 1);
  a->Ping();  // and the chain has ended
  EXPECT_EQ(failures, 1);
}

}  // namespace
}  // namespace tovo
