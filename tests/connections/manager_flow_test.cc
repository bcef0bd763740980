// Two devices on LocalConnectionManager, in network namespaces of their own,
// as an application uses them: a sender that outpaces the wire is paced by
// it, one whose peer stopped is released with the connection's end, the
// largest messages pass and larger ones are refused, sends to peers that are
// not connected are dropped at the call, and connections end promptly and
// once: from a callback that stops, with a killed peer, and when the sending
// side fails one over its bound; a slow but live application and listeners
// that echo under floods both ways keep their connection.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/device_fixture.h"

namespace {

using namespace std::chrono_literals;
using orlith_test::DeviceProcess;

constexpr auto kReply = 20s;
constexpr size_t kMiB = 1024 * 1024;

// The most a sender may hold at its peak after a flood, in MiB: the bound of
// the connection (8 MiB), what is on its way, the program. A sanitizer's own
// bookkeeping (ASan keeps freed memory in quarantine) would swamp it, so
// there the figure is not judged.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kPeakMiB = 1e9;
#else
constexpr double kPeakMiB = 100;
#endif

// Reconnect cycles after Disconnect and after Stop; fewer under a sanitizer,
// whose every cycle takes several times as long.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kDisconnectCycles = 15;
constexpr int kStopCycles = 5;
#else
constexpr int kDisconnectCycles = 30;
constexpr int kStopCycles = 10;
#endif

// How long a slow application is flooded: long past the 10 s that once
// failed such a sender; shorter under the sanitizers, which run slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kSlowAppFlood = std::chrono::seconds(25);
#else
constexpr auto kSlowAppFlood = std::chrono::seconds(50);
#endif

class ManagerFlowTest : public orlith_test::DeviceFixture {
 protected:
  // A runs client 1 ("devA:1", advertising "alice"), B client 2 ("devB:2"),
  // which connects to A; A accepts.
  void StartConnected() {
    ASSERT_TRUE(DeviceFixture::StartDevices(2, [](int) { return std::vector<std::string>{DEVICE_BIN}; }, kReply));
    A().Send("create 1 devA svc");
    B().Send("create 2 devB svc");
    A().Send("advertise 1 alice svc app1");
    ASSERT_EQ(Event(A(), "advertised 1"), "advertised 1 1 devA:1 alice");
    B().Send("discover 2 svc");
    ASSERT_EQ(Event(B(), "found 2"), "found 2 devA:1 devA svc alice");
    Connect();
  }

  void Connect() {
    B().Send("connect 2 bob devA:1 hello");
    ASSERT_EQ(Event(A(), "request 1"), "request 1 devB:2 devB hello bob");
    A().Send("accept 1 devB:2 welcome");
    ASSERT_EQ(Event(B(), "response 2"), "response 2 devA:1 1 welcome");
  }

  DeviceProcess& A() { return Device(0); }
  DeviceProcess& B() { return Device(1); }

  static std::string Event(DeviceProcess& device, const std::string& prefix, std::chrono::milliseconds limit = kReply) {
    std::optional<std::string> line = device.Expect(prefix, limit);
    return line ? *line : "<no " + prefix + ">";
  }

  // "<what> <client> <remote> <count> <inorder>" as {count, in order}, for
  // "received" (originals) or "echoed" (echoes back).
  static std::pair<int, bool> Received(DeviceProcess& device, const std::string& client, const std::string& remote,
                                       const std::string& what = "received") {
    device.Send(what + " " + client + " " + remote);
    std::istringstream line(Event(device, what + " " + client + " " + remote + " "));
    std::string word;
    int count = -1;
    int in_order = 0;
    line >> word >> word >> word >> count >> in_order;
    return {count, in_order == 1};
  }

