// The registry on its own, between a fake DNS-SD engine and a fake peer
// service: the advertised record, the discovery filters, and that every
// DNS-SD reference is released exactly once whoever gets there first.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connections/local_instance_registry.h"
#include "connections/local_instance_txt.h"
#include "runtime/log.h"
#include "tests/connections/manager_fakes.h"
#include "tests/runtime/test_support.h"

namespace {

using manager_test::Bytes;
using manager_test::FakeMdns;
using manager_test::FakeMessageService;
using manager_test::Lines;
using manager_test::Txt;
using tovo::AppIdentifier;
using tovo::BuildInstanceTxt;
using tovo::GetTxtValue;
using tovo::LocalInstanceRegistry;

std::string Ids(const std::vector<AppIdentifier>& ids) {
  std::string out;
  for (const AppIdentifier& id : ids) out += (out.empty() ? "" : ",") + id.identifier;
  return out;
}

std::string Value(const std::vector<uint8_t>& txt, const std::string& key) {
  return GetTxtValue(txt.data(), static_cast<uint16_t>(txt.size()), key);
}

TEST(InstanceTxt, RecordHoldsIdsCollectionAndAtMostFiveIdentifiers) {
  std::vector<AppIdentifier> six;
  for (int i = 0; i < 6; ++i) six.push_back({"app" + std::to_string(i)});
  const std::vector<uint8_t> txt = BuildInstanceTxt("Dev:7", "svc", -42, six);
  EXPECT_EQ(Value(txt, "id"), "Dev:7");
  EXPECT_EQ(Value(txt, "si"), "svc");
  EXPECT_EQ(Value(txt, "ac"), "-42");
  EXPECT_EQ(Ids(tovo::ParseAppIdentifiers(txt.data(), static_cast<uint16_t>(txt.size()))),
            "app0,app1,app2,app3,app4");
  EXPECT_EQ(Value(txt, "p15"), "");

  const std::vector<uint8_t> bare = BuildInstanceTxt("Dev:7", "", 0, {});
  EXPECT_EQ(Value(bare, "ac"), "0");
  EXPECT_EQ(tovo::ParseAppIdentifiers(bare.data(), static_cast<uint16_t>(bare.size())).size(), 0u);
}

TEST(InstanceTxt, ValueTooLongForOneEntryIsLeftOutNotCutShort) {
  std::vector<std::string> warnings;
  tovo::ScopedLogHandlers capture({nullptr, [&](tovo::LogLevel level, const std::string& text) {
                                     if (level == tovo::LogLevel::WARNING) warnings.push_back(text);
                                   }});
  // "si=" and 252 bytes fill one entry exactly; one byte more does not fit.
  EXPECT_EQ(Value(BuildInstanceTxt("Dev:7", std::string(252, 's'), 0, {}), "si").size(), 252u);
  const std::vector<uint8_t> txt = BuildInstanceTxt("Dev:7", std::string(253, 's'), 0, {});
  EXPECT_EQ(Value(txt, "si"), "");
  EXPECT_EQ(Value(txt, "id"), "Dev:7");
  EXPECT_EQ(warnings.size(), 1u);
}

// A discoverer stops at the first missing or empty key, so an identifier that
// cannot be read back gives its key to the next: the record is exactly that
// of the publishable identifiers alone.
TEST(InstanceTxt, IdentifiersLeftOutLeaveNoGapInTheKeys) {
  const std::string too_long(252, 'x');  // "p10=" and 252 bytes: one more than fits
  const std::string fits(251, 'y');
  const struct {
    std::vector<std::string> given;
    std::vector<std::string> published;
    size_t warnings;
  } cases[] = {
      {{too_long, "next"}, {"next"}, 1},
      {{"a", "", "b"}, {"a", "b"}, 1},
      {{fits, "b"}, {fits, "b"}, 0},
      // Only the first five given count; the sixth does not move up.
      {{"a", too_long, "", "b", "c", "d"}, {"a", "b", "c"}, 2},
      {{"", ""}, {}, 2},
  };
  for (const auto& c : cases) {
    std::vector<std::string> warnings;
    tovo::ScopedLogHandlers capture({nullptr, [&](tovo::LogLevel level, const std::string& text) {
                                       if (level == tovo::LogLevel::WARNING) warnings.push_back(text);
                                     }});
    std::vector<AppIdentifier> given, published;
    for (const std::string& id : c.given) given.push_back({id});
    for (const std::string& id : c.published) published.push_back({id});
    const std::vector<uint8_t> txt = BuildInstanceTxt("Dev:7", "svc", 0, given);
    EXPECT_EQ(txt, BuildInstanceTxt("Dev:7", "svc", 0, published)) << c.given.size();
    EXPECT_EQ(tovo::ParseAppIdentifiers(txt.data(), static_cast<uint16_t>(txt.size())).size(),
              c.published.size());
    EXPECT_EQ(warnings.size(), c.warnings) << c.given.size();
  }
}

TEST(InstanceTxt, IdentifiersStopAtTheFirstGap) {
  const struct {
    std::vector<std::string> entries;
    std::string expected;
  } cases[] = {
      {{"p10=a", "p12=c"}, "a"},
      {{"p10=a", "p11=", "p12=c"}, "a"},
      {{"p11=b"}, ""},
      {{"p10=a", "p11=b", "p12=c", "p13=d", "p14=e"}, "a,b,c,d,e"},
      {{"P10=a"}, "a"},  // keys compare without regard to case
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> txt = Txt(c.entries);
    EXPECT_EQ(Ids(tovo::ParseAppIdentifiers(txt.data(), static_cast<uint16_t>(txt.size()))), c.expected)
        << c.entries.front();
  }
  EXPECT_EQ(GetTxtValue(nullptr, 0, "id"), "");
  EXPECT_EQ(Value(Txt({"id"}), "id"), "");
}

class RecordingListener : public LocalInstanceRegistry::IInstanceListener {
 public:
  Lines events;
  void OnRegisterResult(const tovo::StartAdvertisingResult& r) override {
    events.Add("result " + std::to_string(r.status) + " [" + r.local_endpoint_name + "] [" +
               r.local_endpoint_id + "]");
  }
  void OnConnectionRequest(const tovo::ConnectionRequest& r) override {
    events.Add("request " + r.remote_endpoint_id + " [" + r.remote_device_id + "] " +
               r.remote_endpoint_name + " " + manager_test::Text(r.payload));
  }
  void OnBrowseAdd(const tovo::MdnsAddBrowseReply& r) override {
    browse_add = r;
    events.Add("add " + r.service_id + " " + r.instance_name);
  }
  void OnResolved(const tovo::MdnsResolveReply& r) override {
    resolved = r;
    events.Add("resolved " + r.service_id + " " + r.details.endpoint_id + " " + r.details.device_id +
               " " + r.details.name + " [" + r.details.service_id + "] [" + Ids(r.app_identifiers) + "]");
  }
  void OnInstanceFound(const std::string& service_id, const tovo::EndpointDetails& d,
                       const std::vector<AppIdentifier>& ids) override {
    events.Add("found " + service_id + " " + d.endpoint_id + " " + d.name + " [" + Ids(ids) + "]");
  }
  void OnInstanceRemoved(const std::string& service_id, const std::string& endpoint_id) override {
    events.Add("removed " + service_id + " " + endpoint_id);
  }
  void OnDiscoveryError(const std::string& service_id) override { events.Add("error " + service_id); }
  void OnConnectionResponse(const tovo::ConnectionResponse& r) override {
    events.Add("response " + r.remote_endpoint_id + " " + std::to_string(r.status) + " [" +
               manager_test::Text(r.payload) + "]");
  }
  void OnMessage(const std::string& remote, const std::vector<uint8_t>& payload, bool reliable) override {
    events.Add("message " + remote + " " + manager_test::Text(payload) + (reliable ? " reliable" : " unreliable"));
  }
  void OnDisconnect(const std::string& remote) override { events.Add("disconnect " + remote); }

