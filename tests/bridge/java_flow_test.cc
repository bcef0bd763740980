// Flow control on the IPC path as an application meets it: a real JVM (the
// driver in tests/bridge/java/) is the Java side of one device, native
// managers (tests/connections/manager_device.cc) are its peers, each device
// in a namespace of its own. A Java side that stops reading holds its peers
// back instead of losing events; one that echoes every message, on its
// reading thread or through a bounded queue, keeps up with an unpaced flood;
// a Java send to a peer that takes nothing holds the requests behind it
// until the connection fails, the Java side goes or a stop of its manager
// comes, while events keep flowing.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/bridge/driver_lines.h"
#include "tests/harness/netns.h"

namespace {

using namespace std::chrono_literals;
using orlith_test::DeviceProcess;

constexpr auto kReply = 20s;
const std::string kJava = "DeviceJJJJ:1";  // the JVM's endpoint: client 1

using tovo_orlith_test::Fields;

std::string Line(DeviceProcess& device, const std::string& prefix, std::chrono::milliseconds limit = kReply) {
  std::optional<std::string> line = device.Expect(prefix, limit);
  return line ? *line : "<no " + prefix + ">";
}

int CountLines(const DeviceProcess& device, const std::string& prefix) {
  int n = 0;
  for (const std::string& line : device.Lines()) n += line.rfind(prefix, 0) == 0;
  return n;
}

// Device 0 runs the JVM (client 1 on "DeviceJJJJ", advertising); device i
// runs a native peer, client i + 1 on "Device" + four times letter i
// ("DeviceAAAA:2", "DeviceBBBB:3", ...), connected to the JVM.
class JavaFlowTest : public ::testing::Test {
 protected:
  void StartConnected(int natives) {
    net_ = std::make_unique<orlith_test::Netns>(1 + natives);
    ASSERT_TRUE(net_->ok()) << net_->error();
    // The library's log joins the driver's lines, so a test can wait for
    // what it says; the option lets close-pipes close the natives' descriptors.
    java_ = net_->Start(0, {"/bin/sh", "-c",
                            std::string("exec '") + JAVA_BIN +
                                "' -Xmx128m -XX:+UseSerialGC --add-opens java.base/java.io=ALL-UNNAMED"
                                " -Djava.library.path='" ORLITH_LIBRARY_DIR "' -cp '" JAVA_CLASSES
                                "' orlithtest.OrlithDriver '" ORLITH_LIBRARY "' 2>&1"});
    ASSERT_TRUE(java_ && java_->Expect("ready", 60s)) << "the JVM did not come up";
    ASSERT_TRUE(Ask("create " + Seq() + " 1 DeviceJJJJ svc", 1));
    ASSERT_TRUE(Ask("advertise " + Seq() + " 1 java svc 0 app", 3));
    ASSERT_EQ(Fields(Line(J(), "event 8192 ", 30s))["success"], "1");
    for (int i = 1; i <= natives; ++i) {
      natives_.push_back(net_->Start(i, {DEVICE_BIN}));
      ASSERT_TRUE(natives_.back() && natives_.back()->Expect("ready", kReply)) << "native " << i;
      stopped_.push_back(false);
      DeviceProcess& peer = Native(i);
      const std::string client = std::to_string(i + 1);
      peer.Send("create " + client + " " + DeviceId(i) + " svc");
      peer.Send("discover " + client + " svc");
      ASSERT_EQ(Line(peer, "found " + client, 30s).rfind("found " + client + " " + kJava + " ", 0), 0u);
      peer.Send("connect " + client + " native" + client + " " + kJava + " hi");
      ASSERT_EQ(Fields(Line(J(), "event 8193 "))["remote_endpoint_id"], Endpoint(i));
      ASSERT_TRUE(Ask("accept " + Seq() + " 1 " + Endpoint(i) + " ok", 10));
      ASSERT_EQ(Line(peer, "response " + client), "response " + client + " " + kJava + " 1 ok");
    }
  }

