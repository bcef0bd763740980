// How an app's connections end when the peer misbehaves. The app is
// manager_device (device 0: client 1 on device "devA", advertising "alice"
// as devA:1); the peers are FakePeers of this test in the other devices'
// namespaces, speaking the wire protocol by hand. The rules under test:
// every connection the app was told of ends with exactly one "disconnected",
// as soon as the library knows; a second request on a stream is ignored; a
// withdrawn request makes its acceptance report the end; and a peer is
// judged alive only by what its stream shows, within set windows.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/connections/fake_peer.h"
#include "tests/harness/device_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace orlith_test;  // the fake peer and its wire ids, the harness

constexpr auto kStart = 20s;   // a device starting and advertising
constexpr auto kAtOnce = 5s;   // what the app does at once, with room for a loaded machine
constexpr auto kNoMore = 2s;   // how long a second report is waited for
const std::string kTarget = "devA:1";

std::string DeviceOf(const std::string& endpoint) { return endpoint.substr(0, endpoint.find(':')); }

long long Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

class LifecycleTest : public orlith_test::DeviceFixture {
 protected:
  // The app on device 0, advertising; devices 1..fakes are left to fake peers.
  bool StartApp(int fakes) {
    net_ = std::make_unique<orlith_test::Netns>(1 + fakes);
    if (!net_->ok()) {
      ADD_FAILURE() << net_->error();
      return false;
    }
    devices_.push_back(net_->Start(0, {DEVICE_BIN}));
    if (!devices_.back() || !devices_.back()->Expect("ready", kStart)) {
      ADD_FAILURE() << "the app did not start";
      return false;
    }
    App().Send("create 1 devA svc");
    App().Send("advertise 1 alice svc app1");
    const std::string advertised = Event("advertised 1", kStart);
    EXPECT_EQ(advertised, "advertised 1 1 devA:1 alice");
    return advertised == "advertised 1 1 devA:1 alice";
  }

  DeviceProcess& App() { return Device(0); }
  std::string AppIp() const { return net_->Address(0); }

  std::string Event(const std::string& prefix, std::chrono::milliseconds timeout = kAtOnce) {
    std::optional<std::string> line = App().Expect(prefix, timeout);
    return line ? *line : "<no " + prefix + ">";
  }

  int Count(const std::string& line) {
    const std::vector<std::string> lines = App().Lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }

  // A fake peer on `device` whose request, as `requester`, the app reported.
  std::unique_ptr<FakePeer> Ask(const std::string& requester, int device = 1) {
    auto peer = std::make_unique<FakePeer>(*net_, device, AppIp());
    if (!peer->ok()) {
      ADD_FAILURE() << "cannot reach the app";
      return nullptr;
    }
    peer->AskToConnect("fake", requester, kTarget, "hi");
    const std::string expected = "request 1 " + requester + " " + DeviceOf(requester) + " hi fake";
    EXPECT_EQ(Event("request 1 " + requester + " "), expected);
    return peer;
  }

  // The app accepts `requester`; its acceptance reaches the peer.
  void Accept(FakePeer& peer, const std::string& requester) {
    App().Send("accept 1 " + requester + " ok");
    std::optional<WireFrame> accept = peer.ExpectFrame(kWireAccept, kWireRequestType, kAtOnce);
    ASSERT_TRUE(accept) << "no acceptance reached " << requester;
    EXPECT_EQ(PayloadOf(*accept), "ok");
  }

  // Exactly one report that the connection with `remote` ended, within `within`.
  void ExpectOneDisconnect(const std::string& remote, std::chrono::milliseconds within = kAtOnce) {
    const std::string line = "disconnected 1 " + remote;
    EXPECT_EQ(Event(line, within), line);
    EXPECT_FALSE(App().Expect(line, kNoMore)) << remote << " reported twice";
  }

  // The app's threads ("stats") and open descriptors.
  struct Usage {
    int threads = -1;
    int fds = -1;
    bool operator==(const Usage& o) const { return threads == o.threads && fds == o.fds; }
  };
  Usage Now() {
    Usage usage;
    App().Send("stats");
    const std::string line = Event("stats threads=");
    if (line.rfind("stats threads=", 0) == 0) usage.threads = std::stoi(line.substr(14));
    usage.fds = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(App().pid()) + "/fd").c_str())) {
      while (dirent* e = readdir(d)) usage.fds += e->d_name[0] != '.';
      closedir(d);
    }
    return usage;
  }
  // Once two readings 500 ms apart agree (a closed stream may hold its
  // descriptor for a moment).
  Usage Settled() {
    Usage last = Now();
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(500ms);
      const Usage now = Now();
      if (now == last) break;
      last = now;
    }
    return last;
  }
  // What the app holds open, to name a leak.
  std::string Holdings() {
    const std::string proc = "/proc/" + std::to_string(App().pid());
    std::map<std::string, int> held;
    if (DIR* d = opendir((proc + "/fd").c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[256] = {0};
        const ssize_t n = readlink((proc + "/fd/" + e->d_name).c_str(), target, sizeof(target) - 1);
        std::string what = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
        if (what.rfind("socket:", 0) == 0) what = "socket";
        ++held[what];
      }
      closedir(d);
    }
    if (DIR* d = opendir((proc + "/task").c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(proc + "/task/" + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        ++held["thread " + name];
      }
      closedir(d);
    }
    std::ostringstream out;
    for (const auto& h : held) out << h.first << " x" << h.second << "; ";
    return out.str();
  }
};

