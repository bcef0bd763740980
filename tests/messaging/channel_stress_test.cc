// Several threads create, write to, close and drop stream and UDP channels on
// one listener while frames flow; run under ThreadSanitizer as well.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "messaging/descriptor_listener.h"
#include "messaging/multiplexing_udp_socket.h"
#include "messaging/posix_async_socket_tcp.h"
#include "messaging/posix_async_socket_udp.h"
#include "messaging/posix_stream_pipe.h"
#include "tests/messaging/channel_test_util.h"

namespace vantor_test {
namespace {

using vantor::AsyncPacketSocket;
using vantor::AsyncStreamSocket;
using vantor::BufferPtr;
using vantor::DescriptorListener;
using vantor::MultiplexingUdpSocket;
using vantor::NewBuffer;
using vantor::PosixAsyncSocketTcp;
using vantor::PosixAsyncSocketUdp;
using vantor::PosixStreamPipe;

// A frame names its writer with one character, which the receiver decodes as `frame[0] - '0'`, so
// this cannot go above 10. It also sizes the sequence arrays at both ends of a link.
constexpr int kWriters = 3;
constexpr auto kRunFor = std::chrono::milliseconds(1500);

// Writer threads and completions on the listener thread add to these at the same time, hence the
// atomics. Completions refer to the test's one instance, so it has to outlive the last callback.
struct Totals {
  std::atomic<long> writes_issued{0};
  std::atomic<long> writes_completed{0};
  std::atomic<long> frames{0};
  std::atomic<long> bad_frames{0};
};

// Frames "<writer>:<sequence>|" padded to a size of its own, each behind a
// 4-byte length, read back by a chain of reads on the listener thread.
struct Receiver : std::enable_shared_from_this<Receiver> {
  // Weak because a pending read's completion holds the receiver: a strong pointer here would close
  // a ring of ownership and could keep a dropped channel alive.
  std::weak_ptr<AsyncStreamSocket> channel;
  Totals* totals = nullptr;
  int next[kWriters] = {0};
  bool in_body = false;

  // Has one read outstanding at a time: its completion calls OnRead, which asks for the next. That
  // is why `in_body` and `next` need no lock. The chain ends when the channel is gone or a read
  // fails.
  void ReadNext(unsigned len) {
    auto socket = channel.lock();
    if (!socket) return;
    auto self = shared_from_this();
    socket->Read(NewBuffer(len), len, [self](bool ok, unsigned count, BufferPtr buffer) {
      if (ok) self->OnRead(count, std::move(buffer));
    });
  }

