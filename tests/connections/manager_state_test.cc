// The manager and its state machine over fake services: what each operation
// and each event becomes, stale events after a stop of their subject, and
// stopping (ahead of queued deliveries) and restarting, also from the
// manager's own callback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connections/active_state.h"
#include "connections/local_connection_manager.h"
#include "tests/connections/manager_fakes.h"
#include "tests/runtime/test_support.h"

namespace {

using manager_test::Bytes;
using manager_test::FakeMdns;
using manager_test::FakeMessageService;
using manager_test::Lines;
using manager_test::Text;
using tovo::LocalConnectionManager;

std::vector<uint8_t> PeerTxt(const std::string& id, const std::string& si) {
  return manager_test::Txt({"id=" + id, "si=" + si});
}

// The application: every callback and listener call becomes a line.
class App : public tovo::IEndpointDiscoveryListener, public tovo::IMessageListener {
 public:
  Lines events;

  void OnEndpointFound(int64_t client, const tovo::EndpointDetails& d) override {
    events.Add("found " + std::to_string(client) + " " + d.endpoint_id + " " + d.device_id + " " +
               d.name + " " + d.service_id);
  }
  void OnEndpointLost(int64_t client, const std::string& id) override {
    events.Add("lost " + std::to_string(client) + " " + id);
  }
  void OnMessageReceived(int64_t client, const std::string& remote, const std::vector<uint8_t>& payload,
                         bool reliable) override {
    events.Add("message " + std::to_string(client) + " " + remote + " " + Text(payload) +
               (reliable ? " reliable" : " unreliable"));
  }
  void OnDisconnected(int64_t client, const std::string& remote) override {
    events.Add("disconnected " + std::to_string(client) + " " + remote);
  }

  tovo::StartAdvertisingCallback OnResult() {
    return [this](int64_t client, const tovo::StartAdvertisingResult& r) {
      events.Add("result " + std::to_string(client) + " " + std::to_string(r.status) + " " +
                 r.local_endpoint_name + " " + r.local_endpoint_id);
    };
  }
  tovo::ConnectionRequestCallback OnRequest() {
    return [this](int64_t client, const tovo::ConnectionRequest& r) {
      events.Add("request " + std::to_string(client) + " " + r.remote_endpoint_id + " " +
                 r.remote_device_id + " " + r.remote_endpoint_name + " " + Text(r.payload));
    };
  }
  tovo::ConnectionResponseCallback OnResponse() {
    return [this](int64_t client, const tovo::ConnectionResponse& r) {
      events.Add("response " + std::to_string(client) + " " + r.remote_endpoint_id + " " +
                 std::to_string(r.status) + " [" + Text(r.payload) + "]");
    };
  }
};

int CountLogLines(const std::string& text) {
  int n = 0;
  for (const auto& line : tovo_test::AndroidLines()) n += line.text == text;
  return n;
}

// Blocks in its first delivery until the gate opens (running `on_first`
// there); counts deliveries, and those after Stop has returned.
class SlowListener : public tovo::IMessageListener {
 public:
  tovo_test::Gate gate;
  std::function<void()> on_first;
  std::atomic<int> delivered{0};
  std::atomic<int> after_stop{0};
  std::atomic<bool> stop_returned{false};

  void OnMessageReceived(int64_t, const std::string&, const std::vector<uint8_t>&, bool) override {
    if (stop_returned) ++after_stop;
    if (++delivered == 1 && on_first) on_first();
  }
  void OnDisconnected(int64_t, const std::string&) override {}
};

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() : manager_(std::make_unique<LocalConnectionManager>(7, "Ab3", "dflt", mdns_, service_)) {}
  ~ManagerTest() override { manager_.reset(); }

  // Everything posted before has been handled once this returns.
  void Sync() {
    const std::string word = "sync" + std::to_string(++syncs_);
    manager_->RejectConnectionRequest(word);
    ASSERT_TRUE(service_->calls.WaitFor("RejectConnection Ab3:7 " + word));
  }

  void Advertise() {
    const int before = service_->calls.Count("AddServerListener");
    manager_->StartAdvertising("Alice", "svc", {}, 0, app_.OnResult(), app_.OnRequest());
    ASSERT_TRUE(mdns_->calls.WaitFor("Register", ++registrations_));
    mdns_->ReplyRegister(mdns_->Latest("Register"), 0, "Alice");
    ASSERT_TRUE(service_->calls.WaitFor("AddServerListener Ab3:7", before + 1));
  }