  // Waits up to `limit` until `count` messages arrived.
  static std::pair<int, bool> AwaitReceived(DeviceProcess& device, const std::string& client,
                                            const std::string& remote, int count,
                                            std::chrono::milliseconds limit = 60s,
                                            const std::string& what = "received") {
    std::pair<int, bool> now = Received(device, client, remote, what);
    for (auto waited = 0ms; waited < limit && now.first < count; waited += 200ms) {
      std::this_thread::sleep_for(200ms);
      now = Received(device, client, remote, what);
    }
    return now;
  }

  // The peak resident memory of the device, in MiB.
  static double PeakMiB(DeviceProcess& device) {
    device.Send("stats");
    const std::string stats = Event(device, "stats ");
    const size_t at = stats.find("hwm=");
    return at == std::string::npos ? -1 : std::stod(stats.substr(at + 4)) / 1024;
  }

  static int CountLines(DeviceProcess& device, const std::string& prefix) {
    int n = 0;
    for (const std::string& line : device.Lines()) n += line.rfind(prefix, 0) == 0;
    return n;
  }
};

// Far more than a connection holds, sent as fast as the calls return: the
// sender waits for the wire instead of queueing, so it stays small, and
// nothing is lost or reordered, nor is the connection failed for it.
TEST_F(ManagerFlowTest, AFloodToAHealthyPeerIsPacedByTheWireAndLosesNothing) {
  ORLITH_REQUIRE_NETNS();
  StartConnected();
  const struct {
    size_t size;
    int count;
  } floods[] = {{1024, 40000}, {64 * 1024, 1000}};
  for (const auto& flood : floods) {
    SCOPED_TRACE(std::to_string(flood.count) + " messages of " + std::to_string(flood.size) + " bytes");
    A().Send("quiet 1");
    B().Send("flood 2 devA:1 " + std::to_string(flood.size) + " " + std::to_string(flood.count));
    ASSERT_EQ(Event(B(), "flooded 2 ", 120s), "flooded 2 devA:1 " + std::to_string(flood.count));
    const auto [count, in_order] = AwaitReceived(A(), "1", "devB:2", flood.count);
    EXPECT_EQ(count, flood.count);
    EXPECT_TRUE(in_order);
  }
  EXPECT_EQ(CountLines(A(), "disconnected"), 0);
  EXPECT_EQ(CountLines(B(), "disconnected"), 0);
  EXPECT_EQ(CountLines(B(), "log "), 0);
  // 100 MiB went through; what waited at once is bounded (8 MiB a
  // connection, and the messages on their way).
  EXPECT_LT(PeakMiB(B()), kPeakMiB);
}

// A peer that stops (SIGSTOP) soon takes nothing: the sender's calls wait
// until its pings go unanswered (the liveness window), the connection
// fails, the sender is told, and every later call returns at once; its
// memory stays bounded. The stopped peer sees the end once it runs
// again.
TEST_F(ManagerFlowTest, AFloodToAStoppedPeerEndsTheConnectionAndReleasesTheCaller) {
  ORLITH_REQUIRE_NETNS();
  StartConnected();
  A().Send("quiet 1");
  ASSERT_TRUE(A().Kill(SIGSTOP));
  B().Send("flood 2 devA:1 1024 1000000");
  EXPECT_EQ(Event(B(), "disconnected 2", 40s), "disconnected 2 devA:1");
  EXPECT_EQ(Event(B(), "flooded 2", 20s), "flooded 2 devA:1 1000000");
  EXPECT_EQ(CountLines(B(), "log Connection with devA:1 has ended") + CountLines(B(), "log Not connected to devA:1"),
            1);
  EXPECT_LT(PeakMiB(B()), kPeakMiB);
  ASSERT_TRUE(A().Kill(SIGCONT));
  EXPECT_EQ(Event(A(), "disconnected 1", 30s), "disconnected 1 devB:2");
  // Once both have seen the end, they connect again.
  std::this_thread::sleep_for(1s);
  Connect();
}

TEST_F(ManagerFlowTest, TheLargestMessagesPassAndLargerOnesAreRefusedAtTheCall) {
  ORLITH_REQUIRE_NETNS();
  StartConnected();
  A().Send("quiet 1");
  B().Send("flood 2 devA:1 " + std::to_string(8 * kMiB) + " 1");
  ASSERT_EQ(Event(B(), "flooded 2"), "flooded 2 devA:1 1");
  EXPECT_EQ(AwaitReceived(A(), "1", "devB:2", 1).first, 1);
  B().Send("flood 2 devA:1 " + std::to_string(8 * kMiB + 1) + " 1");
  EXPECT_EQ(Event(B(), "log Refusing"),
            "log Refusing a reliable message of 8388609 bytes to devA:1: the largest is 8388608.");
  // The connection stays.
  B().Send("flood 2 devA:1 10 1");
  EXPECT_EQ(AwaitReceived(A(), "1", "devB:2", 2).first, 2);
  EXPECT_EQ(CountLines(A(), "disconnected") + CountLines(B(), "disconnected"), 0);

  // A datagram of the largest unreliable message arrives (a few tries: it may be lost).
  bool arrived = false;
  for (int i = 0; i < 5 && !arrived; ++i) {
    B().Send("floodu 2 devA:1 2025 1");
    arrived = A().Expect("message 1 devB:2 unreliable 0.", 2s).has_value();
  }
  EXPECT_TRUE(arrived);
  B().Send("floodu 2 devA:1 2026 1");
  EXPECT_EQ(Event(B(), "log Refusing an"), "log Refusing an unreliable message of 2026 bytes: the largest is 2025.");
}

// Sends to a peer that is not connected are dropped at the call, with one
// line per peer and episode, not per call; unreliable ones past their bound
// are dropped and counted.
TEST_F(ManagerFlowTest, SendsThatCannotGoAreDroppedAtTheCallWithOneLine) {
  ORLITH_REQUIRE_NETNS();
  StartConnected();
  B().Send("flood 2 ghost:9 100 1000");
  ASSERT_EQ(Event(B(), "flooded 2 ghost:9"), "flooded 2 ghost:9 1000");
  B().Send("floodu 2 ghost:9 100 1000");
  ASSERT_EQ(Event(B(), "floodedu 2 ghost:9"), "floodedu 2 ghost:9 1000");
  EXPECT_EQ(CountLines(B(), "log Not connected to ghost:9; dropping messages to it."), 1);

  A().Send("disconnect 1 devB:2");
  ASSERT_EQ(Event(B(), "disconnected 2"), "disconnected 2 devA:1");
  B().Send("flood 2 devA:1 100 1000");
  ASSERT_EQ(Event(B(), "flooded 2 devA:1"), "flooded 2 devA:1 1000");
  EXPECT_EQ(CountLines(B(), "log Not connected to devA:1") + CountLines(B(), "log Connection with devA:1 has ended"),
            1);

  // Unreliable messages as fast as the calls return: those past the bound
  // go, counted in at most a line a second.
  Connect();
  const auto started = std::chrono::steady_clock::now();
  B().Send("floodu 2 devA:1 2000 200000");
  ASSERT_EQ(Event(B(), "floodedu 2 devA:1", 120s), "floodedu 2 devA:1 200000");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  std::this_thread::sleep_for(1100ms);
  B().Send("floodu 2 devA:1 10 1");  // ends the run of drops
  ASSERT_NE(Event(B(), "log Dropped "), "<no log Dropped >");
  const int lines = CountLines(B(), "log Dropped ");
  EXPECT_LE(lines, seconds.count() + 2);
  EXPECT_LT(PeakMiB(B()), kPeakMiB);
}

// A listener that sends and then stops: what it sent goes out before the
// connections close.
TEST_F(ManagerFlowTest, StopFromACallbackSendsWhatTheCallbackSentFirst) {
  ORLITH_REQUIRE_NETNS();
  StartConnected();
  A().Send("onmessage 1 devB:2 sendstop bye");
  B().Send("send 2 devA:1 hi");
  ASSERT_EQ(Event(A(), "cbstopped 1"), "cbstopped 1");
  EXPECT_EQ(Event(B(), "message 2 devA:1"), "message 2 devA:1 reliable bye");
  EXPECT_EQ(Event(B(), "disconnected 2"), "disconnected 2 devA:1");
}

TEST_F(ManagerFlowTest, AKilledPeerIsReportedAtOnce) {
  ORLITH_REQUIRE_NETNS();
  StartConnected();
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(A().Kill(SIGKILL));
  EXPECT_EQ(Event(B(), "disconnected 2", 5s), "disconnected 2 devA:1");
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 5s);
  // Its sends are dropped at the call from now on.
  B().Send("flood 2 devA:1 100 10");
  EXPECT_EQ(Event(B(), "flooded 2"), "flooded 2 devA:1 10");
}

