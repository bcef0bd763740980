// Two message services on two devices (network namespaces) connect, accept or
// reject, exchange messages, ping, notice a dead peer and disconnect.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "connections/jni/connection_msg.pb.h"
#include "messaging/kel_message.h"
#include "tests/harness/device_fixture.h"

namespace {

using namespace std::chrono_literals;
using orlith_test::DeviceProcess;

constexpr auto kReply = 10s;
constexpr int kPeerPort = 37484;

class PeerTest : public orlith_test::DeviceFixture {
 protected:
  // Starts device programs A (device 0) and B (device 1); devices still
  // running at the end stop their service on EOF and exit cleanly.
  bool StartDevices() {
    return DeviceFixture::StartDevices(
        2, [](int i) { return std::vector<std::string>{DEVICE_BIN, i == 0 ? "devA" : "devB"}; }, kReply);
  }

  DeviceProcess& A() { return Device(0); }
  DeviceProcess& B() { return Device(1); }

  // Sends a command and returns the reply line that starts with `reply`.
  static std::string Ask(DeviceProcess& device, const std::string& command, const std::string& reply) {
    device.Send(command);
    std::optional<std::string> line = device.Expect(reply, kReply);
    return line ? *line : "<no " + reply + ">";
  }
  static std::string Event(DeviceProcess& device, const std::string& prefix,
                           std::chrono::milliseconds timeout = kReply) {
    std::optional<std::string> line = device.Expect(prefix, timeout);
    return line ? *line : "<no " + prefix + ">";
  }

  // Connects `a_local` on A to `b_local` on B; B accepts with "welcome".
  void Connect(const std::string& a_local, const std::string& b_local, bool accept = true) {
    ASSERT_EQ(Ask(B(), "listen " + b_local, "listen-result"), "listen-result 1");
    ASSERT_EQ(Ask(A(), "addr " + b_local + " " + net_->Address(1), "addr-done"), "addr-done");
    ASSERT_EQ(Ask(A(), "connect " + a_local + " " + b_local + " alice hello", "connect-result"),
              "connect-result 1");
    ASSERT_EQ(Event(B(), "request"), "request " + b_local + " " + a_local + " alice hello");
    if (!accept) return;
    ASSERT_EQ(Ask(B(), "accept " + b_local + " " + a_local + " welcome", "accept-result"), "accept-result 1");
    ASSERT_EQ(Event(A(), "accepted"), "accepted " + a_local + " " + b_local + " welcome");
  }

  static std::string Connected(DeviceProcess& device, const std::string& local, const std::string& remote) {
    return Ask(device, "isconnected " + local + " " + remote, "isconnected");
  }

  // Reliable messages <prefix>-0.. from `from` arrive at `to` in order.
  static void ExpectInOrder(DeviceProcess& from, DeviceProcess& to, const std::string& from_id,
                            const std::string& to_id, const std::string& prefix, int n) {
    ASSERT_EQ(Ask(from, "sendn " + from_id + " " + to_id + " " + prefix + " " + std::to_string(n), "sendn-result"),
              "sendn-result " + std::to_string(n));
    const std::string event = "message " + to_id + " " + from_id + " reliable " + prefix + "-";
    for (int i = 0; i < n; ++i) ASSERT_EQ(Event(to, event), event + std::to_string(i));
  }

  // Threads and descriptors of the device, as "stats threads=N fds=M".
  static std::string Stats(DeviceProcess& device) { return Ask(device, "stats", "stats"); }

  // The stats once two readings 200 ms apart agree: a stream the peer has
  // just closed may still hold its descriptor for a moment.
  static std::string SettledStats(DeviceProcess& device) {
    std::string last = Stats(device);
    for (int i = 0; i < 25; ++i) {
      std::this_thread::sleep_for(200ms);
      std::string now = Stats(device);
      if (now == last) break;
      last = now;
    }
    return last;
  }

