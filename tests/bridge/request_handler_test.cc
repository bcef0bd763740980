// The request handler over a real IPC channel, with real managers on
// stand-in DNS-SD and peer services: the manager map and the shared services,
// requests for unknown clients, commands, and the events of mapped clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/orlith_ipc_request_dispatcher.h"
#include "bridge/orlith_request_message_handler.h"
#include "tests/bridge/ipc_peer.h"
#include "tests/connections/manager_fakes.h"
#include "tests/runtime/test_support.h"

namespace tovo_orlith {
namespace {

using manager_test::FakeMdns;
using manager_test::FakeMessageService;
using tovo_orlith_test::Frame;

int CountLines(const std::string& text) {
  const auto lines = tovo_test::AndroidLines();
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const tovo_test::AndroidLine& l) {
    return l.text == text;
  }));
}

// The registration that a manager's worker has started (waited for, bounded).
tovo::DNSServiceRef StartedRegistration(FakeMdns& mdns) {
  tovo_test::WaitUntil([&] { return mdns.Latest("Register") != nullptr; });
  return mdns.Latest("Register");
}

template <typename Message>
Message Parse(const Frame& frame) {
  Message message;
  EXPECT_TRUE(message.ParseFromString(frame.payload)) << "incomplete event " << frame.header.message_id();
  return message;
}

class RequestHandler : public ::testing::Test {
 protected:
  // Every set of shared services the handler asked for, newest last.
  struct Made {
    std::string device_id;
    std::shared_ptr<FakeMdns> mdns;
    std::shared_ptr<FakeMessageService> service;
  };

  void SetUp() override {
    tovo_test::ClearAndroidLines();
    ASSERT_TRUE(channel_.ok());
    handler_->SetSender(channel_.sender());
  }
  void TearDown() override {
    // The handler and the sender hold each other; the test lets go of both.
    handler_->SetSender(nullptr);
  }

  std::shared_ptr<OrlithRequestMessageHandler> MakeHandler() {
    return std::make_shared<OrlithRequestMessageHandler>([this](const std::string& device_id) {
      Made made{device_id, std::make_shared<FakeMdns>(), std::make_shared<FakeMessageService>()};
      std::lock_guard<std::mutex> lock(made_mutex_);
      made_.push_back(made);
      return OrlithRequestMessageHandler::SharedServices{made.mdns, made.service};
    });
  }
  std::vector<Made> made() {
    std::lock_guard<std::mutex> lock(made_mutex_);
    return made_;
  }

  // Sends one request and returns its response.
  Frame Ask(uint32_t id, const google::protobuf::MessageLite& request) {
    const uint32_t sequence = ++sequence_;
    EXPECT_TRUE(peer().SendRequest(id, sequence, request.SerializePartialAsString()));
    std::optional<Frame> response = peer().ExpectResponse(id, sequence);
    EXPECT_TRUE(response) << "no response to request " << id;
    return response ? *response : Frame{};
  }
  bool Create(int64_t client_id, const std::string& device_id) {
    CreateLocalConnectionManagerRequest request;
    request.set_client_id(client_id);
    request.set_device_id(device_id);
    request.set_default_service_id("svc");
    const std::string payload = Ask(kCreateLocalConnectionManagerId, request).payload;
    // The flag is always present, also when false.
    EXPECT_TRUE(payload == std::string("\x08\x00", 2) || payload == std::string("\x08\x01", 2));
    return payload == std::string("\x08\x01", 2);
  }
  void Delete(int64_t client_id) {
    DeleteLocalConnectionManagerRequest request;
    request.set_client_id(client_id);
    EXPECT_EQ(Ask(kDeleteLocalConnectionManagerId, request).payload, "");
  }
  void Advertise(int64_t client_id, const std::string& name) {
    StartAdvertisingRequest request;
    request.set_client_id(client_id);
    request.set_name(name);
    request.set_service_id("svc");
    Ask(kStartAdvertisingId, request);
  }
  // Accepting a (pretended) peer gives its messages a listener.
  void Accept(int64_t client_id, const std::string& remote) {
    AcceptConnectionRequestRequest request;
    request.set_client_id(client_id);
    request.set_remote_endpoint_id(remote);
    request.set_payload("ok");
    Ask(kAcceptConnectionRequestId, request);
  }
  tovo_orlith_test::IpcPeer& peer() { return channel_.peer(); }