  // Discovers "svc" and plays the chain up to the endpoint being found.
  void DiscoverPeer(int browses = 1) {
    manager_->StartDiscovery("svc", &app_);
    ASSERT_TRUE(mdns_->calls.WaitFor("Browse", browses));
    const int resolves = mdns_->calls.Count("Resolve");
    mdns_->ReplyBrowse(mdns_->Latest("Browse"), true, "peer");
    ASSERT_TRUE(mdns_->calls.WaitFor("Resolve peer", resolves + 1));
    const int lookups = mdns_->calls.Count("GetAddrInfo");
    mdns_->ReplyResolve(mdns_->Latest("Resolve"), PeerTxt("Peer:2", "svc"));
    ASSERT_TRUE(mdns_->calls.WaitFor("GetAddrInfo", lookups + 1));
    mdns_->ReplyAddress(mdns_->Latest("GetAddrInfo"), "10.0.0.2");
  }

  App app_;
  std::shared_ptr<FakeMdns> mdns_ = std::make_shared<FakeMdns>();
  std::shared_ptr<FakeMessageService> service_ = std::make_shared<FakeMessageService>();
  std::unique_ptr<LocalConnectionManager> manager_;
  int syncs_ = 0;
  int registrations_ = 0;
};

TEST_F(ManagerTest, AdvertiseDiscoverAndTalkThroughTheMachine) {
  EXPECT_EQ(manager_->GetLocalEndpointId(), "Ab3:7");
  Advertise();
  ASSERT_TRUE(app_.events.WaitFor("result"));
  EXPECT_EQ(app_.events.Last("result"), "result 7 1 Alice Ab3:7");

  DiscoverPeer();
  ASSERT_TRUE(app_.events.WaitFor("found"));
  EXPECT_EQ(app_.events.Last("found"), "found 7 Peer:2 Peer peer svc");
  EXPECT_EQ(service_->calls.Last("AddInstanceAddress"), "AddInstanceAddress Peer:2 10.0.0.2:37484");

  tovo::IMessageService::IMessageListener* peer = service_->listener();
  tovo::proto::LocalConnectionRequest request;
  request.set_requester_endpoint_id("Peer:2");
  request.set_name("bob");
  request.set_payload("hello");
  peer->OnConnectionRequest(request);
  ASSERT_TRUE(app_.events.WaitFor("request"));
  EXPECT_EQ(app_.events.Last("request"), "request 7 Peer:2 Peer bob hello");

  manager_->AcceptConnectionRequest("Peer:2", Bytes("welcome"), &app_);
  ASSERT_TRUE(service_->calls.WaitFor("AcceptConnection Ab3:7 Peer:2 welcome"));
  tovo::proto::ReliableMessageRequest reliable;
  reliable.set_payload("r1");
  peer->OnReliableMessage("Ab3:7", "Peer:2", reliable);
  tovo::proto::UnreliableMessageRequest unreliable;
  unreliable.set_payload("u1");
  peer->OnUnreliableMessage("Ab3:7", "Peer:2", unreliable);
  manager_->SendUnreliableMessage("Peer:2", Bytes("one"));
  manager_->SendUnreliableMessage(std::vector<std::string>{"Peer:2"}, Bytes("one"));
  ASSERT_TRUE(service_->calls.WaitFor("SendUnreliableMessage Ab3:7 [Peer:2] one", 2));

  // The peer hangs up: told once, then closed without a notice; what it
  // still sends afterwards goes nowhere.
  peer->OnDisconnect("Ab3:7", "Peer:2");
  peer->OnReliableMessage("Ab3:7", "Peer:2", reliable);
  Sync();
  EXPECT_EQ(app_.events.Count("message"), 2);
  EXPECT_EQ(app_.events.Last("message"), "message 7 Peer:2 u1 unreliable");
  EXPECT_EQ(app_.events.Count("disconnected 7 Peer:2"), 1);
  EXPECT_EQ(service_->calls.Last("Disconnect"), "Disconnect Ab3:7 Peer:2 quiet");

  mdns_->ReplyBrowse(mdns_->Latest("Browse"), false, "peer");
  ASSERT_TRUE(app_.events.WaitFor("lost 7 Peer:2"));
}