  // Every device must exit with status 0 once its stdin ends.
  void TearDown() override {
    for (size_t i = 0; i < natives_.size(); ++i) {
      if (!natives_[i] || natives_[i]->Wait(0ms)) continue;
      if (stopped_[i]) natives_[i]->Kill(SIGCONT);
      natives_[i]->CloseStdin();
      EXPECT_EQ(natives_[i]->Wait(30s), std::optional<int>(0)) << "native " << i + 1;
    }
    if (java_ && !java_->Wait(0ms)) {
      java_->CloseStdin();
      EXPECT_EQ(java_->Wait(30s), std::optional<int>(0)) << "the JVM";
    }
    if (HasFailure() && java_) {
      const std::vector<std::string> lines = java_->Lines();
      std::ostringstream tail;
      for (size_t i = lines.size() > 60 ? lines.size() - 60 : 0; i < lines.size(); ++i) tail << lines[i] << "\n";
      std::cerr << "The JVM's last lines:\n" << tail.str();
    }
  }

  DeviceProcess& J() { return *java_; }
  DeviceProcess& Native(int i) { return *natives_[i - 1]; }
  static std::string DeviceId(int i) { return "Device" + std::string(4, static_cast<char>('A' + i - 1)); }
  static std::string Endpoint(int i) { return DeviceId(i) + ":" + std::to_string(i + 1); }

  void Stop(int i) {
    ASSERT_TRUE(Native(i).Kill(SIGSTOP));
    stopped_[i - 1] = true;
  }
  void Continue(int i) {
    ASSERT_TRUE(Native(i).Kill(SIGCONT));
    stopped_[i - 1] = false;
  }

  std::string Seq() { return std::to_string(++seq_); }

  // Sends a request of the JVM (whose sequence is the latest Seq()) and
  // returns the response line to it.
  std::optional<std::string> Ask(const std::string& command, int id) {
    if (!J().Send(command)) return std::nullopt;
    const std::string prefix = "response " + std::to_string(id) + " seq=" + std::to_string(seq_);
    std::optional<std::string> line = J().Expect(prefix, kReply);
    if (line && *line != prefix && line->compare(prefix.size(), 1, " ") != 0) return std::nullopt;
    return line;
  }

  // "received 1 <remote> <count> <inorder>" as {count, in order}.
  static std::pair<int, bool> ParseReceived(const std::string& line) {
    std::istringstream words(line);
    std::string word;
    int count = -1;
    int in_order = 0;
    words >> word >> word >> word >> count >> in_order;
    return {count, in_order == 1};
  }
  std::pair<int, bool> Received(const std::string& remote) {
    J().Send("received 1 " + remote);
    return ParseReceived(Line(J(), "received 1 " + remote + " "));
  }
  std::pair<int, bool> AwaitReceived(const std::string& remote, int count, std::chrono::milliseconds limit) {
    std::pair<int, bool> now = Received(remote);
    for (auto waited = 0ms; waited < limit && now.first < count; waited += 200ms) {
      std::this_thread::sleep_for(200ms);
      now = Received(remote);
    }
    return now;
  }

  int FloodWritten(const std::string& remote) {
    J().Send("flood-status 1 " + remote);
    std::istringstream words(Line(J(), "flood-status 1 " + remote + " "));
    std::string word;
    int written = -1;
    words >> word >> word >> word >> written;
    return written;
  }

  // Waits until the JVM's flood to `remote` has written some but not all of
  // its `n` frames and written none for a second: a send waits, the backlog
  // behind it is full, and so is the pipe. The frames written then, or -1.
  int AwaitFloodHeld(const std::string& remote, int n) {
    int last = -1;
    auto unchanged = 0ms;
    for (auto waited = 0ms; waited < 30s; waited += 250ms) {
      const int now = FloodWritten(remote);
      unchanged = now == last ? unchanged + 250ms : 0ms;
      if (now > 0 && now < n && unchanged >= 1s) return now;
      last = now;
      std::this_thread::sleep_for(250ms);
    }
    return -1;
  }

  // The JVM stops reading its pipe for `pause` while native 1 floods it with
  // kFlood reliable messages of 1 KiB from a thread of its own.
  void PauseWhileFlooded(std::chrono::seconds pause) {
    StartConnected(1);
    J().Send("quiet 1");
    J().Send("pause-reading");
    ASSERT_EQ(Line(J(), "reading-"), "reading-paused");
    Native(1).Send("flood 2 " + kJava + " 1024 " + std::to_string(kFlood));
    std::this_thread::sleep_for(pause);
    flood_done_before_resume_ = CountLines(Native(1), "flooded 2") > 0;
    J().Send("resume-reading");
    ASSERT_EQ(Line(J(), "reading-"), "reading-resumed");
  }