  std::mutex made_mutex_;
  std::vector<Made> made_;
  std::shared_ptr<OrlithRequestMessageHandler> handler_ = MakeHandler();
  tovo_orlith_test::IpcChannel<OrlithRequestMessageHandler> channel_{handler_};
  uint32_t sequence_ = 0;
};

TEST_F(RequestHandler, SharedServicesComeWithTheFirstManagerAndGoWithTheLast) {
  EXPECT_FALSE(Create(7, "DeviceAAAA"));
  EXPECT_EQ(CountLines("LCM created: 7"), 1);
  EXPECT_TRUE(Create(7, "DeviceZZZZ"));
  EXPECT_EQ(CountLines("LCM already existed: 7"), 1);
  EXPECT_FALSE(Create(-5, "DeviceBBBB"));
  EXPECT_EQ(CountLines("LCM created: -5"), 1);
  ASSERT_EQ(made().size(), 1u) << "one shared pair for every manager";
  EXPECT_EQ(made()[0].device_id, "DeviceAAAA");
  EXPECT_TRUE(handler_->HasLcm(7));
  EXPECT_TRUE(handler_->HasLcm(-5));

  Delete(7);
  EXPECT_EQ(CountLines("LCM deleted: 7"), 1);
  EXPECT_FALSE(handler_->HasLcm(7));
  EXPECT_EQ(made()[0].mdns->calls.Count("Shutdown"), 0) << "a manager is still mapped";
  EXPECT_EQ(made()[0].service->calls.Count("Stop"), 0);
  Delete(7);
  EXPECT_EQ(CountLines("LCM not found, deletion ignored: 7"), 1);

  Delete(-5);
  EXPECT_EQ(made()[0].mdns->calls.Count("Shutdown"), 1);
  EXPECT_EQ(made()[0].service->calls.Count("Stop"), 1);
  Delete(99);  // nothing mapped, nothing to release again
  EXPECT_EQ(CountLines("LCM not found, deletion ignored: 99"), 1);
  EXPECT_EQ(made()[0].mdns->calls.Count("Shutdown"), 1);

  // A new first manager brings new services, named by its own device id.
  EXPECT_FALSE(Create(8, "DeviceCCCC"));
  ASSERT_EQ(made().size(), 2u);
  EXPECT_EQ(made()[1].device_id, "DeviceCCCC");
  Delete(8);
}

TEST_F(RequestHandler, RequestsForUnknownClientsAreAnsweredAndLogged) {
  const struct {
    uint32_t id;
    const char* text;
  } cases[] = {
      {kDeleteLocalConnectionManagerId, "LCM not found, deletion ignored: -77"},
      {kStartAdvertisingId, "LCM not found, start advertising request ignored: -77"},
      {kStopAdvertisingId, "LCM not found, stop advertising request ignored: -77"},
      {kStartDiscoveryId, "LCM not found, start discovery request ignored: -77"},
      {kStopDiscoveryId, "LCM not found, stop discovery request ignored: -77"},
      {kSendConnectionRequestId, "LCM not found, send connection request ignored: -77"},
      {kAcceptConnectionRequestId, "LCM not found, accept connection request ignored: -77"},
      {kRejectConnectionRequestId, "LCM not found, reject connection request ignored: -77"},
      {kDisconnectFromEndpointId, "LCM not found, disconnect request ignored: -77"},
      {kStopAllEndpointsId, "LCM not found, stop request ignored: -77"},
  };
  // Every request carries the client id as field 1.
  DeleteLocalConnectionManagerRequest client;
  client.set_client_id(-77);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Ask(c.id, client).payload, "");
    EXPECT_EQ(CountLines(c.text), 1);
  }
  ASSERT_TRUE(peer().SendAuto(kCommandSendReliableMessageId, client.SerializeAsString()));
  ASSERT_TRUE(peer().SendAuto(kCommandSendUnreliableMessageId, client.SerializeAsString()));
  Ask(kStopAdvertisingId, client);
  EXPECT_EQ(CountLines("LCM not found, send reliable message ignored: -77"), 1);
  EXPECT_EQ(CountLines("LCM not found, send unreliable message ignored: -77"), 1);
  EXPECT_TRUE(made().empty()) << "no services without a manager";
}