TEST_F(ManagerTest, RequestsAndResponsesKeepTheirCallback) {
  service_->send_request_result = false;
  manager_->SendConnectionRequest("bob", "Peer:2", Bytes("hi"), app_.OnResponse(), &app_);
  ASSERT_TRUE(service_->calls.WaitFor("SendConnectionRequest Ab3:7 bob Peer:2 hi"));
  Sync();
  EXPECT_EQ(app_.events.All(), (std::vector<std::string>{"response 7 Peer:2 -4 []"}));

  // A request answers once: a repeated acceptance, or one from a peer never
  // asked, reaches no callback.
  service_->send_request_result = true;
  manager_->SendConnectionRequest("bob", "Peer:3", Bytes("hi"), app_.OnResponse(), &app_);
  ASSERT_TRUE(service_->calls.WaitFor("SendConnectionRequest Ab3:7 bob Peer:3 hi"));
  tovo::proto::AcceptConnectionRequest accept;
  accept.set_payload("welcome");
  service_->listener()->OnConnectionAccepted("Ab3:7", "Peer:3", accept);
  service_->listener()->OnConnectionAccepted("Ab3:7", "Peer:3", accept);
  service_->listener()->OnConnectionAccepted("Ab3:7", "Stranger:9", accept);
  ASSERT_TRUE(app_.events.WaitFor("response 7 Peer:3 1 [welcome]"));

  // Hanging up here notifies the peer and tells no listener.
  manager_->Disconnect("Peer:3");
  ASSERT_TRUE(service_->calls.WaitFor("Disconnect Ab3:7 Peer:3 notify"));
  service_->listener()->OnDisconnect("Ab3:7", "Peer:3");
  Sync();
  EXPECT_EQ(app_.events.Count("disconnected"), 0);
  EXPECT_EQ(app_.events.Count("response"), 2);
}

TEST_F(ManagerTest, EventsOfAStoppedDiscoveryOrAdvertisementDieQuietly) {
  Advertise();
  manager_->StartDiscovery("svc", &app_);
  ASSERT_TRUE(mdns_->calls.WaitFor("Browse"));
  tovo::DNSServiceRef browse = mdns_->Latest("Browse");
  manager_->StopDiscovery("svc");
  Sync();
  mdns_->ReplyBrowse(browse, true, "peer");  // was already under way
  Sync();
  EXPECT_EQ(mdns_->calls.Count("Resolve"), 0);

  // A second discovery of the same service id replaces the listener.
  App other;
  manager_->StartDiscovery("svc", &app_);
  manager_->StartDiscovery("svc", &other);
  ASSERT_TRUE(mdns_->calls.WaitFor("Browse", 3));
  mdns_->ReplyBrowse(mdns_->Latest("Browse"), true, "peer");
  ASSERT_TRUE(mdns_->calls.WaitFor("Resolve peer"));
  mdns_->ReplyResolve(mdns_->Latest("Resolve"), PeerTxt("Peer:2", "svc"));
  ASSERT_TRUE(mdns_->calls.WaitFor("GetAddrInfo"));
  mdns_->ReplyAddress(mdns_->Latest("GetAddrInfo"), "10.0.0.2");
  ASSERT_TRUE(other.events.WaitFor("found 7 Peer:2"));
  EXPECT_EQ(app_.events.Count("found"), 0);

  // Advertising withdrawn: requests that still arrive reach the callback.
  manager_->StopAdvertising();
  Sync();
  tovo::proto::LocalConnectionRequest request;
  request.set_requester_endpoint_id("Peer:2");
  service_->listener()->OnConnectionRequest(request);
  ASSERT_TRUE(app_.events.WaitFor("request 7 Peer:2"));
  manager_->Stop();  // before `other` goes
}