// The manager's own worker never waits: a listener that sends past the
// bound fails the connection, and the peer sees the end at once.
TEST_F(ManagerFlowTest, AListenerThatSendsPastTheBoundFailsTheConnection) {
  ORLITH_REQUIRE_NETNS();
  StartConnected();
  A().Send("quiet 1");
  B().Send("onmessage 2 devA:1 flood 1024 20000");
  A().Send("send 1 devB:2 go");
  ASSERT_EQ(Event(B(), "cbflooded 2"), "cbflooded 2");
  EXPECT_EQ(Event(B(), "disconnected 2", 5s), "disconnected 2 devA:1");
  EXPECT_NE(Event(B(), "log Disconnecting from devA:1: "), "<no log Disconnecting from devA:1: >");
  EXPECT_EQ(Event(A(), "disconnected 1", 15s), "disconnected 1 devB:2");
  EXPECT_TRUE(Received(A(), "1", "devB:2").second);
}

// B floods A, whose application is slow (100 ms a message), so A has
// stopped reading with a backlog of messages; then A stops altogether
// (SIGSTOP), so B's wait ends with the connection failed. A, running again
// but still not reading, sees that end within the liveness window (and its
// application after the messages it had already taken), not behind the
// backlog; B's request at once is answered, and a later one succeeds.
TEST_F(ManagerFlowTest, APeerThatStopsTakingEndsTheWaitAndBothSidesSeeTheEndPromptly) {
  ORLITH_REQUIRE_NETNS();
  StartConnected();
  A().Send("quiet 1");
  A().Send("slow 1 100");
  A().Send("autoaccept 1 welcome");
  B().Send("flood 2 devA:1 1024 1000000");
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(A().Kill(SIGSTOP));
  ASSERT_EQ(Event(B(), "disconnected 2", 30s), "disconnected 2 devA:1");
  const auto failed = std::chrono::steady_clock::now();
  ASSERT_TRUE(A().Kill(SIGCONT));
  EXPECT_EQ(Event(B(), "flooded 2", 20s), "flooded 2 devA:1 1000000");
  // Asked again at once, A refuses while it still holds the old connection,
  // and B's callback says so; or A has seen the end already and accepts.
  B().Send("connect 2 bob devA:1 again");
  const std::string response = Event(B(), "response 2", 60s);
  EXPECT_TRUE(response == "response 2 devA:1 -4 -" || response == "response 2 devA:1 1 welcome") << response;
  EXPECT_EQ(Event(A(), "disconnected 1", 60s), "disconnected 1 devB:2");
  // The end itself within the liveness window (10 s), then at most the 256
  // messages A had taken, at 100 ms each.
  EXPECT_LT(std::chrono::steady_clock::now() - failed, 40s);
  EXPECT_TRUE(Received(A(), "1", "devB:2").second);
  A().Send("slow 1 0");
  if (response.find(" -4 ") != std::string::npos) {
    std::this_thread::sleep_for(1s);
    Connect();
  }
}

