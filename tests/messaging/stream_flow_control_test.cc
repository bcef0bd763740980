// Flow-control hooks of the stream channels: urgent writes overtake queued
// ones without splitting a frame, the queued byte count, and the read pause
// that makes the peer's sends back up.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "messaging/descriptor_listener.h"
#include "messaging/stream_based_fd.h"
#include "tests/messaging/channel_test_util.h"
#include "tests/messaging/stream_channel_fixture.h"

namespace vantor_test {
namespace {

using vantor::BufferPtr;
using vantor::DescriptorListener;
using vantor::NewBuffer;
using vantor::StreamBasedFd;

class TestStream : public StreamBasedFd {
 public:
  TestStream(int fd, vantor::IoFunction read, vantor::IoFunction write, std::shared_ptr<DescriptorListener> listener)
      : StreamBasedFd(fd, fd, std::move(read), std::move(write), std::move(listener)) {}
  std::shared_ptr<sockaddr> GetAddress() override { return nullptr; }
};

int ReadFd(int fd, void* data, unsigned size) { return static_cast<int>(read(fd, data, size)); }

// The urgent writes meet a queue whose front write is untouched, partly
// written, or (issued from inside the system write) covered by a system write
// in progress together with the writes behind it. The listener is started
// only once the queue is built, so the order is exact.
TEST(StreamUrgentWriteTest, GoesAheadOfUnstartedWritesAndNeverSplitsAStartedOne) {
  struct Case {
    const char* what;
    int front_bytes_written;
    bool during_system_write;
    std::string expected;  // one letter per 10 bytes
    std::string completions;
  } cases[] = {
      {"nothing started", 0, false, "uuvvaaaaaaaaaabbbbbbbbbbdd", "uvabd"},
      {"front partly written", 50, false, "aaaaaaaaaauuvvbbbbbbbbbbdd", "auvbd"},
      {"all in a system write", 0, true, "aaaaaaaaaabbbbbbbbbbdduuvv", "abduv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto listener = std::make_shared<DescriptorListener>();
    std::atomic<int> budget{c.front_bytes_written};
    std::function<void()> inside_system_write;  // run once, by the first write with a budget
    auto limited_send = [&](int fd, void* data, unsigned size) {
      const int allowed = std::min<int>(budget.load(), static_cast<int>(size));
      if (allowed <= 0) {
        errno = EAGAIN;
        return -1;
      }
      if (std::function<void()> hook = std::exchange(inside_system_write, nullptr)) hook();
      const int n = static_cast<int>(send(fd, data, static_cast<size_t>(allowed), MSG_DONTWAIT | MSG_NOSIGNAL));
      if (n > 0) budget -= n;
      return n;
    };
    auto channel = std::make_shared<TestStream>(fds[0], ReadFd, limited_send, listener);
    Completions done;
    auto write = [&](char letter, unsigned tens, bool urgent) {
      BufferPtr bytes = BufferOf(std::string(tens * 10, letter));
      const std::string tag(1, letter);
      if (urgent) {
        channel->WriteUrgent(std::move(bytes), tens * 10, done.OnWrite(tag));
      } else {
        channel->Write(std::move(bytes), tens * 10, done.OnWrite(tag));
      }
    };
    auto urgent_pair = [&] {
      write('u', 2, true);
      write('v', 2, true);
    };
    write('a', 10, false);
    write('b', 10, false);
    EXPECT_EQ(channel->QueuedWriteBytes(), 200u - c.front_bytes_written);
    if (c.during_system_write) {
      write('d', 2, false);
      inside_system_write = urgent_pair;
    } else {
      urgent_pair();
      write('d', 2, false);
      EXPECT_EQ(channel->QueuedWriteBytes(), 260u - c.front_bytes_written);
    }

    budget = 1 << 20;
    ASSERT_TRUE(listener->Start());
    std::string expected;
    for (char letter : c.expected) expected += std::string(10, letter);
    EXPECT_EQ(ReadExactly(fds[1], expected.size()), expected);
    ASSERT_TRUE(WaitFor([&] { return done.WriteCount() == 5; }));
    EXPECT_EQ(channel->QueuedWriteBytes(), 0u);
    {
      std::lock_guard<std::mutex> lock(done.mutex);
      std::string order;
      for (const std::string& tag : done.order) order += tag;
      EXPECT_EQ(order, c.completions);
      EXPECT_EQ(std::count(done.writes.begin(), done.writes.end(), true), 5);
    }
    channel->Close();
    close(fds[1]);
    listener->Stop();
  }
}

class StreamFlowControlTest : public StreamChannelFixture {};

INSTANTIATE_TEST_SUITE_P(Channels, StreamFlowControlTest, AllStreamKinds(), StreamKindName);

// A ping written behind a backlog that the peer has not read yet reaches the
// peer before the backlog, on a frame boundary; the byte count follows the
// peer's reading down to 0.
TEST_P(StreamFlowControlTest, UrgentWriteOvertakesABacklogOnAFrameBoundary) {
  if (GetParam() == StreamKind::kPipe) GTEST_SKIP() << "writes to a full blocking pipe wait for the reader";
  constexpr unsigned kFrame = 1000;
  std::atomic<int> written{0};
  // Until a hundred frames wait behind the full descriptor (at most 64 MB).
  int frames = 0;
  while (channel_->QueuedWriteBytes() < 100 * kFrame && frames < 64000) {
    channel_->Write(BufferOf(std::string(kFrame, 'x')), kFrame, [&](bool ok, BufferPtr) {
      if (ok) ++written;
    });
    ++frames;
  }
  const size_t queued = channel_->QueuedWriteBytes();
  ASSERT_GE(queued, 100u * kFrame);
  EXPECT_LE(queued, static_cast<size_t>(kFrame) * frames);
  std::atomic<bool> ping_written{false};
  channel_->WriteUrgent(BufferOf(std::string(kFrame, 'p')), kFrame, [&](bool ok, BufferPtr) { ping_written = ok; });

  const std::string received = ReadExactly(peer_read_, static_cast<size_t>(kFrame) * (frames + 1));
  ASSERT_EQ(received.size(), static_cast<size_t>(kFrame) * (frames + 1));
  const size_t at = received.find('p');
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(at % kFrame, 0u);
  EXPECT_EQ(received.substr(at, kFrame), std::string(kFrame, 'p'));
  // Only what the descriptor had taken before the ping was queued precedes it.
  EXPECT_LT(at, static_cast<size_t>(kFrame) * frames - queued + kFrame);
  EXPECT_TRUE(WaitFor([&] { return written.load() == frames && ping_written.load(); }));
  EXPECT_EQ(channel_->QueuedWriteBytes(), 0u);
}

// The peer writes requests and reads nothing until it has sent them all:
// the channel answers each (more than the descriptor holds in all), keeps
// reading meanwhile, and every answer arrives once the peer reads. A channel
// whose writes block would stop reading at the first full descriptor.
TEST_P(StreamFlowControlTest, KeepsReadingWhileThePeerDoesNotReadItsAnswers) {
  if (GetParam() == StreamKind::kPipe) GTEST_SKIP() << "writes to a full blocking pipe wait for the reader";
  constexpr int kRequests = 1000;
  constexpr unsigned kAnswer = 4000;  // 4 MB of answers in all
  std::atomic<int> requests{0};
  std::atomic<int> answered{0};
  ReadEach(1, [&](bool ok, unsigned, BufferPtr& request) {
    if (!ok) return false;
    channel_->Write(BufferOf(std::string(kAnswer, static_cast<char>((*request)[0]))), kAnswer,
                    [&](bool ok, BufferPtr) {
                      if (ok) ++answered;
                    });
    return ++requests < kRequests;
  });
  std::string all;
  for (int i = 0; i < kRequests; ++i) all += static_cast<char>('a' + i % 26);
  PeerWrite(all);
  ASSERT_TRUE(WaitFor([&] { return requests.load() == kRequests; })) << requests.load();
  // A pipe holds 64 KiB; TCP buffers on loopback may take all of it.
  if (IsPipe()) {
    EXPECT_GT(channel_->QueuedWriteBytes(), 0u);
  }

  const std::string received = ReadExactly(peer_read_, static_cast<size_t>(kAnswer) * kRequests);
  ASSERT_EQ(received.size(), static_cast<size_t>(kAnswer) * kRequests);
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_EQ(received.substr(static_cast<size_t>(i) * kAnswer, kAnswer), std::string(kAnswer, all[i])) << i;
  }
  EXPECT_TRUE(WaitFor([&] { return answered.load() == kRequests; }));
  EXPECT_EQ(channel_->QueuedWriteBytes(), 0u);
}

// Paused from inside a completion, the channel takes no further bytes from
// the descriptor, so the peer's writes back up; resuming delivers the rest.
// Close while paused fails the pending read.
TEST_P(StreamFlowControlTest, PausedChannelPushesBackAndResumeDeliversEverything) {
  constexpr unsigned kChunk = 100;
  std::atomic<size_t> received{0};
  std::atomic<int> failed_reads{0};
  ReadEach(kChunk, [&](bool ok, unsigned count, BufferPtr&) {
    if (!ok) {
      ++failed_reads;
      return false;
    }
    if (received.fetch_add(count) == 0) {
      channel_->PauseReading();
      channel_->PauseReading();
    }
    return true;
  });

  ASSERT_EQ(fcntl(peer_write_, F_SETFL, fcntl(peer_write_, F_GETFL) | O_NONBLOCK), 0);
  const std::string block(kChunk, 'z');
  size_t sent = 0;
  // Written until the peer's side is full; bounded in bytes and time.
  const auto give_up = std::chrono::steady_clock::now() + kWait;
  while (sent < (64u << 20) && std::chrono::steady_clock::now() < give_up) {
    const ssize_t n = write(peer_write_, block.data(), block.size());
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    if (received.load() > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_LT(sent, 64u << 20) << "the peer's writes never backed up";
  // At most the bytes of one system read were taken.
  EXPECT_LE(received.load(), 4096u);

  channel_->ResumeReading();
  channel_->ResumeReading();
  // A stream socket may have taken part of the last block: complete it.
  ASSERT_EQ(fcntl(peer_write_, F_SETFL, fcntl(peer_write_, F_GETFL) & ~O_NONBLOCK), 0);
  if (sent % kChunk != 0) {
    const size_t rest = kChunk - sent % kChunk;
    ASSERT_EQ(write(peer_write_, block.data(), rest), static_cast<ssize_t>(rest));
    sent += rest;
  }
  EXPECT_TRUE(WaitFor([&] { return received.load() == sent; })) << received.load() << " of " << sent;

  channel_->PauseReading();
  channel_->Close();
  EXPECT_TRUE(WaitFor([&] { return failed_reads.load() == 1; }));
}

// A paused stream learns of its peer's reset at once, without a read; an
// orderly close is no reset, so what the peer sent before it is still read
// on resuming, and the read then fails.
TEST_P(StreamFlowControlTest, PausedStreamSeesAResetAtOnceAndReadsPastAnOrderlyClose) {
  if (IsPipe()) GTEST_SKIP() << "a reset is a socket's";
  struct Case {
    const char* what;
    bool reset;
  };
  for (const Case& c : {Case{"reset", true}, Case{"orderly close", false}}) {
    SCOPED_TRACE(c.what);
    if (!channel_) SetUp();
    std::atomic<int> reports{0};
    channel_->SetWriteFailureHandler([&] { ++reports; });
    std::atomic<size_t> received{0};
    std::atomic<int> failed_reads{0};
    ReadEach(4, [&](bool ok, unsigned count, BufferPtr&) {
      if (!ok) {
        ++failed_reads;
        return false;
      }
      if (received.fetch_add(count) == 0) channel_->PauseReading();
      return true;
    });
    PeerWrite(std::string(4, 'a'));
    ASSERT_TRUE(WaitFor([&] { return received.load() == 4; }));
    PeerWrite(std::string(400, 'b'));  // unread while paused
    if (c.reset) {
      const linger reset{1, 0};
      ASSERT_EQ(setsockopt(peer_write_, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)), 0);
    }
    ClosePeer();
    if (c.reset) {
      EXPECT_TRUE(WaitFor([&] { return reports.load() == 1; })) << "the reset went unseen while paused";
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(reports.load(), 0);
      channel_->ResumeReading();
      EXPECT_TRUE(WaitFor([&] { return failed_reads.load() == 1; }));
      EXPECT_EQ(received.load(), 404u) << "bytes sent before the close were lost";
    }
    EXPECT_EQ(reports.load(), c.reset ? 1 : 0) << "reported more than once";
    channel_->Close();
    TearDown();
    channel_.reset();
  }
}

}  // namespace
}  // namespace vantor_test