  // Length and body reads alternate. For a body "1:7|ppp" the writer is 1 and atoi reads "7|ppp"
  // as 7, stopping at the bar; that must equal next[1]. A lost, repeated or reordered frame breaks
  // the match and counts as bad.
  void OnRead(unsigned count, BufferPtr buffer) {
    if (!in_body) {
      uint32_t len;
      std::memcpy(&len, buffer->data(), 4);
      in_body = true;
      ReadNext(len);
      return;
    }
    in_body = false;
    std::string frame(buffer->begin(), buffer->begin() + count);
    int writer = frame[0] - '0';
    int sequence = std::atoi(frame.c_str() + 2);
    if (writer < 0 || writer >= kWriters || sequence != next[writer]) {
      ++totals->bad_frames;
    } else {
      ++next[writer];
      ++totals->frames;
    }
    ReadNext(4);
  }
};

struct Link {
  std::shared_ptr<AsyncStreamSocket> sender;
  std::shared_ptr<AsyncStreamSocket> receiver;
  int sequence[kWriters] = {0};
};

std::shared_ptr<Link> MakeLink(bool tcp, const std::shared_ptr<DescriptorListener>& listener, Totals* totals) {
  auto link = std::make_shared<Link>();
  if (tcp) {
    auto [client, accepted] = TcpPair();
    if (client < 0) return nullptr;
    // TcpPair's descriptors are already connected; the addresses passed here, with ports 1 and 2,
    // are not taken from that connection.
    link->sender = std::make_shared<PosixAsyncSocketTcp>(client, listener, Ipv4("127.0.0.1", 1));
    link->receiver = std::make_shared<PosixAsyncSocketTcp>(accepted, listener, Ipv4("127.0.0.1", 2));
  } else {
    int peer_read = -1, peer_write = -1;
    auto pipe_channel = PosixStreamPipe::Create(&peer_read, &peer_write, listener);
    if (!pipe_channel) return nullptr;
    // The far ends become a channel of their own: it writes what the first reads.
    link->sender = std::make_shared<PosixStreamPipe>(peer_read, peer_write, listener);
    link->receiver = std::move(pipe_channel);
  }
  auto receiver = std::make_shared<Receiver>();
  // Must be set before the first ReadNext, which returns without reading when it cannot lock the
  // channel. Once this function returns, the pending read is what keeps the receiver alive.
  receiver->channel = link->receiver;
  receiver->totals = totals;
  receiver->ReadNext(4);
  return link;
}

TEST(ChannelStressTest, StreamChannelsSurviveConcurrentWritesClosesAndDrops) {
  auto listener = std::make_shared<DescriptorListener>();
  ASSERT_TRUE(listener->Start());
  Totals totals;
  std::mutex links_mutex;
  std::vector<std::shared_ptr<Link>> links;
  // Even slots start as TCP and odd ones as pipes, so two of each.
  for (int i = 0; i < 4; ++i) links.push_back(MakeLink(i % 2 == 0, listener, &totals));
  std::atomic<bool> stop{false};

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 random(w);
      while (!stop) {
        std::shared_ptr<Link> link;
        {
          std::lock_guard<std::mutex> lock(links_mutex);
          if (links.empty()) continue;
          // Copying the pointer under the lock keeps the link alive through the write below, even
          // if the churn thread replaces the slot meanwhile.
          link = links[random() % links.size()];
        }
        if (!link) continue;
        // Serialised per writer and link by the links mutex's hand-out order
        // only; the sequence is this writer's own counter for the link.
        std::string body = std::to_string(w) + ":" + std::to_string(link->sequence[w]++) + "|";
        // Adds 0 to 2999 bytes of filler: "2:15|" alone is 5 bytes, so that body ends up between 5
        // and 3004.
        body.resize(body.size() + random() % 3000, 'p');
        auto frame = NewBuffer(4 + body.size());
        uint32_t len = static_cast<uint32_t>(body.size());
        std::memcpy(frame->data(), &len, 4);
        std::memcpy(frame->data() + 4, body.data(), body.size());
        ++totals.writes_issued;
        // Taken before the call because argument evaluation order is unspecified: reading the size
        // beside the move could look at an already emptied pointer.
        unsigned size = static_cast<unsigned>(frame->size());
        // The result is ignored on purpose of the count: a write that fails on a closed channel
        // still has to complete, or the totals at the end differ.
        link->sender->Write(std::move(frame), size, [&totals](bool, BufferPtr) { ++totals.writes_completed; });
      }
    });
  }
  // The churn thread closes either end of a link at random, drops links and
  // makes new ones, all while the writers and the listener thread use them.
  threads.emplace_back([&] {
    std::mt19937 random(99);
    int made = 0;
    while (!stop) {
      std::shared_ptr<Link> victim;
      {
        std::lock_guard<std::mutex> lock(links_mutex);
        // Slots are replaced and not erased during the run, so the size stays 4 and the modulus is
        // not zero. A slot can hold null if MakeLink failed, which both loops check for.
        size_t i = random() % links.size();
        victim = links[i];
        links[i] = MakeLink(made++ % 2 == 0, listener, &totals);
      }
      // The link has left the vector, but a writer that fetched it earlier may still be using it.
      // The wait of 0 to 14 ms varies how far the traffic has got when one end closes.
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 15));
      if (victim) (random() % 2 ? victim->sender : victim->receiver)->Close();
    }
  });
  std::this_thread::sleep_for(kRunFor);
  stop = true;
  // Joining first means no new writes or links; dropping the links while the listener still runs,
  // then stopping it, comes before the totals are compared.
  for (auto& t : threads) t.join();
  links.clear();
  listener->Stop();

  EXPECT_GT(totals.frames.load(), 0);
  EXPECT_EQ(totals.bad_frames.load(), 0);
  EXPECT_EQ(totals.writes_completed.load(), totals.writes_issued.load());
}