  // Waits up to `limit` for the device's threads and descriptors to be
  // `baseline` again; names the open descriptors when they are not.
  static void ExpectStatsReturnTo(DeviceProcess& device, const std::string& baseline,
                                  std::chrono::milliseconds limit = 10s) {
    std::string now = Stats(device);
    for (auto waited = 0ms; waited < limit && now != baseline; waited += 200ms) {
      std::this_thread::sleep_for(200ms);
      now = Stats(device);
    }
    EXPECT_EQ(now, baseline) << Ask(device, "fdlist", "fdlist");
  }
};

TEST_F(PeerTest, HandshakeThenMessagesBothWays) {
  ORLITH_REQUIRE_NETNS();
  ASSERT_TRUE(StartDevices());
  ASSERT_EQ(Ask(B(), "listen B:1", "listen-result"), "listen-result 1");
  ASSERT_EQ(Ask(A(), "addr B:1 " + net_->Address(1), "addr-done"), "addr-done");
  EXPECT_EQ(Ask(A(), "send A:1 B:1 none", "send-result"), "send-result 0");
  ASSERT_EQ(Ask(A(), "connect A:1 B:1 alice hello", "connect-result"), "connect-result 1");
  // The asking side counts as connected at once; a second request is refused.
  EXPECT_EQ(Connected(A(), "A:1", "B:1"), "isconnected 1");
  EXPECT_EQ(Ask(A(), "send A:1 B:1 early", "send-result"), "send-result 1");
  EXPECT_EQ(Ask(A(), "connect A:1 B:1 alice again", "connect-result"), "connect-result 0");
  ASSERT_EQ(Event(B(), "request"), "request B:1 A:1 alice hello");
  // The accepting side is connected only once it accepts.
  EXPECT_EQ(Connected(B(), "B:1", "A:1"), "isconnected 1");
  EXPECT_EQ(Ask(B(), "send B:1 A:1 none", "send-result"), "send-result 0");
  ASSERT_EQ(Ask(B(), "accept B:1 A:1 welcome", "accept-result"), "accept-result 1");
  ASSERT_EQ(Event(A(), "accepted"), "accepted A:1 B:1 welcome");

  ExpectInOrder(A(), B(), "A:1", "B:1", "a", 100);
  ExpectInOrder(B(), A(), "B:1", "A:1", "b", 100);
  // Accepting again repeats the acceptance; the connection carries on.
  ASSERT_EQ(Ask(B(), "accept B:1 A:1 again", "accept-result"), "accept-result 1");
  ASSERT_EQ(Event(A(), "accepted"), "accepted A:1 B:1 again");
  ExpectInOrder(B(), A(), "B:1", "A:1", "c", 10);

  // Unreliable both ways over UDP port 37484; unknown ids are skipped.
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_EQ(Ask(A(), "sendu A:1 B:1 ua" + n, "sendu-done"), "sendu-done");
    EXPECT_EQ(Event(B(), "message B:1 A:1 unreliable"), "message B:1 A:1 unreliable ua" + n);
    ASSERT_EQ(Ask(B(), "sendu B:1 nobody,A:1 ub" + n, "sendu-done"), "sendu-done");
    EXPECT_EQ(Event(A(), "message A:1 B:1 unreliable"), "message A:1 B:1 unreliable ub" + n);
  }
}

TEST_F(PeerTest, ListeningFailsWhileThePortIsTakenThenRecovers) {
  ORLITH_REQUIRE_NETNS();
  ASSERT_TRUE(StartDevices());
  ASSERT_EQ(Ask(B(), "holdport", "holdport-"), "holdport-done");
  EXPECT_EQ(Ask(B(), "listen B:1", "listen-result"), "listen-result 0");
  EXPECT_EQ(Ask(B(), "listen B:2", "listen-result"), "listen-result 0");
  ASSERT_EQ(Ask(B(), "freeport", "freeport-done"), "freeport-done");
  // A new listener thread and server; a second endpoint only adds its entry.
  EXPECT_EQ(Ask(B(), "listen B:2", "listen-result"), "listen-result 1");
  Connect("A:1", "B:1");
  ExpectInOrder(A(), B(), "A:1", "B:1", "up", 5);
}