// --- Rejection after acceptance --------------------------------------------

// A peer that was accepted and then sends a rejection has ended the
// connection: the app is told once, the rejection is answered, the stream goes.
TEST_F(LifecycleTest, RejectionAfterAcceptanceEndsTheConnectionOnce) {
  ORLITH_REQUIRE_NETNS();
  ASSERT_TRUE(StartApp(1));
  struct Case {
    std::string requester;
    bool talk_first;  // a message each way before the rejection
    bool answers;     // answers the app's acceptance and pings
  };
  const std::vector<Case> cases = {
      {"rejnow:5", false, true}, {"rejtalk:5", true, true}, {"rejdeaf:5", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requester);
    const std::string& r = c.requester;
    std::unique_ptr<FakePeer> peer = Ask(r);
    ASSERT_TRUE(peer);
    peer->SetAnswering(c.answers);
    Accept(*peer, r);
    if (c.talk_first) {
      App().Send("send 1 " + r + " to-peer");
      std::optional<WireFrame> message = peer->ExpectFrame(kWireReliable, kWireRequestType, kAtOnce);
      ASSERT_TRUE(message);
      EXPECT_EQ(PayloadOf(*message), "to-peer");
      peer->SendRequest(kWireReliable, PayloadMessage("to-app"));
      EXPECT_EQ(Event("message 1 " + r + " "), "message 1 " + r + " reliable to-app");
    }
    const uint32_t rejection = peer->SendRequest(kWireReject, "");
    ExpectOneDisconnect(r);
    EXPECT_TRUE(peer->Expect(
        [rejection](const WireFrame& f) {
          return f.id == kWireReject && f.type == kWireResponseType && f.sequence == rejection;
        },
        kAtOnce))
        << "the rejection was not answered";
    EXPECT_TRUE(peer->WaitEnded(kAtOnce)) << "the stream of an ended connection stays open";
    // The app's sends to it go nowhere now.
    App().Send("send 1 " + r + " late");
    std::this_thread::sleep_for(500ms);
    for (const WireFrame& f : peer->Frames()) EXPECT_NE(PayloadOf(f), "late");
    peer->Close();
    EXPECT_FALSE(App().Expect("disconnected 1 " + r, kNoMore)) << "its stream's end was reported again";
    EXPECT_EQ(Count("disconnected 1 " + r), 1);
  }
}

// --- A second request on one stream ------------------------------------------

// One stream carries one connection: a second request on it, before or after
// the acceptance and under the same id or another, is neither answered nor
// reported, the connection carries on, and its end is reported once.
TEST_F(LifecycleTest, SecondRequestOnAStreamIsIgnoredAndItsEndReportedOnce) {
  ORLITH_REQUIRE_NETNS();
  ASSERT_TRUE(StartApp(1));
  struct Case {
    std::string requester;
    std::string second;  // the requester id of the second request
    bool after_acceptance;
  };
  const std::vector<Case> cases = {
      {"twice-a:5", "twice-a:5", false},
      {"twice-b:5", "other-b:5", false},
      {"twice-c:5", "twice-c:5", true},
      {"twice-d:5", "other-d:5", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requester + " then " + c.second + (c.after_acceptance ? " after" : " before") + " acceptance");
    const std::string& r = c.requester;
    std::unique_ptr<FakePeer> peer = Ask(r);
    ASSERT_TRUE(peer);
    // The first request is answered.
    ASSERT_TRUE(peer->ExpectFrame(kWireConnect, kWireResponseType, kAtOnce));
    if (c.after_acceptance) Accept(*peer, r);
    const uint32_t second = peer->AskToConnect("again", c.second, kTarget, "again");
    EXPECT_FALSE(peer->Expect(
        [second](const WireFrame& f) {
          return f.id == kWireConnect && f.type == kWireResponseType && f.sequence == second;
        },
        1500ms))
        << "the second request was answered";
    if (!c.after_acceptance) Accept(*peer, r);
    EXPECT_FALSE(peer->ExpectFrame(kWireAccept, kWireRequestType, 0ms)) << "accepted twice";

    // The connection is the first request's and works both ways.
    App().Send("send 1 " + r + " to-peer");
    std::optional<WireFrame> message = peer->ExpectFrame(kWireReliable, kWireRequestType, kAtOnce);
    ASSERT_TRUE(message);
    EXPECT_EQ(PayloadOf(*message), "to-peer");
    peer->SendRequest(kWireReliable, PayloadMessage("to-app"));
    EXPECT_EQ(Event("message 1 " + r + " "), "message 1 " + r + " reliable to-app");
    EXPECT_EQ(Count("request 1 " + r + " " + DeviceOf(r) + " hi fake"), 1);
    for (const std::string& line : App().Lines()) EXPECT_EQ(line.find(" again"), std::string::npos) << line;

    peer->Close();
    ExpectOneDisconnect(r);
    if (c.second != r) {
      EXPECT_EQ(Count("disconnected 1 " + c.second), 0);
    }
  }
}

