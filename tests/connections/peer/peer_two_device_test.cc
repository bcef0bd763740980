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
  // A stops reading; B queues far more than the stream's buffers hold, so its
  // notice can never be written.
  ASSERT_TRUE(A().Kill(SIGSTOP));
  EXPECT_EQ(Ask(B(), "sendbig B:1 A:1 65536 400", "sendbig-result"), "sendbig-result 400");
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
  EXPECT_FALSE(A().Expect("disconnected", 1500ms)) << "Stop sent a notice";
  // A forgets the dead connection itself; B listens again on request.
  EXPECT_EQ(Ask(A(), "disconnect A:1 B:1 0", "disconnect-result"), "disconnect-result 1");
  Connect("A:1", "B:1");
  ExpectInOrder(A(), B(), "A:1", "B:1", "again", 5);
}

TEST_F(PeerTest, DeadPeerIsNoticedByItsPings) {
  ORLITH_REQUIRE_NETNS();
  ASSERT_TRUE(StartDevices());
  Connect("A:1", "B:1");
  // A pings from the acceptance on, every 10 s; kill B between two pings.
  std::this_thread::sleep_for(5s);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(B().Kill(SIGKILL));
  ASSERT_EQ(Event(A(), "disconnected", 30s), "disconnected A:1 B:1");
  const auto after = std::chrono::steady_clock::now() - killed;
  EXPECT_GE(after, 10s);
  EXPECT_LE(after, 20s);
  EXPECT_FALSE(A().Expect("disconnected", 2s)) << "reported twice";
  EXPECT_EQ(Connected(A(), "A:1", "B:1"), "isconnected 0");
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
  const std::string baseline = Stats(B());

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
  std::string now = Stats(B());
  for (int i = 0; i < 50 && now != baseline; ++i) {
    std::this_thread::sleep_for(100ms);
    now = Stats(B());
  }
  EXPECT_EQ(now, baseline);
  EXPECT_EQ(Connected(B(), "B:1", "A:1"), "isconnected 1");
  ExpectInOrder(A(), B(), "A:1", "B:1", "after", 10);
  ExpectInOrder(B(), A(), "B:1", "A:1", "back", 10);
}

}  // namespace