  tovo::MdnsAddBrowseReply browse_add;
  tovo::MdnsResolveReply resolved;
};

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() { Make(); }
  void Make() {
    registry_ = std::make_unique<LocalInstanceRegistry>(&listener_, mdns_, service_, "Local", "dflt",
                                                        "Local:1");
  }

  // Browses `service_id` and resolves one added instance; returns the resolve.
  tovo::DNSServiceRef BrowseAndResolve(const std::string& service_id, const std::string& name = "peer") {
    EXPECT_TRUE(registry_->StartDiscovery(service_id, 0));
    mdns_->ReplyBrowse(mdns_->Latest("Browse"), true, name);
    EXPECT_TRUE(registry_->ResolveInstance(listener_.browse_add));
    return mdns_->Latest("Resolve");
  }

  RecordingListener listener_;
  std::shared_ptr<FakeMdns> mdns_ = std::make_shared<FakeMdns>();
  std::shared_ptr<FakeMessageService> service_ = std::make_shared<FakeMessageService>();
  std::unique_ptr<LocalInstanceRegistry> registry_;
};

TEST_F(RegistryTest, RegistersTheReservedNameAndReportsTheRegisteredOne) {
  ASSERT_TRUE(registry_->RegisterLocalInstance("Alice", "", {{"a1"}}, 3));
  EXPECT_EQ(mdns_->calls.Last("Register"), "Register Alice# _zemtraorlith._tcp. local. flags=1024 port=37484");
  const std::vector<uint8_t> txt = mdns_->TxtOf(mdns_->Latest("Register"));
  EXPECT_EQ(Value(txt, "id"), "Local:1");
  EXPECT_EQ(Value(txt, "si"), "dflt");  // an empty service id publishes the default
  EXPECT_EQ(Value(txt, "ac"), "3");
  EXPECT_EQ(Value(txt, "p10"), "a1");

  // DNS-SD may have renamed it; a second reply (a later rename) is not reported.
  mdns_->ReplyRegister(mdns_->Latest("Register"), 0, "Alice (2)");
  mdns_->ReplyRegister(mdns_->Latest("Register"), 0, "Alice (3)");
  EXPECT_EQ(listener_.events.All(), (std::vector<std::string>{"result 1 [Alice (2)] [Local:1]"}));
  EXPECT_EQ(service_->calls.Count("AddServerListener Local:1"), 1);
}