// --- A request withdrawn before the acceptance --------------------------------

// A request whose peer withdrew it (a disconnect notice on its stream, or the
// stream's end) is gone: accepting it reports the end at once, sends no
// acceptance, and the same peer can ask again afresh.
TEST_F(LifecycleTest, WithdrawnRequestMakesItsAcceptanceReportTheEnd) {
  ORLITH_REQUIRE_NETNS();
  ASSERT_TRUE(StartApp(1));
  enum class Withdraw { kNotice, kClose, kReset };
  struct Case {
    std::string requester;
    Withdraw how;
  };
  const std::vector<Case> cases = {
      {"gone-notice:5", Withdraw::kNotice}, {"gone-close:5", Withdraw::kClose}, {"gone-reset:5", Withdraw::kReset}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requester);
    const std::string& r = c.requester;
    std::unique_ptr<FakePeer> peer = Ask(r);
    ASSERT_TRUE(peer);
    switch (c.how) {
      case Withdraw::kNotice:
        ASSERT_TRUE(peer->SendOneWay(kWireDisconnect, ""));
        break;
      case Withdraw::kClose:
        peer->Close();
        break;
      case Withdraw::kReset:
        peer->Reset();
        break;
    }
    // Time for the withdrawal to arrive before the acceptance.
    std::this_thread::sleep_for(500ms);
    App().Send("accept 1 " + r + " ok");
    ExpectOneDisconnect(r);
    if (c.how == Withdraw::kNotice) {
      EXPECT_TRUE(peer->WaitEnded(kAtOnce)) << "the withdrawn request's stream stays open";
      for (const WireFrame& f : peer->Frames()) EXPECT_NE(f.id, kWireAccept) << "a withdrawn request was accepted";
    }
    peer.reset();

    // Nothing of it is left to stand in the way of a new request.
    std::unique_ptr<FakePeer> again = Ask(r);
    ASSERT_TRUE(again);
    Accept(*again, r);
    again->SendRequest(kWireReliable, PayloadMessage("back"));
    EXPECT_EQ(Event("message 1 " + r + " "), "message 1 " + r + " reliable back");
    again->Close();
    ExpectOneDisconnect(r);
  }
}

// --- A request behind an old connection of the same pair ----------------------

// A request that comes while the app still holds a connection of the same
// requester (whose end may be behind its backlog) is held, not refused and
// not filed: once the old connection ends the app is told that first, then
// of the held request. A held request whose own stream ends is dropped, and
// a newer one replaces it.
TEST_F(LifecycleTest, ARequestBehindAnOldConnectionIsFiledOnceThatOneEnds) {
  ORLITH_REQUIRE_NETNS();
  ASSERT_TRUE(StartApp(1));
  enum class Then { kOldEnds, kHeldStreamEnds, kNewerReplaces };
  struct Case {
    std::string requester;
    Then then;
  };
  const std::vector<Case> cases = {
      {"held-a:5", Then::kOldEnds}, {"held-b:5", Then::kHeldStreamEnds}, {"held-c:5", Then::kNewerReplaces}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requester);
    const std::string& r = c.requester;
    std::unique_ptr<FakePeer> old = Ask(r);
    ASSERT_TRUE(old);
    Accept(*old, r);
    auto again = std::make_unique<FakePeer>(*net_, 1, AppIp());
    ASSERT_TRUE(again->ok());
    again->AskToConnect("fake", r, kTarget, "again");
    EXPECT_FALSE(again->ExpectFrame(kWireConnect, kWireResponseType, 1500ms)) << "answered while the old one lives";
    std::unique_ptr<FakePeer> newer;
    if (c.then == Then::kHeldStreamEnds) {
      again->Close();
      std::this_thread::sleep_for(500ms);
    } else if (c.then == Then::kNewerReplaces) {
      newer = std::make_unique<FakePeer>(*net_, 1, AppIp());
      ASSERT_TRUE(newer->ok());
      newer->AskToConnect("fake", r, kTarget, "again");
      EXPECT_TRUE(again->WaitEnded(kAtOnce)) << "the replaced request's stream stays open";
    }
    EXPECT_EQ(Count("request 1 " + r + " " + DeviceOf(r) + " again fake"), 0) << "filed while the old one lives";

    old->Close();
    ExpectOneDisconnect(r);
    const std::string refiled = "request 1 " + r + " " + DeviceOf(r) + " again fake";
    if (c.then == Then::kHeldStreamEnds) {
      EXPECT_FALSE(App().Expect(refiled, kNoMore)) << "a dropped request was filed";
      continue;
    }
    // After the end, and acceptable.
    EXPECT_EQ(Event("request 1 " + r + " "), refiled);
    FakePeer& filed = newer ? *newer : *again;
    EXPECT_TRUE(filed.ExpectFrame(kWireConnect, kWireResponseType, kAtOnce)) << "the filed request is not answered";
    Accept(filed, r);
    filed.Close();
    ExpectOneDisconnect(r);
  }
}