TEST_F(RequestHandler, CommandsSendToEveryListedPeerInOrder) {
  ASSERT_FALSE(Create(3, "DeviceAAAA"));
  FakeMessageService& service = *made()[0].service;
  // Sends go only to connected peers.
  for (const char* remote : {"p:1", "p:2", "p:3", "last:0"}) Accept(3, remote);
  const struct {
    uint32_t id;
    std::vector<std::string> peers;
    const char* payload;
    std::vector<std::string> sends;
  } cases[] = {
      {kCommandSendReliableMessageId, {"p:1", "p:2", "p:1"}, "r1",
       {"SendReliableMessage DeviceAAAA:3 p:1 r1", "SendReliableMessage DeviceAAAA:3 p:2 r1",
        "SendReliableMessage DeviceAAAA:3 p:1 r1"}},
      {kCommandSendReliableMessageId, {}, "r2", {}},
      {kCommandSendUnreliableMessageId, {"p:1"}, "u1", {"SendUnreliableMessage DeviceAAAA:3 [p:1] u1"}},
      {kCommandSendUnreliableMessageId, {"p:1", "p:2", "p:3"}, "u2",
       {"SendUnreliableMessage DeviceAAAA:3 [p:1,p:2,p:3] u2"}},
      {kCommandSendUnreliableMessageId, {}, "u3", {}},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    CommandSendReliableMessage command;  // both commands share their fields
    command.set_client_id(3);
    for (const std::string& p : c.peers) command.add_remote_endpoint_ids(p);
    command.set_payload(c.payload);
    ASSERT_TRUE(peer().SendAuto(c.id, command.SerializeAsString()));
    expected.insert(expected.end(), c.sends.begin(), c.sends.end());
  }
  // The sends run on the manager's worker; a last one marks the end.
  CommandSendReliableMessage last;
  last.set_client_id(3);
  last.add_remote_endpoint_ids("last:0");
  last.set_payload("z");
  ASSERT_TRUE(peer().SendAuto(kCommandSendReliableMessageId, last.SerializeAsString()));
  const std::string marker = "SendReliableMessage DeviceAAAA:3 last:0 z";
  ASSERT_TRUE(service.calls.WaitFor(marker));
  expected.push_back(marker);
  std::vector<std::string> sends;
  for (const std::string& line : service.calls.All()) {
    if (line.rfind("Send", 0) == 0) sends.push_back(line);
  }
  EXPECT_EQ(sends, expected);
  Delete(3);
}

