#include "messaging/multiplexing_udp_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "messaging/descriptor_listener.h"
#include "messaging/posix_async_socket_udp.h"
#include "tests/messaging/channel_test_util.h"

namespace vantor_test {
namespace {

using vantor::DescriptorListener;
using vantor::MultiplexingUdpSocket;
using vantor::NewBuffer;
using vantor::PosixAsyncSocketUdp;

// The shared socket on 127.0.0.1 and plain peer sockets on other loopback
// addresses, so that senders differ by address as well as by port.
class UdpChannelTest : public ::testing::Test {
 protected:
  struct Peer {
    int fd = -1;
    std::shared_ptr<sockaddr> address;
  };

  void SetUp() override {
    listener_ = std::make_shared<DescriptorListener>();
    ASSERT_TRUE(listener_->Start());
    shared_ = MultiplexingUdpSocket::Create(Ipv4("127.0.0.1", 0), listener_);
    ASSERT_TRUE(shared_);
    port_ = shared_->GetLocalPort();
    ASSERT_GT(port_, 0);
  }

  void TearDown() override {
    channels_.clear();
    shared_.reset();
    listener_->Stop();
    for (Peer& p : peers_) close(p.fd);
  }

  Peer& AddPeer(const std::string& ip) {
    Peer p;
    p.fd = UdpSocketOn(ip);
    EXPECT_GE(p.fd, 0);
    p.address = Ipv4(ip, LocalPort(p.fd));
    peers_.push_back(p);
    return peers_.back();
  }

  PosixAsyncSocketUdp& ChannelFor(const Peer& p) {
    channels_.push_back(std::make_unique<PosixAsyncSocketUdp>(shared_, p.address));
    return *channels_.back();
  }

  void Send(const Peer& from, const std::string& bytes) {
    auto to = Ipv4("127.0.0.1", port_);
    ASSERT_EQ(sendto(from.fd, bytes.data(), bytes.size(), 0, to.get(), sizeof(sockaddr_in)),
              static_cast<ssize_t>(bytes.size()));
  }

  std::shared_ptr<DescriptorListener> listener_;
  std::shared_ptr<MultiplexingUdpSocket> shared_;
  int port_ = 0;
  std::deque<Peer> peers_;
  std::vector<std::unique_ptr<PosixAsyncSocketUdp>> channels_;
};

TEST_F(UdpChannelTest, DatagramsGoToTheReadOfTheirSenderAndUnknownSendersAreDropped) {
  Peer& a = AddPeer("127.0.0.2");
  Peer& b = AddPeer("127.0.0.3");
  Peer& stranger = AddPeer("127.0.0.4");
  Completions from_a, from_b;
  ChannelFor(a).Read(NewBuffer(2048), from_a.OnRead());
  ChannelFor(b).Read(NewBuffer(2048), from_b.OnRead());

  Send(stranger, "nobody asked");
  Send(a, "for a");
  ASSERT_TRUE(WaitFor([&] { return from_a.ReadCount() == 1; }));
  // B's read stayed armed through A's datagram and the stranger's.
  Send(b, "for b");
  ASSERT_TRUE(WaitFor([&] { return from_b.ReadCount() == 1; }));
  // Neither read is armed now: a further datagram reaches nobody.
  Send(a, "unread");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));

  std::lock_guard<std::mutex> la(from_a.mutex);
  std::lock_guard<std::mutex> lb(from_b.mutex);
  ASSERT_EQ(from_a.reads.size(), 1u);
  ASSERT_EQ(from_b.reads.size(), 1u);
  EXPECT_TRUE(from_a.reads[0].ok);
  EXPECT_EQ(TextOf(from_a.reads[0].bytes), "for a");
  EXPECT_EQ(from_a.reads[0].count, 5u);
  EXPECT_EQ(TextOf(from_b.reads[0].bytes), "for b");
}