TEST_F(RegistryTest, FailedRegistrationReportsAndReleasesTheName) {
  ASSERT_TRUE(registry_->RegisterLocalInstance("Alice", "svc", {}, 0));
  mdns_->ReplyRegister(mdns_->Latest("Register"), tovo::kDNSServiceErr_NameConflict, "");
  EXPECT_EQ(listener_.events.Last("result"), "result -1 [] []");
  EXPECT_EQ(service_->calls.Count("ReleaseEndpointName Alice"), 1);
  EXPECT_EQ(service_->calls.Count("AddServerListener"), 0);
  EXPECT_TRUE(registry_->Unregister());  // the failed registration's reference stays until now
  EXPECT_FALSE(registry_->Unregister());

  mdns_->fail = {"Register"};
  EXPECT_FALSE(registry_->RegisterLocalInstance("Bob", "svc", {}, 0));
  EXPECT_EQ(listener_.events.Last("result"), "result -1 [] []");
  EXPECT_EQ(service_->calls.Count("ReleaseEndpointName Bob"), 1);
  EXPECT_FALSE(registry_->Unregister());  // nothing was registered
  EXPECT_TRUE(mdns_->AllReleasedOnce());
}

TEST_F(RegistryTest, ReplacedRegistrationIsReleasedAndItsLateReplyIgnored) {
  ASSERT_TRUE(registry_->RegisterLocalInstance("Alice", "svc", {}, 0));
  tovo::DNSServiceRef first = mdns_->Latest("Register");
  ASSERT_TRUE(registry_->RegisterLocalInstance("Bob", "svc", {}, 0));
  EXPECT_EQ(mdns_->Releases(first), 1);
  EXPECT_EQ(service_->calls.Count("ReleaseEndpointName Alice"), 1);
  // The engine had the first reply in hand before it carried out the release.
  mdns_->ReplyRegister(first, 0, "Alice");
  EXPECT_EQ(listener_.events.Count("result"), 0);
  mdns_->ReplyRegister(mdns_->Latest("Register"), 0, "Bob");
  EXPECT_EQ(listener_.events.All(), (std::vector<std::string>{"result 1 [Bob] [Local:1]"}));
}