TEST_F(RequestHandler, CallbacksBecomeEventsWithEveryFieldSet) {
  ASSERT_FALSE(Create(7, "DeviceAAAA"));
  FakeMdns& mdns = *made()[0].mdns;
  FakeMessageService& service = *made()[0].service;

  // A registration that fails at once: success false, both strings present and empty.
  mdns.fail.insert("Register");
  Advertise(7, "Alpha");
  std::optional<Frame> failed = peer().ExpectEvent(kAutoStartAdvertisingResultId);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->payload, std::string("\x08\x07\x10\x00\x1a\x00\x22\x00", 8));

  // One that the engine confirms under another name.
  mdns.fail.clear();
  Advertise(7, "Alpha");
  tovo::DNSServiceRef registration = StartedRegistration(mdns);
  ASSERT_NE(registration, nullptr);
  mdns.ReplyRegister(registration, tovo::kDNSServiceErr_NoError, "Alpha (2)");
  std::optional<Frame> registered = peer().ExpectEvent(kAutoStartAdvertisingResultId);
  ASSERT_TRUE(registered);
  auto result = Parse<AutoStartAdvertisingResult>(*registered);
  EXPECT_EQ(result.client_id(), 7);
  EXPECT_TRUE(result.success());
  EXPECT_EQ(result.local_endpoint_id(), "DeviceAAAA:7");
  EXPECT_EQ(result.local_endpoint_name(), "Alpha (2)");

  // A peer's connection request reaches the advertising manager.
  ASSERT_TRUE(service.calls.WaitFor("AddServerListener DeviceAAAA:7"));
  tovo::IMessageService::IMessageListener* endpoint = service.listener();
  ASSERT_NE(endpoint, nullptr);
  tovo::proto::LocalConnectionRequest incoming;
  incoming.set_name("Bravo");
  incoming.set_requester_endpoint_id("DeviceBBBB:2");
  incoming.set_target_endpoint_id("DeviceAAAA:7");
  incoming.set_payload(std::string("hi\0", 3));
  endpoint->OnConnectionRequest(incoming);
  std::optional<Frame> asked = peer().ExpectEvent(kAutoConnectionRequestId);
  ASSERT_TRUE(asked);
  auto request = Parse<AutoConnectionRequest>(*asked);
  EXPECT_EQ(request.remote_endpoint_id(), "DeviceBBBB:2");
  EXPECT_EQ(request.remote_endpoint_name(), "Bravo");
  EXPECT_EQ(request.payload(), std::string("hi\0", 3));

  // A request the peer service refuses: status -4, payload present and empty.
  service.send_request_result = false;
  SendConnectionRequestRequest connect;
  connect.set_client_id(7);
  connect.set_name("Alpha");
  connect.set_remote_endpoint_id("DeviceCCCC:3");
  connect.set_payload("x");
  Ask(kSendConnectionRequestId, connect);
  std::optional<Frame> refused = peer().ExpectEvent(kAutoConnectionResponseId);
  ASSERT_TRUE(refused);
  auto response = Parse<AutoConnectionResponse>(*refused);
  EXPECT_EQ(response.remote_endpoint_id(), "DeviceCCCC:3");
  EXPECT_EQ(response.status(), -4);
  ASSERT_GE(refused->payload.size(), 2u);
  EXPECT_EQ(refused->payload.substr(refused->payload.size() - 2), std::string("\x22\x00", 2));

  // Messages of an accepted peer, by TCP and by UDP, an empty one included.
  Accept(7, "DeviceBBBB:2");
  ASSERT_TRUE(service.calls.WaitFor("AcceptConnection DeviceAAAA:7 DeviceBBBB:2 ok"));
  tovo::proto::ReliableMessageRequest tcp;
  tcp.set_payload("");
  endpoint->OnReliableMessage("DeviceAAAA:7", "DeviceBBBB:2", tcp);
  tovo::proto::UnreliableMessageRequest udp;
  udp.set_payload("u");
  endpoint->OnUnreliableMessage("DeviceAAAA:7", "DeviceBBBB:2", udp);
  std::optional<Frame> first = peer().ExpectEvent(kAutoMessageReceivedId);
  std::optional<Frame> second = peer().ExpectEvent(kAutoMessageReceivedId);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->payload, std::string("\x08\x07\x12\x0c" "DeviceBBBB:2" "\x1a\x00\x20\x01", 20));
  EXPECT_EQ(second->payload, std::string("\x08\x07\x12\x0c" "DeviceBBBB:2" "\x1a\x01u\x20\x00", 21));
  endpoint->OnDisconnect("DeviceAAAA:7", "DeviceBBBB:2");
  std::optional<Frame> gone = peer().ExpectEvent(kAutoDisconnectId);
  ASSERT_TRUE(gone);
  EXPECT_EQ(Parse<AutoDisconnect>(*gone).remote_endpoint_id(), "DeviceBBBB:2");

  // The discovery listener's calls.
  tovo::EndpointDetails details{"DeviceDDDD:4", "DeviceDDDD", "Delta", "svc"};
  handler_->OnEndpointFound(7, details);
  handler_->OnEndpointLost(7, "DeviceDDDD:4");
  std::optional<Frame> found = peer().ExpectEvent(kAutoEndpointFoundId);
  std::optional<Frame> lost = peer().ExpectEvent(kAutoEndpointLostId);
  ASSERT_TRUE(found && lost);
  auto endpoint_found = Parse<AutoEndpointFound>(*found);
  EXPECT_EQ(endpoint_found.endpoint_id(), "DeviceDDDD:4");
  EXPECT_EQ(endpoint_found.service_id(), "svc");
  EXPECT_EQ(endpoint_found.endpoint_name(), "Delta");
  EXPECT_EQ(Parse<AutoEndpointLost>(*lost).endpoint_id(), "DeviceDDDD:4");

  // Every event took the next one-way sequence number.
  Delete(7);
  EXPECT_TRUE(peer().backlog().empty());
}