// --- A disconnect behind a peer that takes nothing ---------------------------

// Disconnect delivers in the background only while the peer takes bytes: a
// peer that has stopped reading has its stream reset once it took nothing
// for 10 s, with a warning, and the app, which ended the connection itself,
// is told nothing more.
TEST_F(LifecycleTest, ADisconnectToAPeerThatTakesNothingResetsTheStreamAfterTheStall) {
  ORLITH_REQUIRE_NETNS();
  ASSERT_TRUE(StartApp(1));
  const std::string r = "stalled:5";
  std::unique_ptr<FakePeer> peer = Ask(r);
  ASSERT_TRUE(peer);
  Accept(*peer, r);
  peer->SetReading(false);
  App().Send("flood 1 " + r + " 102400 60");
  ASSERT_EQ(Event("flooded 1 ", 30s), "flooded 1 " + r + " 60");
  const Clock::time_point disconnected = Clock::now();
  App().Send("disconnect 1 " + r);
  const std::string warning = "log Resetting the stream to " + r + ": ";
  ASSERT_NE(Event(warning, 30s), "<no " + warning + ">");
  EXPECT_GE(Clock::now() - disconnected, 9s) << "reset before the peer had stalled for 10 s";
  peer->SetReading(true);
  EXPECT_TRUE(peer->WaitEnded(kAtOnce)) << "the stalled stream stays open";
  bool notice = false;
  for (const WireFrame& f : peer->Frames()) notice = notice || f.id == kWireDisconnect;
  EXPECT_FALSE(notice) << "the notice passed a backlog the peer never took";
  EXPECT_EQ(Count("disconnected 1 " + r), 0);
}

// --- Unanswered requests -------------------------------------------------------

// Requests the app has not answered are bounded (256): one more drops the
// oldest, whose stream is closed and whose acceptance reports the end; the
// newest still connects.
TEST_F(LifecycleTest, UnansweredRequestsAreBoundedAndTheOldestMakesWay) {
  ORLITH_REQUIRE_NETNS();
  ASSERT_TRUE(StartApp(1));
  constexpr int kBound = 256;
  std::vector<std::unique_ptr<FakePeer>> peers;
  for (int i = 0; i <= kBound; ++i) {
    peers.push_back(Ask("many" + std::to_string(i) + ":5"));
    ASSERT_TRUE(peers.back());
    ASSERT_TRUE(peers.back()->ExpectFrame(kWireConnect, kWireResponseType, kAtOnce));
  }
  EXPECT_TRUE(peers.front()->WaitEnded(kAtOnce)) << "the oldest request's stream stays open";
  EXPECT_FALSE(peers[1]->WaitEnded(0ms)) << "more than the oldest made way";
  App().Send("accept 1 many0:5 ok");
  ExpectOneDisconnect("many0:5");
  const std::string last = "many" + std::to_string(kBound) + ":5";
  Accept(*peers.back(), last);
  peers.back()->Close();
  ExpectOneDisconnect(last);
}

// --- Liveness --------------------------------------------------------------

// What an accepted peer does once it stops answering, and when the app must
// report it, counted from its last answer. Only the stream counts as a sign
// of life, and a peer that only sends is kept for 60 s at most.
struct Silence {
  const char* name;
  bool datagrams;     // sends a datagram every 2 s
  bool pings;         // stops reading and pings every 5 s
  bool ping_before;   // pings once, 1.5 s before the app's next ping
  std::chrono::seconds earliest, latest;
  bool datagram_pings = false;  // its datagrams are ping requests
};

void PrintTo(const Silence& s, std::ostream* out) { *out << s.name; }

class LivenessTest : public LifecycleTest, public ::testing::WithParamInterface<Silence> {};