// Disconnect and Stop return at once and deliver in the background what was
// sent before them, then the end, to a peer that takes nothing for a while
// (stopped 2.5 s): every message arrives, in order, before the disconnect.
TEST_F(ManagerFlowTest, DisconnectAndStopDeliverEverythingSentBeforeThemThenTheEnd) {
  ORLITH_REQUIRE_NETNS();
  StartConnected();
  for (const std::string how : {"disconnect 2 devA:1", "stop 2"}) {
    SCOPED_TRACE(how);
    A().Send("quiet 1");
    ASSERT_TRUE(A().Kill(SIGSTOP));
    const auto paused = std::chrono::steady_clock::now();
    B().Send("flood 2 devA:1 102400 60");  // 6 MB: under the bound, so no send waits
    ASSERT_EQ(Event(B(), "flooded 2"), "flooded 2 devA:1 60");
    B().Send(how);
    if (how == "stop 2") {
      // It returned while the peer still took nothing.
      EXPECT_EQ(Event(B(), "stopped 2", 2s), "stopped 2");
    }
    std::this_thread::sleep_until(paused + 2500ms);
    ASSERT_TRUE(A().Kill(SIGCONT));
    EXPECT_EQ(Event(A(), "disconnected 1", 30s), "disconnected 1 devB:2");
    const std::pair<int, bool> received = Received(A(), "1", "devB:2");
    EXPECT_EQ(received.first, 60) << "messages sent before the end were lost";
    EXPECT_TRUE(received.second);
    if (how == "stop 2") break;
    Connect();
  }
}