TEST_F(RequestHandler, OnlyMappedClientsGetEvents) {
  ASSERT_FALSE(Create(7, "DeviceAAAA"));
  tovo::EndpointDetails details{"DeviceDDDD:4", "DeviceDDDD", "Delta", "svc"};
  handler_->OnEndpointFound(8, details);
  handler_->OnDisconnected(8, "x:1");
  handler_->OnMessageReceived(8, "x:1", {1}, true);
  handler_->OnEndpointLost(7, "DeviceDDDD:4");  // the one that goes out
  std::optional<Frame> event = peer().Expect([](const Frame&) { return true; });
  ASSERT_TRUE(event);
  EXPECT_EQ(event->header.message_id(), kAutoEndpointLostId);
  EXPECT_EQ(Parse<AutoEndpointLost>(*event).client_id(), 7);

  // Stopped, the manager stays mapped; advertising restarts it.
  StopAllEndpointsRequest stop;
  stop.set_client_id(7);
  EXPECT_EQ(Ask(kStopAllEndpointsId, stop).payload, "");
  EXPECT_TRUE(Create(7, "DeviceAAAA"));
  Advertise(7, "Again");
  FakeMdns& mdns = *made()[0].mdns;
  tovo::DNSServiceRef registration = StartedRegistration(mdns);
  ASSERT_NE(registration, nullptr);
  mdns.ReplyRegister(registration, tovo::kDNSServiceErr_NoError, "Again");
  ASSERT_TRUE(peer().ExpectEvent(kAutoStartAdvertisingResultId));

  Delete(7);
  handler_->OnEndpointLost(7, "DeviceDDDD:4");
  handler_->OnEndpointLost(-1, "DeviceDDDD:4");
  Ask(kStopAdvertisingId, stop);
  EXPECT_TRUE(peer().backlog().empty()) << "an event for a client that is gone";
}

// A reliable command whose connection takes nothing holds the dispatch thread;
// closing the channel (as the library's unload does) ends that wait at once,
// long before the connection's stall would.
TEST_F(RequestHandler, ClosingTheChannelEndsAReliableCommandThatWaits) {
  ASSERT_FALSE(Create(3, "DeviceAAAA"));
  FakeMessageService& service = *made()[0].service;
  service.hold_written = true;
  Accept(3, "p:1");
  ASSERT_TRUE(service.calls.WaitFor("AcceptConnection"));
  CommandSendReliableMessage command;
  command.set_client_id(3);
  command.add_remote_endpoint_ids("p:1");
  // Each counts a MiB with its 256 bytes of overhead; nine pass the bound of
  // eight: the ninth waits, and the request behind it is not answered meanwhile.
  command.set_payload(std::string(1024 * 1024 - 256, 'r'));
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(peer().SendAuto(kCommandSendReliableMessageId, command.SerializeAsString()));
  StopAdvertisingRequest behind;
  behind.set_client_id(3);
  ASSERT_TRUE(peer().SendRequest(kStopAdvertisingId, 77, behind.SerializeAsString()));
  ASSERT_TRUE(service.calls.WaitFor("SendReliableMessage DeviceAAAA:3 p:1", 8));
  EXPECT_FALSE(peer().ExpectResponse(kStopAdvertisingId, 77, std::chrono::milliseconds(500)));

  // Called off, not failed by the stall, which would have come 10 s in.
  channel_.sender()->CloseChannel();
  const std::string called_off = "A send to p:1 that waited for room was called off; its message is dropped.";
  EXPECT_TRUE(tovo_test::WaitUntil([&] { return CountLines(called_off) == 1; }));
  EXPECT_EQ(service.calls.Count("SendReliableMessage DeviceAAAA:3 p:1"), 8);
}