  // "received 2 <remote> <count> <inorder>" of native 1, as {count, in order}.
  std::pair<int, bool> NativeReceived() {
    Native(1).Send("received 2 " + kJava);
    return ParseReceived(Line(Native(1), "received 2 " + kJava + " "));
  }

  // Native 1 floods the JVM unpaced with 1 KiB messages, in rounds of
  // kEchoRound, for about kEchoTime; the JVM echoes each one back (`mode`, see
  // the driver's echo command). Each round ends once every echo is back.
  void EchoUnderFlood(const std::string& mode) {
    StartConnected(1);
    J().Send("echo 1 " + mode);
    const auto end = std::chrono::steady_clock::now() + kEchoTime;
    for (int round = 0; round < 40 && (round == 0 || std::chrono::steady_clock::now() < end); ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      // The counts start from 0 again, as the flood's numbers do.
      // Both have taken the quiet once they answered the command after it.
      J().Send("quiet 1");
      Native(1).Send("quiet 2");
      ASSERT_EQ(Received("DeviceAAAA:2").first, 0);
      ASSERT_EQ(NativeReceived().first, 0);
      Native(1).Send("flood 2 " + kJava + " 1024 " + std::to_string(kEchoRound));
      ASSERT_EQ(Line(Native(1), "flooded 2", 120s), "flooded 2 " + kJava + " " + std::to_string(kEchoRound));
      std::pair<int, bool> back = NativeReceived();
      for (int i = 0; i < 300 && back.first < kEchoRound; ++i) {
        std::this_thread::sleep_for(200ms);
        back = NativeReceived();
      }
      ASSERT_EQ(back.first, kEchoRound) << "echoes stopped";
      ASSERT_TRUE(back.second) << "echoes out of order";
      const auto [count, in_order] = Received("DeviceAAAA:2");
      ASSERT_EQ(count, kEchoRound);
      ASSERT_TRUE(in_order);
      echoed_ += count;
    }
    EXPECT_EQ(CountLines(J(), "event 8200"), 0);
    EXPECT_EQ(CountLines(Native(1), "disconnected"), 0);
    EXPECT_EQ(CountLines(Native(1), "log "), 0);
    EXPECT_EQ(CountLines(J(), "WARNING"), 0);
    // The JVM's whole footprint at its peak: its heap (-Xmx128m), the VM's
    // own, and what the library holds for the Java side, which the delivery
    // bound, the backlog's bound and the send bound keep to tens of MiB. A
    // library that held the flood instead would pass it many times over.
    const long peak_kib = PeakKib(J());
    std::cerr << "echoed " << echoed_ << " messages; the JVM's peak: " << peak_kib / 1024 << " MiB\n";
    EXPECT_GT(peak_kib, 0);
    EXPECT_LT(peak_kib, 320 * 1024);
  }