// Per-peer channels on one shared UDP socket come and go while peers send.
TEST(ChannelStressTest, UdpChannelsComeAndGoWhileDatagramsFlow) {
  auto listener = std::make_shared<DescriptorListener>();
  ASSERT_TRUE(listener->Start());
  // Port 0 lets the system choose, so the real port is read back below for the peers to send to.
  auto shared = MultiplexingUdpSocket::Create(Ipv4("127.0.0.1", 0), listener);
  ASSERT_TRUE(shared);
  const int port = shared->GetLocalPort();
  constexpr int kPeers = 4;
  std::vector<int> peer_fds;
  for (int i = 0; i < kPeers; ++i) peer_fds.push_back(UdpSocketOn("127.0.0.1"));
  std::atomic<long> delivered{0};
  std::atomic<bool> stop{false};

  struct Rearm : std::enable_shared_from_this<Rearm> {
    // Weak for the same reason as in Receiver: the pending read owns this object, and dropping the
    // channel has to be able to end it.
    std::weak_ptr<AsyncPacketSocket> channel;
    std::atomic<long>* delivered;
    void Arm() {
      auto socket = channel.lock();
      if (!socket) return;
      auto self = shared_from_this();
      socket->Read(NewBuffer(2048), [self](bool ok, unsigned, BufferPtr) {
        if (!ok) return;
        ++*self->delivered;
        self->Arm();
      });
    }
  };
  std::mutex channels_mutex;
  std::vector<std::shared_ptr<AsyncPacketSocket>> channels(kPeers);
  auto open_channel = [&](int i) {
    // The channel's remote address is the peer socket's own local port, the source address of that
    // peer's datagrams.
    auto channel = std::make_shared<PosixAsyncSocketUdp>(shared, Ipv4("127.0.0.1", LocalPort(peer_fds[i])));
    auto rearm = std::make_shared<Rearm>();
    rearm->channel = channel;
    rearm->delivered = &delivered;
    rearm->Arm();
    return channel;
  };
  for (int i = 0; i < kPeers; ++i) channels[i] = open_channel(i);

  std::vector<std::thread> threads;
  for (int i = 0; i < kPeers; ++i) {
    threads.emplace_back([&, i] {
      auto to = Ipv4("127.0.0.1", port);
      while (!stop) {
        sendto(peer_fds[i], "datagram", 8, 0, to.get(), sizeof(sockaddr_in));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  threads.emplace_back([&] {
    std::mt19937 random(7);
    while (!stop) {
      int i = random() % kPeers;
      std::shared_ptr<AsyncPacketSocket> old;
      {
        std::lock_guard<std::mutex> lock(channels_mutex);
        old = std::move(channels[i]);
        // The replacement opens while `old` still exists, so for a moment two channels on the
        // shared socket have the same peer address.
        channels[i] = open_channel(i);
      }
      // Writes through the channel that was just replaced and drops it at once, so the write may
      // still be pending when the last outside reference goes.
      old->Write(BufferOf("reply"), 5, [](bool, BufferPtr) {});
      old.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 5));
    }
  });
  std::this_thread::sleep_for(kRunFor);
  stop = true;
  for (auto& t : threads) t.join();
  // The senders are joined by now. The shared socket closes while its channels and the listener
  // still exist, and the peer descriptors go last.
  shared->Close();
  channels.clear();
  shared.reset();
  listener->Stop();
  for (int fd : peer_fds) close(fd);
  // No exact count is possible: UDP may drop datagrams, and sendto's result is not checked.
  EXPECT_GT(delivered.load(), 0);
}

}  // namespace
}  // namespace vantor_test