// Delete answers while the worker's events wait for a Java side that reads
// nothing: the worker never waits for it. Every event either arrives once
// the Java side reads or is counted as dropped by the clean-up.
TEST_F(RequestHandler, DeleteAnswersWhileTheWorkersEventsWaitForTheJavaSide) {
  ASSERT_FALSE(Create(7, "DeviceAAAA"));
  FakeMessageService& service = *made()[0].service;
  Accept(7, "DeviceBBBB:2");
  ASSERT_TRUE(service.calls.WaitFor("AcceptConnection"));
  tovo::IMessageService::IMessageListener* endpoint = service.listener();
  ASSERT_NE(endpoint, nullptr);

  // Far more than the pipe holds, while nobody reads.
  constexpr int kMessages = 40;
  tovo::proto::ReliableMessageRequest big;
  big.set_payload(std::string(256 * 1024, 'm'));
  for (int i = 0; i < kMessages; ++i) endpoint->OnReliableMessage("DeviceAAAA:7", "DeviceBBBB:2", big);
  DeleteLocalConnectionManagerRequest request;
  request.set_client_id(7);
  ASSERT_TRUE(peer().SendRequest(kDeleteLocalConnectionManagerId, 900, request.SerializeAsString()));
  ASSERT_TRUE(tovo_test::WaitUntil([&] { return !handler_->HasLcm(7); })) << "Delete waited for the Java side";

  std::optional<Frame> answer = peer().ExpectResponse(kDeleteLocalConnectionManagerId, 900);
  ASSERT_TRUE(answer) << "Delete never answered";
  int events = 0;
  for (const Frame& f : peer().backlog()) events += f.header.message_id() == kAutoMessageReceivedId;
  int dropped = 0;
  for (const auto& line : tovo_test::AndroidLines()) {
    if (line.text.rfind("Dropping ", 0) == 0) dropped = std::stoi(line.text.substr(9));
  }
  EXPECT_EQ(events + dropped, kMessages) << "every event either arrives or is counted as dropped";
}

