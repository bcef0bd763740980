// The peer protocol's messages and the receiving side of every peer message:
// dispatch by id, answers, and what reaches the listener.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "connections/jni/connection_msg.pb.h"
#include "connections/peer/request_dispatcher.h"
#include "connections/peer/request_message_handler.h"
#include "messaging/kel_message.h"
#include "runtime/log.h"

namespace tovo {
namespace {

using vantor::CommandHeader;

template <typename M>
std::string Bytes(const M& message) {
  std::string bytes;
  message.AppendPartialToString(&bytes);
  return bytes;
}

TEST(PeerMessagesTest, EmptyMessagesSerialiseToNothing) {
  EXPECT_EQ(Bytes(proto::LocalConnectionRequest()), "");
  EXPECT_EQ(Bytes(proto::LocalConnectionResponse()), "");
  EXPECT_EQ(Bytes(proto::AcceptConnectionResponse()), "");
  EXPECT_EQ(Bytes(proto::PingRequest()), "");
  EXPECT_EQ(Bytes(proto::DisconnectRequest()), "");
  proto::UnreliableMessageRequest parsed;
  EXPECT_TRUE(parsed.ParseFromString(""));
  EXPECT_FALSE(parsed.has_payload());
}

TEST(PeerMessagesTest, ConnectionRequestFieldsOnTheWire) {
  proto::LocalConnectionRequest request;
  request.set_payload(std::string("\x01\x02", 2));
  EXPECT_EQ(Bytes(request), std::string("\x22\x02\x01\x02", 4));
  request.set_name("n");
  request.set_requester_endpoint_id("r");
  request.set_target_endpoint_id("t");
  EXPECT_EQ(Bytes(request), std::string("\x0a\x01n\x12\x01r\x1a\x01t\x22\x02\x01\x02", 13));
}

TEST(PeerMessagesTest, UnknownFieldsSurviveAParse) {
  // Field 1 (payload "hi"), then an undeclared field 9 (varint 5).
  const std::string wire("\x0a\x02hi\x48\x05", 6);
  proto::ReliableMessageRequest message;
  ASSERT_TRUE(message.ParseFromString(wire));
  EXPECT_EQ(message.payload(), "hi");
  EXPECT_EQ(Bytes(message), wire);
  proto::PingResponse empty;
  ASSERT_TRUE(empty.ParseFromString(wire));
  EXPECT_EQ(Bytes(empty), wire);
}

// Records what a handler passes on.
class RecordingListener : public IMessageService::IMessageListener {
 public:
  void OnConnectionRequest(const proto::LocalConnectionRequest& request) override {
    events.push_back("request " + request.name());
  }
  void OnConnectionAccepted(const std::string& local, const std::string& remote,
                            const proto::AcceptConnectionRequest& request) override {
    events.push_back("accepted " + local + " " + remote + " " + request.payload());
  }
  void OnConnectionRejected(const std::string& local, const std::string& remote) override {
    events.push_back("rejected " + local + " " + remote);
  }
  void OnReliableMessage(const std::string& local, const std::string& remote,
                         const proto::ReliableMessageRequest& message) override {
    events.push_back("reliable " + local + " " + remote + " " + message.payload());
  }
  void OnUnreliableMessage(const std::string& local, const std::string& remote,
                           const proto::UnreliableMessageRequest& message) override {
    events.push_back("unreliable " + local + " " + remote + " " + message.payload());
  }
  void OnDisconnect(const std::string& local, const std::string& remote) override {
    events.push_back("disconnect " + local + " " + remote);
  }
  std::vector<std::string> events;
};

struct Reply {
  CommandHeader header;
  std::string payload;
};

// A dispatcher over a handler without sender or service, with its answers
// and log lines collected.
class DispatchTest : public ::testing::Test {
 protected:
  void Request(std::shared_ptr<RequestMessageHandler> handler, uint32_t id, const std::string& payload) {
    RequestDispatcher dispatcher(std::move(handler));
    dispatcher.HandleRequest(payload, vantor::MakeRequestHeader(id, 77),
                             [this](CommandHeader header, std::string bytes) {
                               replies.push_back(Reply{header, bytes});
                             });
  }
  void Auto(std::shared_ptr<RequestMessageHandler> handler, uint32_t id, const std::string& payload) {
    RequestDispatcher dispatcher(std::move(handler));
    dispatcher.HandleAutoMessage(payload, vantor::MakeAutoHeader(id, 0));
  }
  std::shared_ptr<RequestMessageHandler> WithListener() {
    return std::make_shared<RequestMessageHandler>(&listener, "L:1", "R:2");
  }
  std::shared_ptr<RequestMessageHandler> WithoutListener() {
    return std::make_shared<RequestMessageHandler>(static_cast<IConnectionRequestHandler*>(nullptr));
  }

