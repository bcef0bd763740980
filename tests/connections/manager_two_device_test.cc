// Two devices, each one process with its managers on one EmbeddedMdns and one
// MessageService, in network namespaces of their own: advertise, discover,
// connect with a payload, accept or reject, talk both ways, disconnect, stop
// advertising, stop and restart (also at once, and from a callback); and the
// published record as python3-zeroconf reads it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/device_fixture.h"

namespace {

using namespace std::chrono_literals;
using orlith_test::DeviceProcess;

// Discovery waits for mDNS probing and announcements; everything else is quick.
constexpr auto kReply = 20s;

class ManagerDevicesTest : public orlith_test::DeviceFixture {
 protected:
  // A runs client 1 on device "devA", B client 2 on "devB"; both default to
  // "svc". Each device stops its managers and services on EOF.
  bool StartDevices() {
    if (!DeviceFixture::StartDevices(2, [](int) { return std::vector<std::string>{DEVICE_BIN}; }, kReply)) {
      return false;
    }
    A().Send("create 1 devA svc");
    B().Send("create 2 devB svc");
    return true;
  }

  DeviceProcess& A() { return Device(0); }
  DeviceProcess& B() { return Device(1); }

  static std::string Event(DeviceProcess& device, const std::string& prefix) {
    std::optional<std::string> line = device.Expect(prefix, kReply);
    return line ? *line : "<no " + prefix + ">";
  }

  // A advertises "alice" for "svc"; B finds it.
  void AdvertiseAndDiscover() {
    A().Send("advertise 1 alice svc app1,app2");
    ASSERT_EQ(Event(A(), "advertised 1"), "advertised 1 1 devA:1 alice");
    B().Send("discover 2 svc");
    ASSERT_EQ(Event(B(), "found 2"), "found 2 devA:1 devA svc alice");
  }

  // B asks A with "hello"; A's callback sees it and accepts with "welcome".
  void Connect() {
    B().Send("connect 2 bob devA:1 hello");
    ASSERT_EQ(Event(A(), "request 1"), "request 1 devB:2 devB hello bob");
    A().Send("accept 1 devB:2 welcome");
    ASSERT_EQ(Event(B(), "response 2"), "response 2 devA:1 1 welcome");
  }

  // Reliable and unreliable messages both ways.
  void Talk(const std::string& tag) {
    for (int i = 0; i < 3; ++i) {
      const std::string n = tag + std::to_string(i);
      B().Send("send 2 devA:1 rb" + n);
      EXPECT_EQ(Event(A(), "message 1 devB:2 reliable"), "message 1 devB:2 reliable rb" + n);
      A().Send("send 1 devB:2 ra" + n);
      EXPECT_EQ(Event(B(), "message 2 devA:1 reliable"), "message 2 devA:1 reliable ra" + n);
      B().Send("sendu 2 devA:1 ub" + n);
      EXPECT_EQ(Event(A(), "message 1 devB:2 unreliable"), "message 1 devB:2 unreliable ub" + n);
      A().Send("sendu 1 devB:2 ua" + n);
      EXPECT_EQ(Event(B(), "message 2 devA:1 unreliable"), "message 2 devA:1 unreliable ua" + n);
    }
  }