TEST_F(PeerTest, RejectionEmptiesBothTables) {
  ORLITH_REQUIRE_NETNS();
  ASSERT_TRUE(StartDevices());
  Connect("A:1", "B:1", /*accept=*/false);
  std::string reject = Ask(B(), "reject B:1 A:1", "reject-result");
  ASSERT_EQ(reject.rfind("reject-result 1 ", 0), 0u) << reject;
  // The answer is lost with A's closed stream: B's wait ends by its time-out.
  EXPECT_GE(std::stol(reject.substr(16)), 900) << reject;
  EXPECT_EQ(Event(A(), "rejected"), "rejected A:1 B:1");
  EXPECT_EQ(Connected(A(), "A:1", "B:1"), "isconnected 0");
  EXPECT_EQ(Connected(B(), "B:1", "A:1"), "isconnected 0");
  EXPECT_EQ(Ask(B(), "reject B:1 A:1", "reject-result").substr(0, 15), "reject-result 0");
}

TEST_F(PeerTest, DisconnectWithNoticeWhileThePeerIsSending) {
  ORLITH_REQUIRE_NETNS();
  ASSERT_TRUE(StartDevices());
  Connect("A:1", "B:1");
  // B hangs up while A floods it: B's worker stops the stream that its
  // listener thread is busy delivering from.
  A().Send("sendn A:1 B:1 flood 2000");
  ASSERT_TRUE(B().Expect("message B:1 A:1 reliable flood-", kReply));
  EXPECT_EQ(Ask(B(), "disconnect B:1 A:1 1", "disconnect-result"), "disconnect-result 1");
  EXPECT_EQ(Event(A(), "disconnected"), "disconnected A:1 B:1");
  EXPECT_TRUE(A().Expect("sendn-result", kReply));
  EXPECT_EQ(Connected(A(), "A:1", "B:1"), "isconnected 0");
  EXPECT_EQ(Connected(B(), "B:1", "A:1"), "isconnected 0");
  EXPECT_EQ(Ask(B(), "disconnect B:1 A:1 1", "disconnect-result"), "disconnect-result 0");

  // A fresh connection, then the requesting side hangs up.
  Connect("A:1", "B:1");
  EXPECT_EQ(Ask(A(), "disconnect A:1 B:1 1", "disconnect-result"), "disconnect-result 1");
  EXPECT_EQ(Event(B(), "disconnected"), "disconnected B:1 A:1");
  EXPECT_EQ(Connected(B(), "B:1", "A:1"), "isconnected 0");
}

TEST_F(PeerTest, DisconnectFromAPeerThatStoppedReadingStillReturns) {
  ORLITH_REQUIRE_NETNS();
  ASSERT_TRUE(StartDevices());
  Connect("A:1", "B:1");
  // A stops reading; B queues far more than the stream's buffers hold (but
  // less than a connection may hold unsent), so its notice can never be written.
  ASSERT_TRUE(A().Kill(SIGSTOP));
  EXPECT_EQ(Ask(B(), "flood B:1 A:1 big 65536 110", "flood-result").rfind("flood-result 110 ", 0), 0u);
  EXPECT_EQ(Ask(B(), "disconnect B:1 A:1 1", "disconnect-result"), "disconnect-result 1");
  EXPECT_EQ(Connected(B(), "B:1", "A:1"), "isconnected 0");
  ASSERT_TRUE(A().Kill(SIGCONT));
}