  // VmHWM of the process, in KiB; -1 if unknown.
  static long PeakKib(DeviceProcess& device) {
    std::ifstream status("/proc/" + std::to_string(device.pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

  // Native 1 is stopped and the JVM's sends to it pass the send bound, so one
  // waits on the IPC side: the requests behind it go unanswered. `stop`
  // ("stop" or "delete") of the JVM's manager behind them returns at once,
  // ending that wait, not after the stall.
  void StopBehindAWaitingSend(const std::string& stop, int id) {
    StartConnected(1);
    Stop(1);
    // 1 MiB messages, more at each try, until a request behind them goes
    // unanswered; each try stays far below what the backlog takes.
    bool waiting = false;
    int probes = 0;
    for (int tries = 0; tries < 6 && !waiting; ++tries, ++probes) {
      J().Send("flood 1 DeviceAAAA:2 1048576 " + std::to_string(tries == 0 ? 16 : 4));
      ASSERT_EQ(Line(J(), "flooded 1 DeviceAAAA:2", 30s).rfind("flooded 1 DeviceAAAA:2 ", 0), 0u);
      J().Send("create " + Seq() + " 1 DeviceJJJJ svc");
      waiting = !J().Expect("response 1 seq=" + std::to_string(seq_), 1500ms);
    }
    ASSERT_TRUE(waiting) << "no send waited";
    ASSERT_TRUE(Ask(stop + " " + Seq() + " 1", id)) << "the stop was not answered";
    // Every send before the stop that found no room is called off.
    EXPECT_GE(CountLines(J(), "INFO: A send to DeviceAAAA:2 that waited for room was called off"), 1);
    EXPECT_EQ(CountLines(J(), "WARNING: Disconnecting from DeviceAAAA:2"), 0) << "the wait ended by the stall";
    // The request that waited behind the send was answered before the stop.
    EXPECT_EQ(CountLines(J(), "response 1 "), 1 + probes);
    Continue(1);
  }

  void PauseThenExpectEveryMessageInOrder(std::chrono::seconds pause) {
    PauseWhileFlooded(pause);
    if (HasFatalFailure()) return;
    EXPECT_FALSE(flood_done_before_resume_) << "the paused Java side did not hold the sender back";
    EXPECT_EQ(Line(Native(1), "flooded 2", 60s), "flooded 2 " + kJava + " " + std::to_string(kFlood));
    const auto [count, in_order] = AwaitReceived("DeviceAAAA:2", kFlood, 60s);
    EXPECT_EQ(count, kFlood);
    EXPECT_TRUE(in_order);
    EXPECT_EQ(CountLines(J(), "event 8200"), 0);
    EXPECT_EQ(CountLines(Native(1), "disconnected"), 0);
    EXPECT_EQ(CountLines(Native(1), "log "), 0);
  }

  // Far more than what the way holds (the sender's 8 MiB, both sockets'
  // buffers, the deliveries that wait for the Java side): 20,000 fit at
  // times, and then nothing waits.
  static constexpr int kFlood = 60000;
  // About a minute of echoes: the library once stopped echoing for good
  // within seconds.
  static constexpr auto kEchoTime = 50s;
  static constexpr int kEchoRound = 200000;
  long echoed_ = 0;
  bool flood_done_before_resume_ = false;

 private:
  std::unique_ptr<orlith_test::Netns> net_;
  std::unique_ptr<DeviceProcess> java_;
  std::vector<std::unique_ptr<DeviceProcess>> natives_;
  std::vector<bool> stopped_;
  int seq_ = 0;
};

// Under every time-out: the events wait for the Java side, the native
// peer's messages wait unread and its sender waits for room, and once the
// Java side reads again everything arrives, in order, with no connection lost.
TEST_F(JavaFlowTest, AJavaSideThatPausesUnderTheStallTimeGetsEveryMessageInOrder) {
  ORLITH_REQUIRE_NETNS();
  PauseThenExpectEveryMessageInOrder(5s);
}

// Past the 10 s a send once waited at most: the sender waits as long as the
// Java side's device lives, and the outcome is the same.
TEST_F(JavaFlowTest, AJavaSideThatPausesOverTheStallTimeIsWaitedForAndGetsEveryMessageInOrder) {
  ORLITH_REQUIRE_NETNS();
  PauseThenExpectEveryMessageInOrder(15s);
}

// A Java flood to a stopped peer holds the IPC dispatch thread in a send; events
// from another peer still reach the Java side meanwhile; the connection to
// the stopped peer fails, later sends to it are dropped at the call, and the
// dispatch thread serves requests and commands again.
TEST_F(JavaFlowTest, AJavaSendThatWaitsForAStoppedPeerHoldsOnlyTheRequests) {
  ORLITH_REQUIRE_NETNS();
  StartConnected(2);
  Stop(1);
  constexpr int kFrames = 1000;
  J().Send("flood 1 DeviceAAAA:2 65536 " + std::to_string(kFrames));
  const int held_at = AwaitFloodHeld("DeviceAAAA:2", kFrames);
  ASSERT_GT(held_at, 0) << "the Java flood was not held";

  for (int i = 0; i < 3; ++i) {
    const std::string payload = "b" + std::to_string(i);
    Native(2).Send("send 3 " + kJava + " " + payload);
    auto message = Fields(Line(J(), "event 8199 ", 10s));
    EXPECT_EQ(message["remote_endpoint_id"], "DeviceBBBB:3");
    EXPECT_EQ(message["payload"], payload);
  }
  EXPECT_EQ(FloodWritten("DeviceAAAA:2"), held_at) << "the IPC thread did not wait";
  EXPECT_EQ(CountLines(J(), "event 8200"), 0) << "the connection ended before the events were seen";

  EXPECT_EQ(Fields(Line(J(), "event 8200 ", 40s))["remote_endpoint_id"], "DeviceAAAA:2");
  EXPECT_EQ(Line(J(), "flooded 1", 30s), "flooded 1 DeviceAAAA:2 " + std::to_string(kFrames));
  // Failed once, by the liveness rules (the send waits as long as the peer lives).
  EXPECT_EQ(CountLines(J(), "INFO: Disconnecting from DeviceAAAA:2") +
                CountLines(J(), "WARNING: Disconnecting from DeviceAAAA:2"),
            1);
  EXPECT_EQ(CountLines(J(), "WARNING: Connection with DeviceAAAA:2 has ended") +
                CountLines(J(), "WARNING: Not connected to DeviceAAAA:2"),
            1);

  const std::optional<std::string> created = Ask("create " + Seq() + " 1 DeviceJJJJ svc", 1);
  ASSERT_TRUE(created) << "the IPC thread serves no requests";
  EXPECT_EQ(Fields(*created)["already_existed"], "1");
  J().Send("send-reliable 1 back DeviceBBBB:3");
  EXPECT_EQ(Line(Native(2), "message 3"), "message 3 " + kJava + " reliable back");
  EXPECT_EQ(CountLines(Native(2), "disconnected"), 0);

  Continue(1);
  EXPECT_EQ(Line(Native(1), "disconnected 2", 30s), "disconnected 2 " + kJava);
}

// The Java side closing its pipes ends the dispatch thread's wait in a send; the
// JVM stays healthy and exits cleanly.
TEST_F(JavaFlowTest, ClosingTheJavaPipesEndsAWaitingSend) {
  ORLITH_REQUIRE_NETNS();
  StartConnected(1);
  Stop(1);
  constexpr int kFrames = 1000;
  J().Send("flood 1 DeviceAAAA:2 65536 " + std::to_string(kFrames));
  ASSERT_GT(AwaitFloodHeld("DeviceAAAA:2", kFrames), 0) << "the Java flood was not held";
  J().Send("close-pipes");
  ASSERT_EQ(Line(J(), "pipes-closed"), "pipes-closed");
  EXPECT_EQ(Line(J(), "INFO: A send to DeviceAAAA:2", 10s),
            "INFO: A send to DeviceAAAA:2 that waited for room was called off; its message is dropped.");
  // The flood's write in progress completes, its next one fails.
  EXPECT_EQ(Line(J(), "flood-failed 1 DeviceAAAA:2 ", 30s).rfind("flood-failed 1 DeviceAAAA:2 ", 0), 0u);
  EXPECT_EQ(CountLines(J(), "WARNING: Disconnecting from DeviceAAAA:2"), 0) << "the wait ended by the stall";
  J().Send("send-reliable 1 late DeviceAAAA:2");
  EXPECT_EQ(Line(J(), "error writing the pipe"), "error writing the pipe: the pipes are closed");
  Continue(1);
  J().CloseStdin();
  EXPECT_EQ(J().Wait(30s), std::optional<int>(0));
}

// A Java side whose one thread reads the events and writes the echoes, and
// one whose reader hands them to a writer thread through a bounded queue,
// under an unpaced flood: every message echoed, in order, no connection
// lost, the JVM's memory bounded.
TEST_F(JavaFlowTest, AJavaSideThatEchoesOnItsReadingThreadKeepsUp) {
  ORLITH_REQUIRE_NETNS();
  EchoUnderFlood("inline");
}

TEST_F(JavaFlowTest, AJavaSideThatEchoesThroughABoundedQueueKeepsUp) {
  ORLITH_REQUIRE_NETNS();
  EchoUnderFlood("queued 20000");
}

TEST_F(JavaFlowTest, StopAllEndpointsBehindAWaitingSendReturnsAtOnce) {
  ORLITH_REQUIRE_NETNS();
  StopBehindAWaitingSend("stop", 13);
}

TEST_F(JavaFlowTest, DeleteBehindAWaitingSendReturnsAtOnce) {
  ORLITH_REQUIRE_NETNS();
  StopBehindAWaitingSend("delete", 2);
}

}  // namespace