TEST_P(LivenessTest, ReportedInItsWindowAndTheStreamCloses) {
  ORLITH_REQUIRE_NETNS();
  const Silence& s = GetParam();
  ASSERT_TRUE(StartApp(1));
  const std::string r = std::string(s.name) + ":5";
  std::unique_ptr<FakePeer> peer = Ask(r);
  ASSERT_TRUE(peer);
  std::unique_ptr<FakeDatagrams> udp;
  if (s.datagrams) {
    udp = std::make_unique<FakeDatagrams>(*net_, 1);
    ASSERT_TRUE(udp->ok());
  }
  Accept(*peer, r);
  // The app pings on acceptance and every 10 s after.
  std::optional<WireFrame> first_ping = peer->ExpectFrame(kWirePing, kWireRequestType, kAtOnce);
  ASSERT_TRUE(first_ping);

  // The last answer falls between two pings, so the window has room both
  // ways: a message of the app's, answered, and then nothing is.
  std::this_thread::sleep_until(first_ping->at + 5s);
  peer->SetAnswering(false);
  App().Send("send 1 " + r + " last");
  std::optional<WireFrame> last =
      peer->Expect([](const WireFrame& f) { return f.id == kWireReliable && PayloadOf(f) == "last"; }, kAtOnce);
  ASSERT_TRUE(last);
  ASSERT_TRUE(peer->Answer(*last));
  const Clock::time_point answered = peer->LastAnswer();
  if (s.pings) peer->SetReading(false);

  const std::string line = "disconnected 1 " + r;
  Clock::time_point next_datagram = answered + 2s;
  Clock::time_point next_ping = answered + 1s;
  const Clock::time_point ping_before_at = first_ping->at + 8500ms;
  bool pinged_before = false;
  uint32_t datagrams = 0;
  std::optional<std::string> report;
  while (!report && Clock::now() < answered + s.latest + 5s) {
    report = App().Expect(line, 100ms);
    const Clock::time_point now = Clock::now();
    if (s.datagrams && now >= next_datagram) {
      udp->Send(AppIp(), s.datagram_pings ? WireBytes(kWirePing, kWireRequestType, 1000 + datagrams, "")
                                          : WireBytes(kWireUnreliable, kWireOneWayType, datagrams,
                                                      PayloadMessage("u" + std::to_string(datagrams))));
      ++datagrams;
      next_datagram += 2s;
    }
    if (s.pings && now >= next_ping) {
      peer->SendRequest(kWirePing, "");
      next_ping += 5s;
    }
    if (s.ping_before && !pinged_before && now >= ping_before_at) {
      peer->SendRequest(kWirePing, "");
      pinged_before = true;
    }
  }
  const Clock::duration after = Clock::now() - answered;
  ASSERT_TRUE(report) << "not reported " << Ms(after) << " ms after the last answer";
  std::cout << r << " reported " << Ms(after) << " ms after its last answer" << std::endl;
  EXPECT_GE(after, s.earliest) << Ms(after) << " ms after the last answer";
  EXPECT_LE(after, s.latest) << Ms(after) << " ms after the last answer";
  // What the peer did reached the app.
  if (s.datagrams && !s.datagram_pings) {
    EXPECT_EQ(Count("message 1 " + r + " unreliable u0"), 1);
  }
  if (s.ping_before) {
    EXPECT_TRUE(peer->ExpectFrame(kWirePing, kWireResponseType, 0ms)) << "its ping went unanswered";
  }

  // The connection is over: its stream is closed, and it is told only once.
  peer->SetReading(true);
  EXPECT_TRUE(peer->WaitEnded(kAtOnce)) << "the stream of a peer reported dead stays open";
  EXPECT_FALSE(App().Expect(line, kNoMore)) << "reported twice";
}

// Each is a test of its own, so that they run side by side.
INSTANTIATE_TEST_SUITE_P(
    Peers, LivenessTest,
    ::testing::Values(Silence{"Silent", false, false, false, 10s, 20s},
                      Silence{"DatagramsOnly", true, false, false, 10s, 20s},
                      Silence{"PingsWithoutReading", false, true, false, 60s, 70s},
                      Silence{"PingedJustBeforeOurs", false, false, true, 20s, 30s},
                      Silence{"PingDatagramsOnly", true, false, false, 10s, 20s, true}),
    [](const ::testing::TestParamInfo<Silence>& info) { return std::string(info.param.name); });

// A peer that answers nothing of the app's (no ping, no message) but reads
// slowly and steadily (20 KB/s, behind a backlog of megabytes) and pings the
// app is taking what the app sends: it is kept past the 60 s that a peer
// answering nothing gets, and its end is still reported at once.
TEST_F(LifecycleTest, APeerThatReadsSlowlyButAnswersNothingIsKeptWhileItTakesOurBytes) {
  ORLITH_REQUIRE_NETNS();
  ASSERT_TRUE(StartApp(1));
  const std::string r = "slow-reader:5";
  std::unique_ptr<FakePeer> peer = Ask(r);
  ASSERT_TRUE(peer);
  Accept(*peer, r);
  peer->SetAnswering(false);
  peer->SetReadRate(20 * 1024);
  App().Send("flood 1 " + r + " 1024 1000000");
  const std::string line = "disconnected 1 " + r;
  const Clock::time_point until = Clock::now() + 75s;
  std::optional<std::string> report;
  for (Clock::time_point next_ping = Clock::now(); !report && Clock::now() < until;) {
    report = App().Expect(line, 100ms);
    if (Clock::now() >= next_ping) {
      peer->SendRequest(kWirePing, "");
      next_ping += 5s;
    }
  }
  EXPECT_FALSE(report) << "a peer that reads was reported dead";
  peer->Close();
  ExpectOneDisconnect(r);
}