TEST_F(PeerTest, DisconnectAllNotifiesAcceptedAndPendingPeers) {
  ORLITH_REQUIRE_NETNS();
  ASSERT_TRUE(StartDevices());
  Connect("A:1", "B:1");
  Connect("A:2", "B:1", /*accept=*/false);
  EXPECT_EQ(Ask(B(), "disconnectall B:1", "disconnectall-result"), "disconnectall-result 1");
  std::vector<std::string> events = {Event(A(), "disconnected"), Event(A(), "disconnected")};
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"disconnected A:1 B:1", "disconnected A:2 B:1"}));
  EXPECT_EQ(Connected(B(), "B:1", "A:1"), "isconnected 0");
  EXPECT_EQ(Connected(B(), "B:1", "A:2"), "isconnected 0");
  EXPECT_EQ(Connected(A(), "A:2", "B:1"), "isconnected 0");
  EXPECT_EQ(Ask(B(), "disconnectall B:1", "disconnectall-result"), "disconnectall-result 0");
}

TEST_F(PeerTest, StopClosesWithoutNoticeAndServesAgainAfterwards) {
  ORLITH_REQUIRE_NETNS();
  ASSERT_TRUE(StartDevices());
  Connect("A:1", "B:1");
  EXPECT_EQ(Ask(B(), "stop", "stop-done"), "stop-done");
  EXPECT_EQ(Connected(B(), "B:1", "A:1"), "isconnected 0");
  // No notice, but the stream's end tells A at once; it drops the connection.
  EXPECT_EQ(Event(A(), "disconnected", 2s), "disconnected A:1 B:1");
  EXPECT_EQ(Connected(A(), "A:1", "B:1"), "isconnected 0");
  // B listens again on request.
  Connect("A:1", "B:1");
  ExpectInOrder(A(), B(), "A:1", "B:1", "again", 5);
}

TEST_F(PeerTest, ASilentPeerIsNoticedByItsPingsAndAKilledOneAtOnce) {
  ORLITH_REQUIRE_NETNS();
  ASSERT_TRUE(StartDevices());
  Connect("A:1", "B:1");
  // A pings from the acceptance on, every 10 s; B goes silent between two
  // pings, its stream still open.
  std::this_thread::sleep_for(5s);
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(B().Kill(SIGSTOP));
  ASSERT_EQ(Event(A(), "disconnected", 30s), "disconnected A:1 B:1");
  const auto after = std::chrono::steady_clock::now() - stopped;
  EXPECT_GE(after, 10s);
  EXPECT_LE(after, 20s);
  EXPECT_FALSE(A().Expect("disconnected", 2s)) << "reported twice";
  EXPECT_EQ(Connected(A(), "A:1", "B:1"), "isconnected 0");
  ASSERT_TRUE(B().Kill(SIGCONT));

  // A peer whose process dies: its kernel ends the stream, which is the end.
  // Listening before B connects: a connect that comes first is refused.
  ASSERT_EQ(Ask(A(), "listen A:1", "listen-result"), "listen-result 1");
  ASSERT_EQ(Ask(B(), "addr A:1 " + net_->Address(0), "addr-done"), "addr-done");
  ASSERT_EQ(Ask(B(), "connect B:2 A:1 bob hi", "connect-result"), "connect-result 1");
  ASSERT_EQ(Event(A(), "request"), "request A:1 B:2 bob hi");
  ASSERT_EQ(Ask(A(), "accept A:1 B:2 ok", "accept-result"), "accept-result 1");
  ASSERT_EQ(Event(B(), "accepted"), "accepted B:2 A:1 ok");
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(B().Kill(SIGKILL));
  ASSERT_EQ(Event(A(), "disconnected", 5s), "disconnected A:1 B:2");
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 5s);
  EXPECT_FALSE(A().Expect("disconnected", 2s)) << "reported twice";
}

// --- Pings -----------------------------------------------------------------