TEST_F(ManagerTest, StopWaitsForTheCleanUpAndARestartKeepsIdsAndServices) {
  Advertise();
  manager_->Stop();
  // Stop returned after the clean-up: everything is withdrawn already.
  EXPECT_EQ(service_->calls.Count("RemoveServerListener Ab3:7"), 1);
  EXPECT_EQ(service_->calls.Count("DisconnectAll Ab3:7"), 1);
  EXPECT_EQ(service_->calls.Count("ReleaseEndpointName Alice"), 1);
  mdns_->ProcessReleases();
  EXPECT_TRUE(mdns_->AllReleasedOnce());
  manager_->Stop();  // already stopped: at once, no second clean-up

  manager_->StopAdvertising();
  manager_->SendReliableMessage("Peer:2", Bytes("lost"));
  manager_->Disconnect("Peer:2");

  DiscoverPeer();
  ASSERT_TRUE(app_.events.WaitFor("found 7 Peer:2"));
  EXPECT_EQ(manager_->GetLocalEndpointId(), "Ab3:7");
  Sync();
  EXPECT_EQ(service_->calls.Count("SendReliableMessage Ab3:7 Peer:2"), 0);
  EXPECT_EQ(service_->calls.Count("Disconnect Ab3:7"), 0);
  EXPECT_EQ(service_->calls.Count("DisconnectAll"), 1);
  EXPECT_EQ(service_->calls.Count("Stop"), 0);  // the services are not the manager's
  EXPECT_EQ(mdns_->calls.Count("Shutdown"), 0);

  // Destroying an active manager cleans up as Stop does.
  manager_.reset();
  EXPECT_EQ(service_->calls.Count("DisconnectAll Ab3:7"), 2);
  mdns_->ProcessReleases();
  EXPECT_TRUE(mdns_->AllReleasedOnce());
}

// Stop from a callback cleans up right there, so a restart from the same
// callback comes after it: nothing of the old machine's clean-up may withdraw
// the new registration's listener once the callback returns.
TEST_F(ManagerTest, StopFromTheManagersOwnCallbackCleansUpBeforeARestartThere) {
  manager_->StartAdvertising(
      "Alice", "svc", {}, 0,
      [this](int64_t, const tovo::StartAdvertisingResult&) {
        manager_->Stop();
        app_.events.Add("stop returned, listener " +
                        std::string(service_->server_listener("Ab3:7") ? "filed" : "removed"));
        manager_->StartAdvertising("Alice", "svc", {}, 0, app_.OnResult(), app_.OnRequest());
        // Carried out by the engine meanwhile; the new registration waits for it.
        mdns_->ProcessReleases();
        ASSERT_TRUE(mdns_->calls.WaitFor("Register", 2));
        mdns_->ReplyRegister(mdns_->Latest("Register"), 0, "Alice");
        ASSERT_TRUE(app_.events.WaitFor("result 7 1 Alice Ab3:7"));
      },
      nullptr);
  ASSERT_TRUE(mdns_->calls.WaitFor("Register"));
  mdns_->ReplyRegister(mdns_->Latest("Register"), 0, "Alice");
  ASSERT_TRUE(app_.events.WaitFor("result 7 1 Alice"));
  Sync();  // the old machine's callback has returned by now
  EXPECT_EQ(app_.events.All().front(), "stop returned, listener removed");
  EXPECT_EQ(service_->calls.Count("RemoveServerListener Ab3:7"), 1);
  EXPECT_EQ(service_->calls.Count("DisconnectAll Ab3:7"), 1);
  ASSERT_NE(service_->server_listener("Ab3:7"), nullptr);
  tovo::proto::LocalConnectionRequest request;
  request.set_requester_endpoint_id("Peer:2");
  service_->server_listener("Ab3:7")->OnConnectionRequest(request);
  EXPECT_TRUE(app_.events.WaitFor("request 7 Peer:2"));
}

// Withdrawn before its reply came: the reply still makes the endpoint listen,
// the machine drops the result, and requests are delivered.
TEST_F(ManagerTest, ReplyAfterStopAdvertisingIsDroppedButTheEndpointListens) {
  manager_->StartAdvertising("Alice", "svc", {}, 0, app_.OnResult(), app_.OnRequest());
  ASSERT_TRUE(mdns_->calls.WaitFor("Register"));
  manager_->StopAdvertising();
  Sync();
  tovo_test::ClearAndroidLines();
  mdns_->ReplyRegister(mdns_->Latest("Register"), 0, "Alice");
  Sync();
  EXPECT_EQ(app_.events.Count("result"), 0);
  EXPECT_EQ(CountLogLines("App no longer registered; ignoring response."), 1);
  tovo::IMessageService::IMessageListener* server = service_->server_listener("Ab3:7");
  ASSERT_NE(server, nullptr);
  tovo::proto::LocalConnectionRequest request;
  request.set_requester_endpoint_id("Peer:2");
  server->OnConnectionRequest(request);
  EXPECT_TRUE(app_.events.WaitFor("request 7 Peer:2"));
}

