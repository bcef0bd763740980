// The manager and its state machine over fake services: what each operation
// and each event becomes, stale events after a stop of their subject,
// stopping (ahead of queued deliveries) and restarting, also from the
// manager's own callback or one that Stop runs, connections whose link
// closed before they were made, and the bound of the datagrams from peers
// that wait for the application.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <cstdio>

#include "connections/active_state.h"
#include "connections/local_connection_manager.h"
#include "connections/peer_links.h"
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

  // A peer's request reaches the endpoint's listener and the application.
  void RequestFrom(const std::string& remote) {
    tovo::IMessageService::IMessageListener* server = service_->server_listener("Ab3:7");
    ASSERT_NE(server, nullptr);
    tovo::proto::LocalConnectionRequest request;
    request.set_requester_endpoint_id(remote);
    server->OnConnectionRequest(request);
    EXPECT_TRUE(app_.events.WaitFor("request 7 " + remote));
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
  RequestFrom("Peer:2");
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

// Holds the worker in a listener call until released (at most a minute), as
// a slow application does; the calls it holds are counted.
class HeldListener : public tovo::IMessageListener {
 public:
  std::function<void()> on_first;
  std::atomic<int> reliable{0};
  std::atomic<int> unreliable{0};
  std::atomic<bool> holding{false};  // on_first has run

  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  void OnMessageReceived(int64_t, const std::string&, const std::vector<uint8_t>&, bool is_reliable) override {
    ++(is_reliable ? reliable : unreliable);
    if (reliable + unreliable != 1) return;
    if (on_first) on_first();
    holding = true;
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
  }
  void OnDisconnected(int64_t, const std::string&) override {}

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

class HeldWorkerTest : public ManagerTest {
 protected:
  // Connects to Peer:1 with `held` as its listener and holds the worker in it.
  void HoldWorker(HeldListener& held) {
    manager_->SendConnectionRequest("me", "Peer:1", {}, app_.OnResponse(), &held);
    Sync();
    tovo::proto::ReliableMessageRequest message;
    message.set_payload("hold");
    service_->listener()->OnReliableMessage("Ab3:7", "Peer:1", message);
    ASSERT_TRUE(tovo_test::WaitUntil([&] { return held.holding.load(); }));
  }

  // The position of the `nth` (from 1) call that starts with `prefix`, or -1.
  int CallAt(const std::string& prefix, int nth = 1) {
    const std::vector<std::string> calls = service_->calls.All();
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].compare(0, prefix.size(), prefix) == 0 && --nth == 0) return static_cast<int>(i);
    }
    return -1;
  }
};