TEST_F(PeerTest, AcceptingTwiceKeepsALivePeerAndAStoppedOneIsStillReported) {
  ORLITH_REQUIRE_NETNS();
  ASSERT_TRUE(StartDevices());
  // A answers every ping, each in about 150 ms.
  ASSERT_EQ(Ask(A(), "pingdelay 150", "pingdelay-done"), "pingdelay-done");
  struct Case {
    std::string a_local;
    std::chrono::milliseconds between_accepts;
  };
  const std::vector<Case> cases = {{"A:1", 0ms}, {"A:2", 100ms}};
  for (const Case& c : cases) {
    Connect(c.a_local, "B:1", /*accept=*/false);
    ASSERT_EQ(Ask(B(), "accept B:1 " + c.a_local + " first", "accept-result"), "accept-result 1");
    std::this_thread::sleep_for(c.between_accepts);
    ASSERT_EQ(Ask(B(), "accept B:1 " + c.a_local + " second", "accept-result"), "accept-result 1");
  }
  // Past two ping periods: neither side drops a connection.
  EXPECT_FALSE(B().Expect("disconnected", 25s)) << "a live peer was dropped";
  EXPECT_FALSE(A().Expect("disconnected", 100ms)) << "a live peer was dropped";
  for (const Case& c : cases) EXPECT_EQ(Connected(B(), "B:1", c.a_local), "isconnected 1");

  // A stops for good: B reports both connections, 10 to 20 s after A's last answer.
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(A().Kill(SIGSTOP));
  std::vector<std::string> events = {Event(B(), "disconnected", 30s), Event(B(), "disconnected", 30s)};
  const auto after = std::chrono::steady_clock::now() - stopped;
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"disconnected B:1 A:1", "disconnected B:1 A:2"}));
  EXPECT_GE(after, 9s);
  EXPECT_LE(after, 21s);
  ASSERT_TRUE(A().Kill(SIGCONT));
}

// --- Flow control ----------------------------------------------------------

constexpr size_t kUnsentBound = 8 * 1024 * 1024;  // MessageService's kMaxUnsentBytes

// "flood-result <accepted> <most unsent>".
std::pair<int, size_t> FloodResult(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  int accepted = -1;
  size_t most = 0;
  in >> word >> accepted >> most;
  return {accepted, most};
}

int Threads(const std::string& stats) {
  const size_t at = stats.find("threads=");
  return at == std::string::npos ? -1 : std::stoi(stats.substr(at + 8));
}

int Fds(const std::string& stats) {
  const size_t at = stats.find("fds=");
  return at == std::string::npos ? -1 : std::stoi(stats.substr(at + 4));
}

TEST_F(PeerTest, FloodToAStoppedPeerStaysUnderTheBoundAndFailsTheConnection) {
  ORLITH_REQUIRE_NETNS();
  ASSERT_TRUE(StartDevices());
  Connect("A:1", "B:1");
  // The connection's stream is one descriptor of B's.
  const int fds_without_stream = Fds(SettledStats(B())) - 1;
  ASSERT_TRUE(A().Kill(SIGSTOP));
  // 64 MiB offered: the sends are refused once 8 MiB wait, without a wait of the caller.
  auto [accepted, most] = FloodResult(Ask(B(), "flood B:1 A:1 f 65536 1024", "flood-result"));
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, 1024);
  EXPECT_LE(most, kUnsentBound);
  // The application learns as for a dead peer, well before the pings would tell.
  EXPECT_EQ(Event(B(), "disconnected", 5s), "disconnected B:1 A:1");
  EXPECT_EQ(Ask(B(), "send B:1 A:1 more", "send-result"), "send-result 0");
  EXPECT_EQ(Connected(B(), "B:1", "A:1"), "isconnected 0");
  // The failed stream does not wait for the stopped peer: it is reset within
  // a second, holding nothing for it.
  int fds = Fds(Stats(B()));
  for (int n = 0; n < 15 && fds != fds_without_stream; ++n) {
    std::this_thread::sleep_for(200ms);
    fds = Fds(Stats(B()));
  }
  EXPECT_EQ(fds, fds_without_stream) << Ask(B(), "fdlist", "fdlist");
  ASSERT_TRUE(A().Kill(SIGCONT));
}