// A message's event keeps the message's delivery token until the Java side's
// pipe has taken it: the peer service's delivery bound counts the message
// meanwhile, and lets it go once the event is out, not before.
TEST_F(RequestHandler, AMessageEventKeepsItsDeliveryTokenUntilThePipeTakesIt) {
  ASSERT_FALSE(Create(8, "DeviceAAAA"));
  FakeMessageService& service = *made()[0].service;
  Accept(8, "DeviceBBBB:2");
  ASSERT_TRUE(service.calls.WaitFor("AcceptConnection"));
  tovo::IMessageService::IMessageListener* endpoint = service.listener();
  ASSERT_NE(endpoint, nullptr);

  constexpr int kMessages = 24;
  tovo::proto::ReliableMessageRequest big;
  big.set_payload(std::string(256 * 1024, 'm'));
  std::vector<std::weak_ptr<const void>> tokens;
  for (int i = 0; i < kMessages; ++i) {
    auto token = std::make_shared<int>(i);
    tokens.push_back(token);
    endpoint->OnReliableDelivery("DeviceAAAA:8", "DeviceBBBB:2", big, std::move(token));
  }
  // The worker has handled them all once it reaches an operation queued behind them.
  DisconnectFromEndpointRequest disconnect;
  disconnect.set_client_id(8);
  disconnect.set_remote_endpoint_id("DeviceBBBB:2");
  ASSERT_TRUE(peer().SendRequest(kDisconnectFromEndpointId, 800, disconnect.SerializeAsString()));
  ASSERT_TRUE(service.calls.WaitFor("Disconnect DeviceAAAA:8 DeviceBBBB:2"));
  // 6 MiB of events: the last ones cannot be in the pipe yet.
  EXPECT_FALSE(tokens.back().expired()) << "the token went before its event was taken";
  EXPECT_GT(channel_.sender()->pipe().QueuedWriteBytes(), size_t{1024 * 1024});

  for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(peer().ExpectEvent(kAutoMessageReceivedId)) << "event " << i;
  EXPECT_TRUE(tovo_test::WaitUntil([&] {
    return std::all_of(tokens.begin(), tokens.end(), [](const auto& t) { return t.expired(); });
  })) << "a token outlived its event";
}

// A Delete or StopAllEndpoints read while a reliable command of the same
// manager waits for its connection (one that takes nothing) ends that wait
// at once, as a stop from another thread does: the message is dropped, the
// stop answers, and the connection is not failed by the stall.
TEST_F(RequestHandler, AStopBehindAWaitingSendEndsTheWaitAtOnce) {
  struct Case {
    uint32_t id;
    int64_t client;
    const char* remote;
  };
  const Case cases[] = {{kStopAllEndpointsId, 3, "p:1"}, {kDeleteLocalConnectionManagerId, 4, "p:2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    tovo_test::ClearAndroidLines();
    ASSERT_FALSE(Create(c.client, "DeviceAAAA"));
    FakeMessageService& service = *made()[0].service;
    service.hold_written = true;
    Accept(c.client, c.remote);
    ASSERT_TRUE(service.calls.WaitFor(std::string("AcceptConnection DeviceAAAA:") + std::to_string(c.client)));
    CommandSendReliableMessage command;
    command.set_client_id(c.client);
    command.add_remote_endpoint_ids(c.remote);
    command.set_payload(std::string(1024 * 1024 - 256, 'r'));
    // The ninth waits: the bound is eight.
    for (int i = 0; i < 9; ++i) {
      ASSERT_TRUE(peer().SendAuto(kCommandSendReliableMessageId, command.SerializeAsString()));
    }
    const std::string sent = "SendReliableMessage DeviceAAAA:" + std::to_string(c.client) + " " + c.remote;
    ASSERT_TRUE(service.calls.WaitFor(sent, 8));
    const uint32_t sequence = ++sequence_;
    if (c.id == kStopAllEndpointsId) {
      StopAllEndpointsRequest stop;
      stop.set_client_id(c.client);
      ASSERT_TRUE(peer().SendRequest(c.id, sequence, stop.SerializeAsString()));
    } else {
      DeleteLocalConnectionManagerRequest stop;
      stop.set_client_id(c.client);
      ASSERT_TRUE(peer().SendRequest(c.id, sequence, stop.SerializeAsString()));
    }
    ASSERT_TRUE(peer().ExpectResponse(c.id, sequence)) << "the stop was not answered";
    const std::string called_off =
        std::string("A send to ") + c.remote + " that waited for room was called off; its message is dropped.";
    EXPECT_EQ(CountLines(called_off), 1);
    EXPECT_EQ(service.calls.Count(sent), 8);
    for (const auto& line : tovo_test::AndroidLines()) {
      EXPECT_EQ(line.text.find("Disconnecting from"), std::string::npos) << line.text;
    }
  }
  EXPECT_TRUE(handler_->HasLcm(3));
  EXPECT_FALSE(handler_->HasLcm(4));
}

}  // namespace
}  // namespace tovo_orlith