// A slow application with a long queue of messages from a peer: Stop goes
// ahead of them, from another thread or from the listener itself; they are
// dropped, counted in one line, and no listener call comes after Stop.
TEST_F(ManagerTest, StopDoesNotWaitBehindQueuedDeliveriesAndDropsThem) {
  constexpr int kBacklog = 20000;
  for (int run = 0; run < 4; ++run) {
    const bool from_listener = run % 2 == 1;
    // The peer service hands reliable messages on with a delivery token.
    const bool with_token = run >= 2;
    SCOPED_TRACE(from_listener ? "from the listener" : "from another thread");
    SCOPED_TRACE(with_token ? "messages with delivery tokens" : "messages without tokens");
    manager_ = std::make_unique<LocalConnectionManager>(7, "Ab3", "dflt", mdns_, service_);
    SlowListener slow;
    slow.on_first = [&] {
      slow.gate.Wait();
      if (from_listener) {
        manager_->Stop();
        slow.stop_returned = true;
      }
    };
    manager_->SendConnectionRequest("me", "Peer:2", {}, app_.OnResponse(), &slow);
    Sync();
    tovo::IMessageService::IMessageListener* peer = service_->listener();
    tovo::proto::ReliableMessageRequest message;
    message.set_payload("m");
    for (int i = 0; i < kBacklog; ++i) {
      if (with_token) {
        peer->OnReliableDelivery("Ab3:7", "Peer:2", message, std::make_shared<int>(0));
      } else {
        peer->OnReliableMessage("Ab3:7", "Peer:2", message);
      }
    }
    ASSERT_TRUE(tovo_test::WaitUntil([&] { return slow.delivered == 1; }));
    tovo_test::ClearAndroidLines();

    if (from_listener) {
      slow.gate.Open();
      ASSERT_TRUE(tovo_test::WaitUntil([&] { return slow.stop_returned.load(); }));
    } else {
      auto stopped = std::async(std::launch::async, [&] {
        manager_->Stop();
        slow.stop_returned = true;
      });
      ASSERT_TRUE(tovo_test::WaitUntil([&] { return CountLogLines("Stopping LocalConnectionManager...") == 1; }));
      slow.gate.Open();
      ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }
    // The old machine's worker ends once it has gone through what was queued.
    for (int i = 0; i < 10; ++i) peer->OnReliableMessage("Ab3:7", "Peer:2", message);
    ASSERT_TRUE(tovo_test::WaitUntil([] { return tovo_test::CountThreadsNamed("LocalConnection") == 0; },
                                     std::chrono::seconds(60)));
    EXPECT_EQ(slow.delivered, 1);
    EXPECT_EQ(slow.after_stop, 0);
    EXPECT_EQ(CountLogLines("Dropping " + std::to_string(kBacklog - 1) + " messages not yet delivered."), 1);
    EXPECT_EQ(CountLogLines("No longer listening for instance Peer:2; message ignored."), 0);
  }
}

TEST(ActiveState, HandlesExactlyTheLocalConnectionTypes) {
  auto mdns = std::make_shared<FakeMdns>();
  auto service = std::make_shared<FakeMessageService>();
  auto machine = std::make_shared<tovo::LocalConnectionStateMachine>(1, "D", "s", mdns, service);
  tovo::LocalConnectionStateMachine::ActiveState state(machine.get());
  for (int32_t type : {7000, 7022, 42, -1}) {
    EXPECT_EQ(state.processMessage(std::make_shared<tovo::Message>(type)), 1) << type;
  }
  EXPECT_EQ(state.processMessage(std::make_shared<tovo::UnregisterLocalInstanceData>()), 0);
  // Handled, and dropped: no connection with P:1 was ever made.
  EXPECT_EQ(state.processMessage(std::make_shared<tovo::ReceiveDisconnectData>("P:1")), 0);
  EXPECT_EQ(service->calls.All(), std::vector<std::string>{});
}

}  // namespace