TEST_F(PeerTest, FloodToAHealthyPeerDeliversEveryAcceptedMessageInOrder) {
  ORLITH_REQUIRE_NETNS();
  ASSERT_TRUE(StartDevices());
  Connect("A:1", "B:1");
  // 40 MiB as fast as the sends are taken: more than a connection holds
  // unsent if the peer falls behind.
  const int offered = 40000;
  auto [accepted, most] = FloodResult(Ask(A(), "flood A:1 B:1 f 1024 " + std::to_string(offered), "flood-result"));
  ASSERT_GT(accepted, 0);
  EXPECT_LE(most, kUnsentBound);
  const std::string event = "message B:1 A:1 reliable f-";
  if (accepted == offered) {
    for (int i = 0; i < accepted; ++i) ASSERT_EQ(Event(B(), event, 30s), event + std::to_string(i));
    ExpectInOrder(A(), B(), "A:1", "B:1", "after", 5);
    return;
  }
  // Refused at the bound: the connection failed on both sides. B got the
  // messages that reached it before the stream was reset, in order and
  // without a gap, and then the end.
  EXPECT_EQ(Event(A(), "disconnected"), "disconnected A:1 B:1");
  ASSERT_EQ(Event(B(), "disconnected", 30s), "disconnected B:1 A:1");
  int next = 0;
  for (const std::string& line : B().Lines()) {
    if (line.rfind(event, 0) != 0) continue;
    ASSERT_EQ(line, event + std::to_string(next));
    ++next;
  }
  EXPECT_LE(next, accepted);
}

TEST_F(PeerTest, SlowApplicationStopsReadingAndResumesAndIsNotTakenForDead) {
  ORLITH_REQUIRE_NETNS();
  ASSERT_TRUE(StartDevices());
  Connect("A:1", "B:1");
  ASSERT_EQ(Ask(B(), "slow 10", "slow-done"), "slow-done");
  // About 25 s for B's application: A's pings wait behind the messages that
  // B has not read, over two ping periods, yet both stay connected.
  const int n = 2500;
  EXPECT_EQ(FloodResult(Ask(A(), "flood A:1 B:1 s 100 " + std::to_string(n), "flood-result")).first, n);
  const std::string event = "message B:1 A:1 reliable s-";
  for (int i = 0; i < n; ++i) ASSERT_EQ(Event(B(), event, 30s), event + std::to_string(i));
  // At most the bound waited (and one being read), so B stopped reading; all
  // arrived, so it read on each time.
  const std::string waiting = Ask(B(), "waiting B:1 A:1", "waiting");
  const int most = std::stoi(waiting.substr(8));
  EXPECT_GE(most, 200) << waiting;
  EXPECT_LE(most, 257) << waiting;
  EXPECT_EQ(Connected(A(), "A:1", "B:1"), "isconnected 1");
  EXPECT_FALSE(A().Expect("disconnected", 100ms)) << "a busy peer was taken for dead";
  EXPECT_FALSE(B().Expect("disconnected", 100ms)) << "a busy peer was taken for dead";
}

// --- Bad input from the network -------------------------------------------

std::string Frame(const vantor::CommandHeader& header, const std::string& payload) {
  vantor::BufferPtr frame = vantor::SerializeKelMessage(header, payload);
  return std::string(frame->begin(), frame->end());
}

std::string LengthField(uint32_t n) {
  return std::string{char(n & 0xff), char((n >> 8) & 0xff), char((n >> 16) & 0xff), char(n >> 24)};
}

// One raw TCP connection to ip:port that writes `bytes`, waits, and closes.
void RawClient(const std::string& ip, const std::string& bytes) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPeerPort);
  inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << strerror(errno);
  EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  std::this_thread::sleep_for(100ms);
  close(fd);
}