// A reconnect right after Disconnect, and after Stop and a restart, while
// eight application threads flood the connection: the accepting side may
// still hold the old connection (its end behind the backlog), yet every new
// request is accepted, and its application sees the old connection end
// before the new request.
TEST_F(ManagerFlowTest, AReconnectRightAfterDisconnectOrStopIsAcceptedUnderAFlood) {
  ORLITH_REQUIRE_NETNS();
  StartConnected();
  A().Send("quiet 1");
  A().Send("autoaccept 1 welcome");
  for (int t = 0; t < 8; ++t) B().Send("flood 2 devA:1 1024 100000");
  const struct {
    const char* how;
    int cycles;
  } ways[] = {{"disconnect", kDisconnectCycles}, {"stop", kStopCycles}};
  for (const auto& way : ways) {
    for (int i = 0; i < way.cycles && !HasFailure(); ++i) {
      SCOPED_TRACE(std::string(way.how) + " cycle " + std::to_string(i));
      std::this_thread::sleep_for(200ms);  // a backlog builds up again
      if (std::string(way.how) == "disconnect") {
        B().Send("disconnect 2 devA:1");
      } else {
        B().Send("stop 2");
        ASSERT_EQ(Event(B(), "stopped 2"), "stopped 2");
        B().Send("discover 2 svc");
        ASSERT_EQ(Event(B(), "found 2"), "found 2 devA:1 devA svc alice");
      }
      B().Send("connect 2 bob devA:1 again");
      EXPECT_EQ(Event(B(), "response 2", 30s), "response 2 devA:1 1 welcome");
      EXPECT_EQ(Event(A(), "disconnected 1", 30s), "disconnected 1 devB:2");
    }
  }
  // On A, each request after the first comes after the end of the one before.
  bool connected = false;
  int requests = 0;
  for (const std::string& line : A().Lines()) {
    if (line.rfind("request 1 devB:2 ", 0) == 0) {
      EXPECT_FALSE(connected) << "request " << requests << " came before the old connection's end";
      connected = true;
      ++requests;
    } else if (line == "disconnected 1 devB:2") {
      connected = false;
    }
  }
  EXPECT_EQ(requests, 1 + kDisconnectCycles + kStopCycles);
}