  static int Threads(DeviceProcess& device) {
    device.Send("stats");
    std::string line = Event(device, "stats threads=");
    return line.rfind("stats threads=", 0) == 0 ? std::stoi(line.substr(14)) : -1;
  }
};

TEST_F(ManagerDevicesTest, AdvertiseDiscoverConnectTalkDisconnectAndLose) {
  ORLITH_REQUIRE_NETNS();
  ASSERT_TRUE(StartDevices());
  // A second discovery for another service id must never report A.
  B().Send("discover 2 other");
  AdvertiseAndDiscover();
  Connect();
  Talk("x");

  B().Send("disconnect 2 devA:1");
  EXPECT_EQ(Event(A(), "disconnected 1"), "disconnected 1 devB:2");
  // B hung up itself, so B's listener is not told; A's sends reach no one.
  A().Send("send 1 devB:2 late");

  A().Send("stopadv 1");
  EXPECT_EQ(Event(B(), "lost 2"), "lost 2 devA:1");
  for (const std::string& line : B().Lines()) {
    EXPECT_EQ(line.find(" other "), std::string::npos) << line;
    EXPECT_NE(line.rfind("disconnected", 0), 0u) << line;
    EXPECT_EQ(line.find("late"), std::string::npos) << line;
  }
}

TEST_F(ManagerDevicesTest, RejectedRequestAnswersRejectedAndALaterOneIsAccepted) {
  ORLITH_REQUIRE_NETNS();
  ASSERT_TRUE(StartDevices());
  AdvertiseAndDiscover();
  B().Send("connect 2 bob devA:1 first");
  ASSERT_EQ(Event(A(), "request 1"), "request 1 devB:2 devB first bob");
  A().Send("reject 1 devB:2");
  EXPECT_EQ(Event(B(), "response 2"), "response 2 devA:1 2 -");

  // A forgets the pair once its rejection was answered or timed out (1000 ms);
  // then the same peer can ask again.
  std::this_thread::sleep_for(1500ms);
  Connect();
  Talk("y");
}

TEST_F(ManagerDevicesTest, StopEndsEverythingAndARestartWorksOnTheSameServices) {
  ORLITH_REQUIRE_NETNS();
  ASSERT_TRUE(StartDevices());
  AdvertiseAndDiscover();
  Connect();
  // Stopping A withdraws its advertisement and tells its peer.
  A().Send("stop 1");
  ASSERT_EQ(Event(A(), "stopped 1"), "stopped 1");
  EXPECT_EQ(Event(B(), "disconnected 2"), "disconnected 2 devA:1");
  EXPECT_EQ(Event(B(), "lost 2"), "lost 2 devA:1");
  const int threads = Threads(A());

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A restart advertises the same name again (it was released) and the
    // same endpoint id; B, still discovering, finds it again.
    A().Send("advertise 1 alice svc app1");
    ASSERT_EQ(Event(A(), "advertised 1"), "advertised 1 1 devA:1 alice");
    ASSERT_EQ(Event(B(), "found 2"), "found 2 devA:1 devA svc alice");
    Connect();
    Talk("r" + std::to_string(round));
    A().Send("stop 1");
    ASSERT_EQ(Event(A(), "stopped 1"), "stopped 1");
    ASSERT_EQ(Event(B(), "disconnected 2"), "disconnected 2 devA:1");
    ASSERT_EQ(Event(B(), "lost 2"), "lost 2 devA:1");
  }
  // Every machine's worker and every connection's threads have gone again
  // (they end on their own shortly after their owners let go).
  int now = Threads(A());
  for (int i = 0; i < 50 && now > threads; ++i) {
    std::this_thread::sleep_for(100ms);
    now = Threads(A());
  }
  EXPECT_LE(now, threads);
}

TEST_F(ManagerDevicesTest, RestartRightAfterStopKeepsTheNameAndTakesRequests) {
  ORLITH_REQUIRE_NETNS();
  ASSERT_TRUE(StartDevices());
  AdvertiseAndDiscover();

  // Stop returns, and the very next call advertises again: the old
  // registration must be gone from the engine by then, or it comes back
  // renamed although nothing else holds the name.
  A().Send("restart 1 alice svc app1");
  ASSERT_EQ(Event(A(), "advertised 1"), "advertised 1 1 devA:1 alice");
  Connect();
  Talk("s");

  // Stop and a new advertisement from inside a result callback, which then
  // stays running until the new registration is reported: the old machine's
  // clean-up must not withdraw the new one's listener, name or connections.
  A().Send("cbrestart 1 alice svc app1");
  ASSERT_EQ(Event(A(), "advertised 1"), "advertised 1 1 devA:1 alice");
  ASSERT_EQ(Event(A(), "advertised 1"), "advertised 1 1 devA:1 alice");
  ASSERT_EQ(Event(A(), "cbrestart"), "cbrestarted 1");
  ASSERT_EQ(Event(B(), "disconnected 2"), "disconnected 2 devA:1");
  Connect();
  Talk("c");
}

// python3-zeroconf, as any discoverer, reads identifiers up to the first
// missing key: one that cannot be published must not hide those after it.
TEST_F(ManagerDevicesTest, PublishedIdentifiersHaveNoGapForAnotherDiscoverer) {
  ORLITH_REQUIRE_NETNS();
  ASSERT_TRUE(DeviceFixture::StartDevices(
      2,
      [this](int i) {
        return i == 0 ? std::vector<std::string>{DEVICE_BIN}
                      : std::vector<std::string>{"/usr/bin/python3", ZEROCONF_SCRIPT, net_->Address(i)};
      },
      kReply));
  A().Send("create 1 devA svc");
  // An empty identifier and one too long for a TXT entry sit between two good ones.
  A().Send("advertise 1 alice svc app1,," + std::string(300, 'x') + ",app3");
  ASSERT_EQ(Event(A(), "advertised 1"), "advertised 1 1 devA:1 alice");
  B().Send("find f _zemtraorlith._tcp.local.");
  const std::string found = Event(B(), "found f ");
  EXPECT_NE(found.find(" id=devA:1;si=svc;ac=0;p10=app1;p11=app3 "), std::string::npos) << found;
}

}  // namespace