TEST_F(PeerTest, BadInputLeavesNothingBehindAndPeersCarryOn) {
  ORLITH_REQUIRE_NETNS();
  ASSERT_TRUE(StartDevices());
  Connect("A:1", "B:1");
  const std::string baseline = SettledStats(B());

  tovo::proto::LocalConnectionRequest unknown_target;
  unknown_target.set_requester_endpoint_id("X:1");
  unknown_target.set_target_endpoint_id("nobody:1");
  std::string request_bytes;
  unknown_target.AppendPartialToString(&request_bytes);
  const std::vector<std::string> inputs = {
      "GARBAGE, NOT A FRAME\n",                      // reads as a huge length
      LengthField(0xFFFFFFF0u) + "xyz",              // oversized length
      Frame(vantor::MakeRequestHeader(99, 1), "") +  // unknown request id
          Frame(vantor::MakeAutoHeader(8195, 0), "") + LengthField(0) +
          Frame(vantor::MakeRequestHeader(5, 2), ""),  // then a ping, answered
      LengthField(100) + "truncated",                  // ends inside the body
      Frame(vantor::MakeRequestHeader(1, 1), request_bytes),  // refused request
      "",                                                     // connects, sends nothing
  };
  std::thread traffic([&] { ExpectInOrder(A(), B(), "A:1", "B:1", "during", 50); });
  net_->RunIn(0, [&] {
    for (const std::string& input : inputs) RawClient(net_->Address(1), input);
  });
  traffic.join();

  // Every bad stream's sender, thread and descriptor are gone again.
  ExpectStatsReturnTo(B(), baseline);
  EXPECT_EQ(Connected(B(), "B:1", "A:1"), "isconnected 1");
  ExpectInOrder(A(), B(), "A:1", "B:1", "after", 10);
  ExpectInOrder(B(), A(), "B:1", "A:1", "back", 10);
}

// --- Streams that never ask ----------------------------------------------

// `n` TCP connections from device 0's namespace to ip:37484 that send nothing.
std::vector<int> IdleStreams(orlith_test::Netns& net, const std::string& ip, int n) {
  std::vector<int> fds;
  net.RunIn(0, [&] {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPeerPort);
    inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    for (int i = 0; i < n; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) break;
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        break;
      }
      fds.push_back(fd);
    }
  });
  return fds;
}

TEST_F(PeerTest, IdleStreamsDoNotLockOutARealPeer) {
  ORLITH_REQUIRE_NETNS();
  ASSERT_TRUE(StartDevices());
  ASSERT_EQ(Ask(B(), "fdlimit 256", "fdlimit-"), "fdlimit-done");
  // A first connection starts what every later one shares (the ping queue).
  Connect("A:1", "B:1");
  ASSERT_EQ(Ask(A(), "disconnect A:1 B:1 1", "disconnect-result"), "disconnect-result 1");
  ASSERT_EQ(Event(B(), "disconnected"), "disconnected B:1 A:1");
  const std::string baseline = SettledStats(B());

  std::vector<int> idle = IdleStreams(*net_, net_->Address(1), 400);
  ASSERT_EQ(idle.size(), 400u);
  // More idle streams than descriptors: a real peer still gets through.
  ASSERT_EQ(Ask(A(), "connect A:2 B:1 alice hello", "connect-result"), "connect-result 1");
  ASSERT_EQ(Event(B(), "request"), "request B:1 A:2 alice hello");
  ASSERT_EQ(Ask(B(), "accept B:1 A:2 welcome", "accept-result"), "accept-result 1");
  ASSERT_EQ(Event(A(), "accepted"), "accepted A:2 B:1 welcome");
  ExpectInOrder(A(), B(), "A:2", "B:1", "through", 5);
  // A stream that only waits costs no thread (the connection's requester has one).
  EXPECT_LE(Threads(Stats(B())), Threads(baseline) + 1) << Stats(B());

  // The idle ones go after the handshake time-out; the connection stays.
  std::this_thread::sleep_for(11s);
  EXPECT_EQ(Connected(B(), "B:1", "A:2"), "isconnected 1");
  ExpectInOrder(B(), A(), "B:1", "A:2", "still", 5);
  ASSERT_EQ(Ask(A(), "disconnect A:2 B:1 1", "disconnect-result"), "disconnect-result 1");
  ASSERT_EQ(Event(B(), "disconnected"), "disconnected B:1 A:2");
  ExpectStatsReturnTo(B(), baseline);
  for (int fd : idle) close(fd);
}

}  // namespace