// A registration withdrawn before its reply came, with none made since,
// still counts: the endpoint listens (requests from peers that know the
// address are still taken after Unregister) and the result goes to the
// owner, which drops it. Once another registration is made, it does not.
TEST(RegistryReplies, ReplyOfAWithdrawnRegistrationFilesTheListenerUnlessReplaced) {
  const struct {
    const char* what;
    tovo::DNSServiceErrorType error;
    bool replaced;
    std::vector<std::string> events;
    bool listening;
  } cases[] = {
      {"success", 0, false, {"result 1 [Alice] [Local:1]"}, true},
      {"error", tovo::kDNSServiceErr_NameConflict, false, {"result -1 [] []"}, false},
      {"replaced", 0, true, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingListener listener;
    auto mdns = std::make_shared<FakeMdns>();
    auto service = std::make_shared<FakeMessageService>();
    LocalInstanceRegistry registry(&listener, mdns, service, "Local", "dflt", "Local:1");
    ASSERT_TRUE(registry.RegisterLocalInstance("Alice", "svc", {}, 0));
    tovo::DNSServiceRef first = mdns->Latest("Register");
    ASSERT_TRUE(registry.Unregister());
    if (c.replaced) {
      ASSERT_TRUE(registry.RegisterLocalInstance("Bob", "svc", {}, 0));
    }
    // The engine had the reply in hand before it carried out the release.
    mdns->ReplyRegister(first, c.error, "Alice");
    mdns->ReplyRegister(first, 0, "Alice (2)");  // a later rename is never reported
    EXPECT_EQ(listener.events.All(), c.events);
    EXPECT_EQ(service->server_listener("Local:1") != nullptr, c.listening);
    EXPECT_EQ(service->calls.Count("ReleaseEndpointName Alice"), 1);  // by Unregister alone
    registry.Stop();
  }
}

// Until the engine has carried out the release of a withdrawn registration it
// still holds the record and would rename a new registration of that name: the
// new one waits for the release, and for a bound only when it never comes.
TEST_F(RegistryTest, ANameIsRegisteredAgainOnlyOnceTheEngineLetGoOfItsOldRecord) {
  ASSERT_TRUE(registry_->RegisterLocalInstance("Alice", "svc", {}, 0));
  tovo::DNSServiceRef first = mdns_->Latest("Register");
  std::thread again([&] { EXPECT_TRUE(registry_->RegisterLocalInstance("Alice", "svc", {}, 0)); });
  ASSERT_TRUE(tovo_test::WaitUntil([&] { return mdns_->Releases(first) == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(mdns_->calls.Count("Register"), 1) << "registered while the engine still held the name";
  mdns_->ProcessReleases();
  again.join();
  EXPECT_EQ(mdns_->calls.Count("Register"), 2);

  // Another name does not wait; an engine that never lets go holds it up for
  // the bound only, and says so.
  ASSERT_TRUE(registry_->RegisterLocalInstance("Bob", "svc", {}, 0));
  ASSERT_TRUE(registry_->RegisterLocalInstance("Bob", "svc", {}, 0));
  EXPECT_EQ(mdns_->calls.Count("Register"), 4);
  int warnings = 0;
  for (const auto& line : tovo_test::AndroidLines()) {
    warnings += line.text == "Earlier registration of Bob# not withdrawn yet; registering anyway";
  }
  EXPECT_EQ(warnings, 1);
}

TEST_F(RegistryTest, ResolveFiltersDecideWhatIsReported) {
  service_->connected = {"Busy:1"};
  const struct {
    std::string service_id;
    std::vector<std::string> txt;
    std::string expected;  // "" when dropped
  } cases[] = {
      {"svc", {"id=Peer:2", "si=svc", "p10=x"}, "resolved svc Peer:2 Peer peer [svc] []"},
      {"svc", {"si=svc"}, ""},                          // no id
      {"svc", {"id=Peer", "si=svc"}, ""},               // id without a device part
      {"svc", {"id=Local:9", "si=svc"}, ""},            // our own device
      {"svc", {"id=Peer:2", "si=other"}, ""},           // another service
      {"svc", {"id=Busy:1", "si=svc"}, ""},             // already connected
      {"", {"id=Peer:2", "si=", "p10=x", "p11=y"}, "resolved  Peer:2 Peer peer [] [x,y]"},
      {"", {"id=Peer:2", "p10=x"}, "resolved  Peer:2 Peer peer [] [x]"},
      {"", {"id=Peer:2", "si="}, ""},                   // cross-app needs identifiers
      {"", {"id=Peer:2", "si=svc", "p10=x"}, ""},       // cross-app finds only cross-app ones
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.txt.front() + " under [" + c.service_id + "]");
    const int before = listener_.events.Count("resolved");
    tovo::DNSServiceRef resolve = BrowseAndResolve(c.service_id);
    mdns_->ReplyResolve(resolve, Txt(c.txt));
    if (c.expected.empty()) {
      EXPECT_EQ(listener_.events.Count("resolved"), before);
    } else {
      EXPECT_EQ(listener_.events.Last("resolved"), c.expected);
    }
    // Handled once, then released at once.
    mdns_->ReplyResolve(resolve, Txt(c.txt));
    EXPECT_EQ(listener_.events.Count("resolved"), before + (c.expected.empty() ? 0 : 1));
    EXPECT_EQ(mdns_->Releases(resolve), 1);
    mdns_->ProcessReleases();
  }
  EXPECT_EQ(listener_.resolved.port, htons(37484));
  EXPECT_EQ(listener_.resolved.host_target, "peer-host.local.");
  EXPECT_EQ(listener_.resolved.instance_key, "_zemtraorlith._tcp.:peer");
}

TEST_F(RegistryTest, AddressLookupReportsFoundAndRemoval) {
  tovo::DNSServiceRef resolve = BrowseAndResolve("svc");
  tovo::DNSServiceRef browse = mdns_->Latest("Browse");
  mdns_->ReplyResolve(resolve, Txt({"id=Peer:2", "si=svc"}));
  ASSERT_TRUE(registry_->GetInstanceAddress(listener_.resolved));
  EXPECT_EQ(mdns_->calls.Last("GetAddrInfo"), "GetAddrInfo peer-host.local. protocol=1");

  // Our own loopback answer ends the lookup without a report.
  tovo::DNSServiceRef loopback = mdns_->Latest("GetAddrInfo");
  mdns_->ReplyAddress(loopback, "127.0.0.1");
  EXPECT_EQ(mdns_->Releases(loopback), 1);
  ASSERT_TRUE(registry_->GetInstanceAddress(listener_.resolved));
  tovo::DNSServiceRef lookup = mdns_->Latest("GetAddrInfo");
  mdns_->ReplyAddress(lookup, "10.1.2.3");
  mdns_->ReplyAddress(lookup, "10.1.2.4");  // a second address of the same lookup
  EXPECT_EQ(service_->calls.All().back(), "AddInstanceAddress Peer:2 10.1.2.3:37484");
  EXPECT_EQ(listener_.events.Count("found"), 1);
  EXPECT_EQ(listener_.events.Last("found"), "found svc Peer:2 peer []");

  mdns_->ReplyBrowse(browse, false, "peer");
  mdns_->ReplyBrowse(browse, false, "peer");  // withdrawn and forgotten already
  mdns_->ReplyBrowse(browse, false, "stranger");
  EXPECT_EQ(listener_.events.Count("removed svc Peer:2"), 1);
  EXPECT_EQ(listener_.events.Count("removed"), 1);
  // A resolve reply of the withdrawn instance still on its way starts no lookup.
  EXPECT_FALSE(registry_->GetInstanceAddress(listener_.resolved));
  mdns_->ReplyBrowse(browse, true, "x", tovo::kDNSServiceErr_Unknown);
  EXPECT_EQ(listener_.events.Last("error"), "error svc");
}

TEST_F(RegistryTest, RemovalReachesOnlyTheDiscoveryThatFoundTheInstance) {
  ASSERT_TRUE(registry_->StartDiscovery("other", 0));
  tovo::DNSServiceRef other_browse = mdns_->Latest("Browse");
  tovo::DNSServiceRef resolve = BrowseAndResolve("svc");
  tovo::DNSServiceRef svc_browse = mdns_->Latest("Browse");
  mdns_->ReplyResolve(resolve, Txt({"id=Peer:2", "si=svc"}));
  ASSERT_TRUE(registry_->GetInstanceAddress(listener_.resolved));
  mdns_->ReplyAddress(mdns_->Latest("GetAddrInfo"), "10.1.2.3");
  ASSERT_EQ(listener_.events.Count("found svc Peer:2"), 1);

  // Both browses see the instance go; only "svc" ever reported it.
  mdns_->ReplyBrowse(other_browse, false, "peer");
  mdns_->ReplyBrowse(svc_browse, false, "peer");
  EXPECT_EQ(listener_.events.Count("removed other"), 0);
  EXPECT_EQ(listener_.events.Count("removed svc Peer:2"), 1);
}

TEST_F(RegistryTest, StopDiscoveryReleasesEachReferenceOnceEvenWithAReplyUnderWay) {
  EXPECT_FALSE(registry_->StopDiscovery("svc"));
  tovo::DNSServiceRef resolve = BrowseAndResolve("svc");
  ASSERT_TRUE(registry_->StopDiscovery("svc"));
  // The reply was already running when the stop queued its release: it is
  // handled with a valid context (the owner drops what it posts) and queues
  // nothing more.
  mdns_->ReplyResolve(resolve, Txt({"id=Peer:2", "si=svc"}));
  EXPECT_EQ(listener_.events.Count("resolved"), 1);
  mdns_->ProcessReleases();
  EXPECT_TRUE(mdns_->AllReleasedOnce());

  // A browse that cannot start is reported and leaves nothing to release.
  mdns_->fail = {"Browse"};
  EXPECT_FALSE(registry_->StartDiscovery("svc", 0));
  EXPECT_EQ(listener_.events.Last("error"), "error svc");
  EXPECT_FALSE(registry_->StopDiscovery("svc"));
}

TEST_F(RegistryTest, StopWithdrawsEverythingAndALateReplyAfterTheRegistryIsGoneIsDropped) {
  ASSERT_TRUE(registry_->RegisterLocalInstance("Alice", "svc", {}, 0));
  tovo::DNSServiceRef registration = mdns_->Latest("Register");
  tovo::DNSServiceRef resolve = BrowseAndResolve("svc");
  ASSERT_TRUE(registry_->StartDiscovery("other", 0));
  tovo::DNSServiceRef browse = mdns_->Latest("Browse");
  registry_->Stop();
  EXPECT_TRUE(mdns_->AllReleasedOnce());
  EXPECT_EQ(service_->calls.Count("RemoveServerListener Local:1"), 1);
  EXPECT_EQ(service_->calls.Count("DisconnectAll Local:1"), 1);
  // The advertised name is free again for a restarted manager.
  EXPECT_EQ(service_->calls.Count("ReleaseEndpointName Alice"), 1);
  EXPECT_FALSE(registry_->Unregister());
  // The endpoint id may belong to the manager's next registry by now: what
  // the stopped one is still asked to do reaches nobody.
  const size_t service_calls = service_->calls.All().size();
  EXPECT_FALSE(registry_->SendConnectionRequest("me", "Peer:2", Bytes("hi")));
  EXPECT_FALSE(registry_->AcceptConnection("Peer:2", Bytes("ok")));
  EXPECT_FALSE(registry_->RejectConnection("Peer:2"));
  EXPECT_FALSE(registry_->SendReliableMessage("Peer:2", Bytes("m")));
  registry_->SendUnreliableMessage({"Peer:2"}, Bytes("m"));
  EXPECT_FALSE(registry_->Disconnect("Peer:2", true));
  EXPECT_FALSE(registry_->RegisterLocalInstance("Alice", "svc", {}, 0));
  EXPECT_FALSE(registry_->StartDiscovery("svc", 0));
  EXPECT_EQ(service_->calls.All().size(), service_calls);

  // The owner goes before the engine has carried out the releases; replies
  // still in the engine's hands find no one to report to.
  registry_.reset();
  const size_t events = listener_.events.All().size();
  mdns_->ReplyRegister(registration, 0, "Alice");
  mdns_->ReplyResolve(resolve, Txt({"id=Peer:2", "si=svc"}));
  mdns_->ReplyBrowse(browse, true, "late");
  EXPECT_EQ(listener_.events.All().size(), events);
  mdns_->ProcessReleases();
}

TEST_F(RegistryTest, RegistrationReplyDuringStopLeavesNoListenerBehind) {
  ASSERT_TRUE(registry_->RegisterLocalInstance("Alice", "svc", {}, 0));
  tovo::DNSServiceRef registration = mdns_->Latest("Register");
  // The engine's thread delivers the success while Stop is withdrawing the
  // endpoint from the peer service.
  service_->on_disconnect_all = [&] { mdns_->ReplyRegister(registration, 0, "Alice"); };
  registry_->Stop();
  EXPECT_EQ(service_->server_listener("Local:1"), nullptr)
      << "the peer service would call a registry that is about to go";
  EXPECT_EQ(listener_.events.Count("result"), 0);
  mdns_->ProcessReleases();
  EXPECT_TRUE(mdns_->AllReleasedOnce());
}

TEST_F(RegistryTest, PeerEventsBecomeConnectionEvents) {
  tovo::proto::LocalConnectionRequest request;
  request.set_requester_endpoint_id("Peer:2");
  request.set_name("bob");
  request.set_payload("hi");
  registry_->OnConnectionRequest(request);
  request.set_requester_endpoint_id("nocolon");
  registry_->OnConnectionRequest(request);
  tovo::proto::AcceptConnectionRequest accept;
  accept.set_payload("welcome");
  registry_->OnConnectionAccepted("Local:1", "Peer:2", accept);
  registry_->OnConnectionRejected("Local:1", "Peer:3");
  EXPECT_EQ(listener_.events.All(), (std::vector<std::string>{
                                        "request Peer:2 [Peer] bob hi",
                                        "request nocolon [] bob hi",
                                        "response Peer:2 1 [welcome]",
                                        "response Peer:3 2 []",
                                    }));
  // The owner drops a rejected connection when it handles the response.
  EXPECT_EQ(service_->calls.Count("Disconnect"), 0);
}

}  // namespace