  RecordingListener listener;
  std::vector<Reply> replies;
  std::vector<std::string> logs;
  ScopedLogHandlers capture{LogHandlers{nullptr, [this](LogLevel level, const std::string& text) {
                                          logs.push_back(std::string(level == LogLevel::ERROR ? "E " : "I ") +
                                                         text);
                                        }}};
};

TEST_F(DispatchTest, RequestsReachTheListenerBeforeTheirAnswer) {
  proto::ReliableMessageRequest message;
  message.set_payload("hello");
  Request(WithListener(), 4, Bytes(message));
  proto::AcceptConnectionRequest accept;
  accept.set_payload("yes");
  Request(WithListener(), 2, Bytes(accept));
  Request(WithListener(), 3, "");
  EXPECT_EQ(listener.events, (std::vector<std::string>{"reliable L:1 R:2 hello", "accepted L:1 R:2 yes",
                                                       "rejected L:1 R:2"}));
  ASSERT_EQ(replies.size(), 3u);
  const uint32_t ids[] = {4, 2, 3};
  for (size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ(replies[i].header.message_id(), ids[i]);
    EXPECT_EQ(replies[i].header.type(), vantor_protos::RESPONSE);
    EXPECT_EQ(replies[i].header.sequence(), 77u);
    EXPECT_EQ(replies[i].payload, "");  // no answer carries a field
  }
}

TEST_F(DispatchTest, WithoutListenerRequestsAreStillAnswered) {
  Request(WithoutListener(), 4, "");
  Request(WithoutListener(), 2, "");  // still answered; pings need a sender
  Request(WithoutListener(), 3, "");
  Request(WithoutListener(), 5, "");
  EXPECT_EQ(replies.size(), 4u);
  EXPECT_EQ(logs, (std::vector<std::string>{"I No listener registered; ignoring reliable message.",
                                            "I No listener registered; ignoring connection acceptance.",
                                            "I No listener registered; ignoring connection rejection."}));
}

TEST_F(DispatchTest, UnknownIdsAreLoggedAndNotAnswered) {
  Request(WithListener(), 0, "");
  Request(WithListener(), 6, "");
  Auto(WithListener(), 8195, "");
  EXPECT_TRUE(replies.empty());
  EXPECT_TRUE(listener.events.empty());
  EXPECT_EQ(logs, (std::vector<std::string>{"E Unexpected message id in RequestDispatcher: 0",
                                            "E Unexpected message id in RequestDispatcher: 6",
                                            "E Unexpected auto message id in RequestDispatcher: 8195"}));
}

TEST_F(DispatchTest, ConnectionRequestOnAConnectionIsIgnoredWithoutAnswer) {
  proto::LocalConnectionRequest request;
  request.set_name("again");
  Request(WithListener(), 1, Bytes(request));
  EXPECT_TRUE(replies.empty());
  EXPECT_TRUE(listener.events.empty());
  EXPECT_EQ(logs, (std::vector<std::string>{"I Already connected L:1, R:2: ignoring connection request."}));
}

TEST_F(DispatchTest, OneWayMessages) {
  proto::UnreliableMessageRequest message;
  message.set_payload("dgram");
  Auto(WithListener(), 8194, Bytes(message));
  Auto(WithListener(), 8193, "");
  Auto(WithoutListener(), 8193, "");
  EXPECT_EQ(listener.events, (std::vector<std::string>{"unreliable L:1 R:2 dgram", "disconnect L:1 R:2"}));
  EXPECT_EQ(logs, (std::vector<std::string>{"I No listener registered; ignoring disconnect."}));
}

TEST_F(DispatchTest, MalformedPayloadIsHandledWithTheFieldsRead) {
  // payload "hi", then a field that claims 5 bytes and has 1.
  Request(WithListener(), 2, std::string("\x0a\x02hi\x12\x05x", 7));
  EXPECT_EQ(listener.events, (std::vector<std::string>{"accepted L:1 R:2 hi"}));
  EXPECT_EQ(replies.size(), 1u);
  EXPECT_TRUE(logs.empty());
}

}  // namespace
}  // namespace tovo