TEST_F(UdpChannelTest, LongDatagramArrivesCutTo2048Bytes) {
  Peer& a = AddPeer("127.0.0.2");
  Completions done;
  ChannelFor(a).Read(NewBuffer(2048), done.OnRead());
  std::string big(3000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  Send(a, big);
  ASSERT_TRUE(WaitFor([&] { return done.ReadCount() == 1; }));
  std::lock_guard<std::mutex> lock(done.mutex);
  EXPECT_EQ(done.reads[0].count, 2048u);
  EXPECT_EQ(TextOf(done.reads[0].bytes), big.substr(0, 2048));
}

TEST_F(UdpChannelTest, SecondChannelForAnAddressTakesOverAndSurvivesTheFirstsClose) {
  Peer& a = AddPeer("127.0.0.2");
  Completions first, second;
  PosixAsyncSocketUdp& old_channel = ChannelFor(a);
  PosixAsyncSocketUdp& new_channel = ChannelFor(a);
  old_channel.Read(NewBuffer(2048), first.OnRead());
  new_channel.Read(NewBuffer(2048), second.OnRead());
  old_channel.Close();
  Send(a, "hello");
  ASSERT_TRUE(WaitFor([&] { return second.ReadCount() == 1; }));
  EXPECT_EQ(first.ReadCount(), 0u);
  // A channel's Close forgets its own read and leaves the shared socket open.
  Completions third;
  new_channel.Read(NewBuffer(2048), third.OnRead());
  new_channel.Close();
  Peer& b = AddPeer("127.0.0.3");
  Completions from_b;
  ChannelFor(b).Read(NewBuffer(2048), from_b.OnRead());
  Send(a, "forgotten");
  Send(b, "still open");
  ASSERT_TRUE(WaitFor([&] { return from_b.ReadCount() == 1; }));
  EXPECT_EQ(third.ReadCount(), 0u);
}

// As for stream channels: after the peer's channel is closed on another
// thread, none of its read completions is running.
TEST_F(UdpChannelTest, CloseFromAnotherThreadWaitsForTheCompletionInProgress) {
  Peer& a = AddPeer("127.0.0.2");
  PosixAsyncSocketUdp& channel = ChannelFor(a);
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<bool> returned{false};
  channel.Read(NewBuffer(2048), [&](bool ok, unsigned, vantor::BufferPtr) {
    if (!ok) return;
    entered = true;
    WaitFor([&] { return release.load(); });
    returned = true;
  });
  Send(a, "x");
  ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
  std::atomic<bool> completion_done_at_close{false};
  std::thread closer([&] {
    channel.Close();
    completion_done_at_close = returned.load();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  release = true;
  closer.join();
  EXPECT_TRUE(completion_done_at_close.load());
}

TEST_F(UdpChannelTest, SendsWholeDatagramsAndRefusesWhatCannotGoOut) {
  Peer& a = AddPeer("127.0.0.2");
  PosixAsyncSocketUdp& channel = ChannelFor(a);
  Completions done;
  channel.Write(BufferOf(std::string(100, 'm')), 100, done.OnWrite());
  char got[4096];
  sockaddr_in from{};
  socklen_t len = sizeof(from);
  ASSERT_EQ(recvfrom(a.fd, got, sizeof(got), 0, reinterpret_cast<sockaddr*>(&from), &len), 100);
  EXPECT_EQ(ntohs(from.sin_port), port_);
  // The receiving side would cut a longer frame.
  channel.Write(BufferOf(std::string(2049, 'm')), 2049, done.OnWrite());
  shared_->Close();
  channel.Write(BufferOf("after close"), 11, done.OnWrite());
  std::lock_guard<std::mutex> lock(done.mutex);
  EXPECT_EQ(done.writes, (std::vector<bool>{true, false, false}));
}

TEST_F(UdpChannelTest, CloseFailsEveryArmedReadInAddressOrderOnce) {
  Peer& b = AddPeer("127.0.0.3");
  Peer& a = AddPeer("127.0.0.2");
  Completions done;
  ChannelFor(b).Read(NewBuffer(2048), done.OnRead("b"));
  ChannelFor(a).Read(NewBuffer(2048), done.OnRead("a"));
  shared_->Close();
  shared_->Close();
  std::lock_guard<std::mutex> lock(done.mutex);
  EXPECT_EQ(done.order, (std::vector<std::string>{"a", "b"}));
  for (const auto& r : done.reads) EXPECT_FALSE(r.ok);
}

TEST(UdpSocketCreateTest, BindFailureGivesNoSocket) {
  int holder = UdpSocketOn("127.0.0.1");
  ASSERT_GE(holder, 0);
  auto listener = std::make_shared<DescriptorListener>();
  EXPECT_EQ(MultiplexingUdpSocket::Create(Ipv4("127.0.0.1", LocalPort(holder)), listener), nullptr);
  close(holder);
}

}  // namespace
}  // namespace vantor_test

namespace vantor_test {
namespace {

// A burst from two senders, each of whose readers arms its next read inside
// the completion, as the packet reader does: every datagram reaches its own
// sender's reader once, in the order sent, however many the socket hands
// over at a time.
TEST_F(UdpChannelTest, BurstsFromSeveralSendersArriveWholeAndInOrder) {
  constexpr int kEach = 100;
  Peer& a = AddPeer("127.0.0.2");
  Peer& b = AddPeer("127.0.0.3");
  std::mutex mutex;
  std::map<std::string, std::vector<std::string>> got;
  std::function<void(PosixAsyncSocketUdp*, const std::string&)> arm = [&](PosixAsyncSocketUdp* channel,
                                                                          const std::string& who) {
    channel->Read(NewBuffer(2048), [&, channel, who](bool ok, unsigned count, vantor::BufferPtr buffer) {
      if (!ok) return;
      {
        std::lock_guard<std::mutex> lock(mutex);
        got[who].emplace_back(buffer->begin(), buffer->begin() + count);
      }
      arm(channel, who);
    });
  };
  arm(&ChannelFor(a), "a");
  arm(&ChannelFor(b), "b");
  for (int i = 0; i < kEach; ++i) {
    Send(a, "a" + std::to_string(i));
    Send(b, "b" + std::to_string(i));
  }
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return got["a"].size() == kEach && got["b"].size() == kEach;
  }));
  channels_.clear();  // no completion runs once the channels are closed
  for (const char* who : {"a", "b"}) {
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(got[who][i], who + std::to_string(i)) << who << " " << i;
  }
}

}  // namespace
}  // namespace vantor_test