// --- Wire fuzz -------------------------------------------------------------

// One connection attempt of a fake peer: its id, when it ended, its moves.
struct Attempt {
  std::string id;
  Clock::time_point closed;  // when this side closed or reset the stream
  std::vector<std::string> steps;
};

// Makes random well-formed and malformed moves on one stream after a
// well-formed request, then closes or resets it.
class Fuzzer {
 public:
  Fuzzer(orlith_test::Netns& net, DeviceProcess& app, int device, uint64_t seed, Clock::time_point deadline)
      : net_(net), app_(app), device_(device), random_(seed), deadline_(deadline) {}

  // Attempts until the deadline; problems of the peer's own (cannot connect)
  // go to `trouble`.
  void Run(std::vector<Attempt>* attempts, std::vector<std::string>* trouble) {
    FakeDatagrams udp(net_, device_);
    if (!udp.ok()) trouble->push_back("device " + std::to_string(device_) + ": no UDP socket");
    for (int k = 0; k < 500 && Clock::now() < deadline_; ++k) {
      Attempt attempt;
      attempt.id = "f" + std::to_string(device_) + "s" + std::to_string(k) + ":5";
      FakePeer peer(net_, device_, net_.Address(0));
      if (!peer.ok()) {
        trouble->push_back(attempt.id + ": cannot connect");
        std::this_thread::sleep_for(100ms);
        continue;
      }
      start_ = Clock::now();
      peer.AskToConnect("fuzz", attempt.id, kTarget, "p");
      Note(&attempt, "request");
      if (Chance(60)) Note(&attempt, peer.ExpectFrame(kWireAccept, kWireRequestType, 3s) ? "accepted" : "no acceptance");
      Moves(&peer, &udp, &attempt);
      const std::vector<WireFrame> got = peer.Frames();
      const bool accepted = std::any_of(got.begin(), got.end(), [](const WireFrame& f) {
        return f.id == kWireAccept && f.type == kWireRequestType;
      });
      Note(&attempt, accepted ? "(the app's acceptance had come)" : "(no acceptance of the app's had come)");
      if (Chance(50)) {
        peer.Close();
        Note(&attempt, "close");
      } else {
        peer.Reset();
        Note(&attempt, "reset");
      }
      attempt.closed = Clock::now();
      attempts->push_back(std::move(attempt));
    }
  }

 private:
  bool Chance(int percent) { return Uniform(0, 99) < percent; }
  int Uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  std::string Bytes(int n) {
    std::string bytes(static_cast<size_t>(n), '\0');
    for (char& b : bytes) b = static_cast<char>(Uniform(0, 255));
    return bytes;
  }
  void Note(Attempt* attempt, const std::string& step) {
    attempt->steps.push_back("+" + std::to_string(Ms(Clock::now() - start_)) + "ms " + step);
  }