// A link that closes before the worker made its connection (a send waited
// while the worker was held by another peer's listener, and stalled; or a
// callback accepted and then sent past the worker's own bound) must not
// leave a connection that works for nobody: the worker ends it as it makes
// it, and the application is told once.
TEST_F(HeldWorkerTest, AConnectionWhoseLinkClosedBeforeItWasMadeEndsAndIsReportedOnce) {
  const std::vector<uint8_t> mib(1024 * 1024, 'x');
  enum class How { kAcceptThenStall, kRequestThenStall, kCallbackAcceptsAndSendsPastTheBound };
  for (How how : {How::kAcceptThenStall, How::kRequestThenStall, How::kCallbackAcceptsAndSendsPastTheBound}) {
    SCOPED_TRACE(static_cast<int>(how));
    manager_ = std::make_unique<LocalConnectionManager>(7, "Ab3", "dflt", mdns_, service_);
    const int disconnects = service_->calls.Count("Disconnect Ab3:7 Peer:2 quiet");
    const int made = service_->calls.Count(how == How::kRequestThenStall ? "SendConnectionRequest Ab3:7 me Peer:2"
                                                                          : "AcceptConnection Ab3:7 Peer:2");
    app_.events.Clear();
    HeldListener held;
    if (how == How::kCallbackAcceptsAndSendsPastTheBound) {
      held.on_first = [&] {
        manager_->AcceptConnectionRequest("Peer:2", Bytes("welcome"), &app_);
        for (int i = 0; i < 17; ++i) manager_->SendReliableMessage("Peer:2", mib);
      };
      HoldWorker(held);
    } else {
      HoldWorker(held);
      if (how == How::kAcceptThenStall) {
        manager_->AcceptConnectionRequest("Peer:2", Bytes("welcome"), &app_);
      } else {
        manager_->SendConnectionRequest("me", "Peer:2", {}, app_.OnResponse(), &app_);
      }
      // Past the bound: the ninth waits, for a worker that takes nothing.
      auto sending = std::async(std::launch::async, [&] {
        for (int i = 0; i < 9; ++i) manager_->SendReliableMessage("Peer:2", mib);
      });
      ASSERT_EQ(sending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
    held.Release();
    Sync();
    const std::string told = how == How::kRequestThenStall ? "response 7 Peer:2 -4" : "disconnected 7 Peer:2";
    EXPECT_EQ(app_.events.Count(told), 1);
    EXPECT_EQ(app_.events.Count("disconnected 7 Peer:2") + app_.events.Count("response 7 Peer:2"), 1);
    // It was made, and ended at once.
    EXPECT_EQ(service_->calls.Count(how == How::kRequestThenStall ? "SendConnectionRequest Ab3:7 me Peer:2"
                                                                   : "AcceptConnection Ab3:7 Peer:2"),
              made + 1);
    EXPECT_EQ(service_->calls.Count("Disconnect Ab3:7 Peer:2 quiet"), disconnects + 1);
    // Sends to it are dropped at the call from now on.
    const int sent = service_->calls.Count("SendReliableMessage Ab3:7 Peer:2");
    manager_->SendReliableMessage("Peer:2", Bytes("late"));
    Sync();
    EXPECT_EQ(service_->calls.Count("SendReliableMessage Ab3:7 Peer:2"), sent);
    manager_->Stop();
  }
}

// Stop runs the operations posted before it (from a callback, or on the
// worker for a Stop from another thread); a request among them fails at
// once, and its response callback restarts the manager. The old machine's
// clean-up comes first all the same: the restarted manager's name,
// listener and connections are its own, and it accepts a peer's request.
TEST_F(HeldWorkerTest, ARestartFromAResponseCallbackThatStopRunsSurvivesTheOldCleanUp) {
  for (const bool from_callback : {true, false}) {
    SCOPED_TRACE(from_callback ? "Stop from a callback" : "Stop from another thread");
    manager_.reset();
    mdns_ = std::make_shared<FakeMdns>();
    service_ = std::make_shared<FakeMessageService>();
    manager_ = std::make_unique<LocalConnectionManager>(7, "Ab3", "dflt", mdns_, service_);
    app_.events.Clear();
    const tovo::ConnectionResponseCallback restart = [this](int64_t, const tovo::ConnectionResponse& r) {
      app_.events.Add("response " + std::to_string(r.status));
      manager_->StartAdvertising("Alice", "svc", {}, 0, app_.OnResult(), app_.OnRequest());
      // Were the new machine not held back, it would register meanwhile.
      tovo_test::WaitUntil([&] { return mdns_->calls.Count("Register") == 1; }, std::chrono::milliseconds(500));
    };
    if (from_callback) {
      HeldListener trigger;
      trigger.on_first = [&] {
        service_->send_request_result = false;
        manager_->SendConnectionRequest("me", "Peer:2", {}, restart, &app_);
        manager_->Stop();
        trigger.Release();
      };
      HoldWorker(trigger);
    } else {
      HeldListener held;
      HoldWorker(held);
      service_->send_request_result = false;
      manager_->SendConnectionRequest("me", "Peer:2", {}, restart, &app_);
      tovo_test::ClearAndroidLines();
      auto stopped = std::async(std::launch::async, [&] { manager_->Stop(); });
      ASSERT_TRUE(tovo_test::WaitUntil([&] { return CountLogLines("Stopping LocalConnectionManager...") > 0; }));
      held.Release();
      ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
    ASSERT_TRUE(app_.events.WaitFor("response -4"));
    ASSERT_TRUE(mdns_->calls.WaitFor("Register"));
    // The old clean-up withdrew everything before the new machine reserved its name.
    ASSERT_TRUE(service_->calls.WaitFor("ReserveEndpointName Alice"));
    EXPECT_LT(CallAt("DisconnectAll Ab3:7"), CallAt("ReserveEndpointName Alice"));
    EXPECT_LT(CallAt("RemoveServerListener Ab3:7"), CallAt("ReserveEndpointName Alice"));
    mdns_->ProcessReleases();
    mdns_->ReplyRegister(mdns_->Latest("Register"), 0, "Alice");
    ASSERT_TRUE(app_.events.WaitFor("result 7 1 Alice Ab3:7"));
    RequestFrom("Peer:3");
    manager_->AcceptConnectionRequest("Peer:3", Bytes("welcome"), &app_);
    EXPECT_TRUE(service_->calls.WaitFor("AcceptConnection Ab3:7 Peer:3 welcome"));
    EXPECT_EQ(service_->calls.Count("DisconnectAll Ab3:7"), 1);
    EXPECT_EQ(service_->calls.Count("ReleaseEndpointName"), 0);
  }
}

// Reliable sends posted before a Stop from another thread reach the peer
// service before the clean-up ends the connections, in order.
TEST_F(HeldWorkerTest, StopFromAnotherThreadHandsOnTheSendsPostedBeforeIt) {
  HeldListener held;
  HoldWorker(held);
  for (const char* text : {"s0", "s1", "s2"}) manager_->SendReliableMessage("Peer:1", Bytes(text));
  tovo_test::ClearAndroidLines();
  auto stopped = std::async(std::launch::async, [&] { manager_->Stop(); });
  ASSERT_TRUE(tovo_test::WaitUntil([&] { return CountLogLines("Stopping LocalConnectionManager...") > 0; }));
  held.Release();
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const int last = CallAt("SendReliableMessage Ab3:7 Peer:1 s2");
  ASSERT_GE(last, 0);
  EXPECT_LT(CallAt("SendReliableMessage Ab3:7 Peer:1 s0"), CallAt("SendReliableMessage Ab3:7 Peer:1 s1"));
  EXPECT_LT(CallAt("SendReliableMessage Ab3:7 Peer:1 s1"), last);
  EXPECT_LT(last, CallAt("DisconnectAll Ab3:7"));
}

// A discovery stopped and started again while the worker is held: a found
// report of the old browse, posted after the application asked for the
// restart but before the worker got to it, does not reach the new discovery,
// which reports the endpoint once, itself.
TEST_F(HeldWorkerTest, AReportOfAStoppedDiscoveryDoesNotReachTheNextOne) {
  manager_->StartDiscovery("svc", &app_);
  ASSERT_TRUE(mdns_->calls.WaitFor("Browse"));
  mdns_->ReplyBrowse(mdns_->Latest("Browse"), true, "peer");
  ASSERT_TRUE(mdns_->calls.WaitFor("Resolve peer"));
  mdns_->ReplyResolve(mdns_->Latest("Resolve"), PeerTxt("Peer:2", "svc"));
  ASSERT_TRUE(mdns_->calls.WaitFor("GetAddrInfo"));
  const tovo::DNSServiceRef old_lookup = mdns_->Latest("GetAddrInfo");
  HeldListener held;
  HoldWorker(held);
  manager_->StopDiscovery("svc");
  manager_->StartDiscovery("svc", &app_);
  mdns_->ReplyAddress(old_lookup, "10.0.0.2");  // its browse still runs
  held.Release();
  ASSERT_TRUE(mdns_->calls.WaitFor("Browse", 2));
  Sync();
  EXPECT_EQ(app_.events.Count("found"), 0);
  mdns_->ReplyBrowse(mdns_->Latest("Browse"), true, "peer");
  ASSERT_TRUE(mdns_->calls.WaitFor("Resolve peer", 2));
  mdns_->ReplyResolve(mdns_->Latest("Resolve"), PeerTxt("Peer:2", "svc"));
  ASSERT_TRUE(mdns_->calls.WaitFor("GetAddrInfo", 2));
  mdns_->ReplyAddress(mdns_->Latest("GetAddrInfo"), "10.0.0.2");
  ASSERT_TRUE(app_.events.WaitFor("found 7 Peer:2"));
  Sync();
  EXPECT_EQ(app_.events.Count("found"), 1);
}

// A thread that may not wait for room (the IPC reader) hands a send that
// finds none to a thread that may: under its deferral such a send is neither
// queued nor dropped, and sends that find room go as usual.
TEST_F(HeldWorkerTest, ASendUnderADeferralThatFindsNoRoomIsNeitherQueuedNorDropped) {
  HeldListener held;
  HoldWorker(held);
  const std::vector<uint8_t> mib(1024 * 1024, 'x');
  {
    tovo::ScopedSendDeferral deferral;
    for (int i = 0; i < 7; ++i) manager_->SendReliableMessage("Peer:1", mib);
    EXPECT_FALSE(deferral.Deferred());
    manager_->SendReliableMessage("Peer:1", mib);  // past the 8 MiB of the worker's queue
    EXPECT_TRUE(deferral.Deferred());
  }
  held.Release();
  Sync();
  EXPECT_EQ(service_->calls.Count("SendReliableMessage Ab3:7 Peer:1"), 7);
  for (const auto& line : tovo_test::AndroidLines()) EXPECT_EQ(line.text.find("ropp"), std::string::npos) << line.text;
}

// A peer's datagrams keep coming while a slow listener holds the worker:
// those waiting for the application stay within their bound, the rest are
// dropped and counted in a line, and reliable messages are not affected.
TEST_F(HeldWorkerTest, DatagramsFromPeersWaitingForTheApplicationStayWithinTheirBound) {
  HeldListener held;
  HoldWorker(held);
  tovo_test::ClearAndroidLines();
  constexpr int kFlood = 20000;
  constexpr size_t kSize = 2000;
  tovo::proto::UnreliableMessageRequest datagram;
  datagram.set_payload(std::string(kSize, 'u'));
  for (int i = 0; i < kFlood; ++i) service_->listener()->OnUnreliableMessage("Ab3:7", "Peer:1", datagram);
  tovo::proto::ReliableMessageRequest message;
  message.set_payload("after");
  service_->listener()->OnReliableMessage("Ab3:7", "Peer:1", message);
  held.Release();
  ASSERT_TRUE(tovo_test::WaitUntil([&] { return held.reliable == 2; }));
  const int delivered = held.unreliable;
  // What waited at once: the bound, and one message past it.
  EXPECT_GT(delivered, 0);
  EXPECT_LE(static_cast<size_t>(delivered),
            tovo::kMaxQueuedIncomingUnreliableBytes / (kSize + tovo::kQueuedMessageOverhead) + 1);
  manager_->Stop();  // reports the drops not yet counted in a line
  unsigned long long dropped = 0;
  int lines = 0;
  for (const auto& line : tovo_test::AndroidLines()) {
    unsigned long long n = 0;
    if (std::sscanf(line.text.c_str(), "Dropped %llu unreliable messages from peers:", &n) == 1) {
      dropped += n;
      ++lines;
    }
  }
  EXPECT_GE(lines, 1);
  EXPECT_EQ(dropped, static_cast<unsigned long long>(kFlood - delivered));
}

}  // namespace