// An application that takes 50 ms a message, flooded as fast as the calls
// return: the sender's calls wait as long as the peer lives and takes what
// it is sent, however slowly, and the connection holds. Once the
// application is fast again, everything arrives, in order.
TEST_F(ManagerFlowTest, ASlowButLiveApplicationKeepsItsConnectionUnderAnUnpacedFlood) {
  ORLITH_REQUIRE_NETNS();
  StartConnected();
  A().Send("quiet 1");
  A().Send("slow 1 50");
  constexpr int kCount = 20000;  // far more than the slow application takes meanwhile
  B().Send("flood 2 devA:1 1024 " + std::to_string(kCount));
  std::this_thread::sleep_for(kSlowAppFlood);
  const auto [taken, taken_in_order] = Received(A(), "1", "devB:2");
  EXPECT_GT(taken, 0);
  EXPECT_LT(taken, kCount);
  EXPECT_TRUE(taken_in_order);
  EXPECT_EQ(CountLines(A(), "disconnected") + CountLines(B(), "disconnected"), 0);
  A().Send("slow 1 0");
  EXPECT_EQ(Event(B(), "flooded 2 ", 120s), "flooded 2 devA:1 " + std::to_string(kCount));
  const auto [count, in_order] = AwaitReceived(A(), "1", "devB:2", kCount);
  EXPECT_EQ(count, kCount);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(CountLines(A(), "disconnected") + CountLines(B(), "disconnected"), 0);
  EXPECT_EQ(CountLines(B(), "log "), 0);
}

// Both applications flood each other from their own threads while each
// listener sends back every original it gets: the listeners' answers find
// room beside the threads' backlog, the threads still get their turn, and
// nothing fails, is lost or reordered; memory stays bounded. Each flood is
// well past both the threads' 8 MiB and the worker's 16 MiB: a side whose
// answers fall behind holds its peer back instead of failing.
TEST_F(ManagerFlowTest, EchoingListenersUnderFloodsBothWaysKeepTheConnection) {
  ORLITH_REQUIRE_NETNS();
  StartConnected();
  A().Send("echo 1");
  B().Send("echo 2");
  const struct {
    size_t size;
    int count;
  } floods[] = {{1024, 30000}, {64 * 1024, 400}};
  for (const auto& flood : floods) {
    SCOPED_TRACE(std::to_string(flood.count) + " messages of " + std::to_string(flood.size) + " bytes each way");
    A().Send("quiet 1");
    B().Send("quiet 2");
    const std::string n = std::to_string(flood.count);
    A().Send("flood 1 devB:2 " + std::to_string(flood.size) + " " + n);
    B().Send("flood 2 devA:1 " + std::to_string(flood.size) + " " + n);
    EXPECT_EQ(Event(A(), "flooded 1 ", 120s), "flooded 1 devB:2 " + n);
    EXPECT_EQ(Event(B(), "flooded 2 ", 120s), "flooded 2 devA:1 " + n);
    EXPECT_EQ(AwaitReceived(A(), "1", "devB:2", flood.count), std::make_pair(flood.count, true));
    EXPECT_EQ(AwaitReceived(B(), "2", "devA:1", flood.count), std::make_pair(flood.count, true));
    for (DeviceProcess* device : {&A(), &B()}) {
      const std::string client = device == &A() ? "1" : "2";
      const std::string remote = device == &A() ? "devB:2" : "devA:1";
      EXPECT_EQ(AwaitReceived(*device, client, remote, flood.count, 60s, "echoed"), std::make_pair(flood.count, true))
          << "echoes back at " << client;
    }
  }
  EXPECT_EQ(CountLines(A(), "disconnected") + CountLines(B(), "disconnected"), 0);
  EXPECT_EQ(CountLines(A(), "log ") + CountLines(B(), "log "), 0);
  EXPECT_LT(PeakMiB(A()), kPeakMiB);
  EXPECT_LT(PeakMiB(B()), kPeakMiB);
}

}  // namespace