  void Moves(FakePeer* peer, FakeDatagrams* udp, Attempt* attempt) {
    const std::string app_ip = net_.Address(0);
    const std::string& id = attempt->id;
    const int moves = Uniform(0, 30);
    bool reading = true;
    for (int m = 0; m < moves && Clock::now() < deadline_; ++m) {
      const int what = Uniform(0, 99);
      if (what < 14) {
        const uint32_t seq = peer->SendRequest(kWireReliable, PayloadMessage(Bytes(Uniform(0, 200))));
        Note(attempt, "reliable message #" + std::to_string(seq));
      } else if (what < 16) {
        peer->SendRequest(kWireReliable, PayloadMessage(std::string(64 * 1024, 'b')));
        Note(attempt, "64 KiB reliable message");
      } else if (what < 24) {
        peer->SendRequest(kWirePing, "");
        Note(attempt, "ping");
      } else if (what < 27) {
        peer->SendRequest(kWireAccept, PayloadMessage("acc"));
        Note(attempt, "acceptance");
      } else if (what < 30) {
        peer->SendRequest(kWireReject, "");
        Note(attempt, "rejection");
      } else if (what < 33) {
        peer->SendOneWay(kWireDisconnect, "");
        Note(attempt, "disconnect notice");
      } else if (what < 37) {
        const bool same = Chance(50);
        const std::string requester = same ? id : id.substr(0, id.size() - 2) + "b:5";
        peer->AskToConnect("again", requester, Chance(80) ? kTarget : "nobody:1", "again");
        Note(attempt, "second request as " + requester);
      } else if (what < 42) {
        const uint32_t unknown = static_cast<uint32_t>(Uniform(6, 9000));
        const int type = Uniform(1, 3);
        peer->Write(WireBytes(unknown, type, static_cast<uint32_t>(Uniform(0, 1000)), Bytes(Uniform(0, 20))));
        Note(attempt, "id " + std::to_string(unknown) + " type " + std::to_string(type));
      } else if (what < 44) {
        const uint32_t known = static_cast<uint32_t>(Uniform(1, 5));
        peer->Write(WireBytes(known, Chance(50) ? 0 : 7, 1, ""));
        Note(attempt, "id " + std::to_string(known) + " of no type");
      } else if (what < 46) {
        peer->Write(WireBytes(static_cast<uint32_t>(Uniform(1, 5)), kWireResponseType,
                              static_cast<uint32_t>(Uniform(0, 1000)), Bytes(Uniform(0, 8))));
        Note(attempt, "unasked response");
      } else if (what < 48) {
        peer->Write(Bytes(Uniform(1, 64)));
        Note(attempt, "garbage");
      } else if (what < 50) {
        peer->Write(LengthField(static_cast<uint32_t>(Uniform(10, 500))) + Bytes(Uniform(0, 9)));
        Note(attempt, "truncated frame");
      } else if (what < 52) {
        peer->Write(LengthField(0));
        Note(attempt, "empty frame");
      } else if (what < 55) {
        const int n = Uniform(1, 40);
        peer->Write(LengthField(static_cast<uint32_t>(n)) + Bytes(n));
        Note(attempt, "unparsable envelope");
      } else if (what < 62) {
        udp->Send(app_ip, WireBytes(kWireUnreliable, kWireOneWayType, static_cast<uint32_t>(m),
                                    PayloadMessage(Bytes(Uniform(0, 100)))));
        Note(attempt, "datagram");
      } else if (what < 66) {
        const int kind = Uniform(0, 2);
        if (kind == 0) udp->Send(app_ip, Bytes(Uniform(1, 64)));
        if (kind == 1) udp->Send(app_ip, LengthField(100) + Bytes(10));
        if (kind == 2) udp->Send(app_ip, WireBytes(kWireUnreliable, kWireOneWayType, 1, PayloadMessage(Bytes(3000))));
        Note(attempt, "bad datagram " + std::to_string(kind));
      } else if (what < 71) {
        const bool on = Chance(50);
        peer->SetAnswering(on);
        Note(attempt, on ? "answers" : "answers nothing");
      } else if (what < 74) {
        reading = !reading;
        peer->SetReading(reading);
        Note(attempt, reading ? "reads" : "stops reading");
      } else if (what < 80) {
        const bool reliable = Chance(50);
        app_.Send(std::string(reliable ? "send 1 " : "sendu 1 ") + id + " from-app");
        Note(attempt, reliable ? "app sends" : "app sends unreliable");
      } else if (what < 81 && deadline_ - Clock::now() > 16s) {
        Note(attempt, "silent 12 s");
        std::this_thread::sleep_for(12s);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(Uniform(0, 300)));
      }
    }
    peer->SetReading(true);
  }

  orlith_test::Netns& net_;
  DeviceProcess& app_;
  const int device_;
  std::mt19937_64 random_;
  const Clock::time_point deadline_;
  Clock::time_point start_;
};

// Every line of a device with the time it was first seen.
class LineClock {
 public:
  // Lines from now on.
  explicit LineClock(DeviceProcess& device)
      : device_(device), skip_(device.Lines().size()), thread_([this] { Run(); }) {}
  ~LineClock() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::pair<std::string, Clock::time_point>> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  void Run() {
    while (!stop_) {
      const std::vector<std::string> all = device_.Lines();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        const Clock::time_point now = Clock::now();
        for (size_t i = skip_ + lines_.size(); i < all.size(); ++i) lines_.emplace_back(all[i], now);
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  DeviceProcess& device_;
  const size_t skip_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::pair<std::string, Clock::time_point>> lines_;
  std::thread thread_;
};

// The second word after the event's name: the remote endpoint.
std::string RemoteOf(const std::string& line) {
  std::istringstream words(line);
  std::string event, client, remote;
  words >> event >> client >> remote;
  return remote;
}

// Peers on four devices at once, for about 30 s, against an app that accepts
// every request: whatever they do, each request the app reported ends in
// exactly one report of its end, soon after its peer closed, and the app
// holds no more threads or descriptors than before. ORLITH_FUZZ_SEED=<n>
// repeats a run's moves.
TEST_F(LifecycleTest, WireFuzzEndsEveryReportedRequestOnceAndLeaksNothing) {
  ORLITH_REQUIRE_NETNS();
  constexpr int kPeers = 4;
  constexpr auto kFuzzFor = 30s;
  constexpr auto kReportWithin = 25s;
  ASSERT_TRUE(StartApp(kPeers));
  const char* given = std::getenv("ORLITH_FUZZ_SEED");
  const uint64_t seed = given ? std::strtoull(given, nullptr, 10) : std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (ORLITH_FUZZ_SEED=" + std::to_string(seed) + " repeats it)");
  std::cout << "fuzz seed " << seed << std::endl;
  App().Send("autoaccept 1 ok");

  // A first connection starts what later ones share (the ping queue, the UDP socket).
  {
    std::unique_ptr<FakePeer> warm = Ask("warm:5");
    ASSERT_TRUE(warm);
    ASSERT_TRUE(warm->ExpectFrame(kWireAccept, kWireRequestType, kAtOnce));
    warm->Close();
    ExpectOneDisconnect("warm:5");
  }
  const Usage baseline = Settled();
  const std::string held_before = Holdings();

  LineClock clock(App());
  const Clock::time_point deadline = Clock::now() + kFuzzFor;
  std::vector<std::vector<Attempt>> attempts(kPeers);
  std::vector<std::vector<std::string>> trouble(kPeers);
  std::vector<std::thread> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.emplace_back([&, i] {
      Fuzzer(*net_, App(), i + 1, seed + static_cast<uint64_t>(i), deadline).Run(&attempts[i], &trouble[i]);
    });
  }
  for (std::thread& t : peers) t.join();

  std::map<std::string, const Attempt*> by_id;
  Clock::time_point last_close = Clock::now();
  for (const auto& list : attempts) {
    for (const Attempt& s : list) {
      by_id[s.id] = &s;
      last_close = std::max(last_close, s.closed);
    }
  }
  for (const auto& list : trouble) {
    for (const std::string& t : list) ADD_FAILURE() << t;
  }
  // Waits until every reported request has its end, within the bound.
  const auto ends = [&] {
    std::map<std::string, std::vector<Clock::time_point>> requests, disconnects;
    for (const auto& line : clock.Lines()) {
      if (line.first.rfind("request 1 ", 0) == 0) requests[RemoteOf(line.first)].push_back(line.second);
      if (line.first.rfind("disconnected 1 ", 0) == 0) disconnects[RemoteOf(line.first)].push_back(line.second);
    }
    return std::make_pair(requests, disconnects);
  };
  for (;;) {
    auto [requests, disconnects] = ends();
    bool all = true;
    for (const auto& r : requests) all = all && disconnects.count(r.first) > 0;
    if (all || Clock::now() > last_close + kReportWithin) break;
    std::this_thread::sleep_for(200ms);
  }
  std::this_thread::sleep_for(kNoMore);  // room for a second report
  clock.Stop();
  auto [requests, disconnects] = ends();

  const auto story = [&](const std::string& id) {
    auto found = by_id.find(id);
    std::string text = "\n  what " + id + " did:";
    if (found == by_id.end()) return text + " (not one of the peers' ids)";
    for (const std::string& step : found->second->steps) text += "\n    " + step;
    return text;
  };
  int reported = 0;
  long long slowest = 0;
  for (const auto& r : requests) {
    const std::string& id = r.first;
    if (by_id.count(id) == 0 || r.second.size() != 1) {
      ADD_FAILURE() << "request of " << id << " reported " << r.second.size() << " times" << story(id);
      continue;
    }
    ++reported;
    const std::vector<Clock::time_point>& ended = disconnects[id];
    if (ended.size() != 1) {
      ADD_FAILURE() << id << " reported ended " << ended.size() << " times" << story(id);
      continue;
    }
    const long long after_close = Ms(ended[0] - by_id[id]->closed);
    slowest = std::max(slowest, after_close);
    EXPECT_LE(after_close, Ms(kReportWithin)) << id << " reported ended " << after_close << " ms after its close"
                                              << story(id);
  }
  for (const auto& d : disconnects) {
    if (requests.count(d.first) == 0) {
      ADD_FAILURE() << d.first << " reported ended but never reported as a request" << story(d.first);
    }
  }
  std::set<std::string> logged;
  for (const auto& line : clock.Lines()) {
    if (line.first.rfind("log ", 0) != 0) continue;
    // One entry per kind of line: ids and numbers left out.
    std::string kind;
    std::istringstream words(line.first);
    for (std::string word; words >> word;) {
      if (word.find(':') != std::string::npos || word.find_first_of("0123456789") != std::string::npos) word = "*";
      kind += (kind.empty() ? "" : " ") + word;
    }
    logged.insert(kind);
  }
  std::cout << by_id.size() << " attempts, " << reported << " requests reported, slowest end "
            << slowest << " ms after its close; distinct log lines:" << std::endl;
  for (const std::string& line : logged) std::cout << "  " << line << std::endl;

  // Every peer's stream, sender and thread is gone again.
  Usage now = Now();
  for (int i = 0; i < 40 && !(now.threads <= baseline.threads && now.fds <= baseline.fds); ++i) {
    std::this_thread::sleep_for(500ms);
    now = Now();
  }
  EXPECT_LE(now.threads, baseline.threads) << "before: " << held_before << "\nafter: " << Holdings();
  EXPECT_LE(now.fds, baseline.fds) << "before: " << held_before << "\nafter: " << Holdings();
}

}  // namespace
