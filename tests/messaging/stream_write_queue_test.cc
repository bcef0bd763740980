// Writes of a stream channel that wait for a busy channel: answers written
// from read completions, writes left to the serving thread while it reads,
// bursts handed over to the listener. Every frame must arrive whole and
// in order, every completion must come once.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "messaging/descriptor_listener.h"
#include "messaging/posix_async_socket_tcp.h"
#include "messaging/posix_stream_pipe.h"
#include "messaging/stream_based_fd.h"
#include "tests/messaging/channel_test_util.h"
#include "tests/messaging/stream_channel_fixture.h"

namespace vantor_test {
namespace {

using vantor::BufferPtr;
using vantor::DescriptorListener;
using vantor::NewBuffer;
using vantor::PosixAsyncSocketTcp;
using vantor::PosixStreamPipe;
using vantor::StreamBasedFd;

BufferPtr Bytes(const std::string& text) { return std::make_unique<std::vector<uint8_t>>(text.begin(), text.end()); }

// Reads until `n` bytes, the end of the stream, or 10 s without a byte.
std::string ReadExactly(int fd, size_t n) {
  std::string out;
  char buffer[4096];
  while (out.size() < n) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 10000) <= 0) break;
    ssize_t c = read(fd, buffer, std::min(sizeof(buffer), n - out.size()));
    if (c <= 0) break;
    out.append(buffer, static_cast<size_t>(c));
  }
  return out;
}

std::string ReadToEnd(int fd) { return ReadExactly(fd, static_cast<size_t>(-1)); }

// A stream channel over a socket pair with the test's own I/O functions.
class TestStream : public StreamBasedFd {
 public:
  TestStream(int fd, vantor::IoFunction read, vantor::IoFunction write, std::shared_ptr<DescriptorListener> listener)
      : StreamBasedFd(fd, fd, std::move(read), std::move(write), std::move(listener)) {}
  std::shared_ptr<sockaddr> GetAddress() override { return nullptr; }
};

class WriteQueueTest : public StreamChannelFixture {};

INSTANTIATE_TEST_SUITE_P(Channels, WriteQueueTest, AllStreamKinds(), StreamKindName);

// A burst of requests read in one pass: each is answered from its completion,
// and the answers arrive in order, each write completing once with success.
TEST_P(WriteQueueTest, AnswersFromCompletionsArriveInOrderAndCompleteOnce) {
  constexpr int kRequests = 50;
  std::atomic<int> answered{0};
  std::atomic<int> written{0};
  std::weak_ptr<StreamBasedFd> weak = channel_;
  std::function<void()> read_next;
  read_next = [&] {
    auto channel = weak.lock();
    if (!channel) return;
    channel->Read(NewBuffer(2), 2, [&](bool ok, unsigned, BufferPtr buffer) {
      if (!ok) return;
      auto channel = weak.lock();
      std::string answer = "<" + std::string(buffer->begin(), buffer->end()) + ">";
      channel->Write(Bytes(answer), static_cast<unsigned>(answer.size()), [&](bool ok, BufferPtr) {
        if (ok) ++written;
      });
      if (++answered < kRequests) read_next();
    });
  };
  read_next();
  std::string requests, expected;
  for (int i = 0; i < kRequests; ++i) {
    char two[3];
    std::snprintf(two, sizeof(two), "%02d", i);
    requests += two;
    expected += std::string("<") + two + ">";
  }
  PeerWrite(requests);
  EXPECT_EQ(ReadExactly(peer_read_, expected.size()), expected);
  EXPECT_TRUE(WaitFor([&] { return written.load() == kRequests; }));
}

// The refusal path: a completion answers, then closes the channel; the peer
// gets the answer, then the end of the stream.
TEST_P(WriteQueueTest, AnswerThenCloseFromACompletionReachesThePeerFirst) {
  std::atomic<int> outcome{-1};
  std::weak_ptr<StreamBasedFd> weak = channel_;
  channel_->Read(NewBuffer(3), 3, [&](bool ok, unsigned, BufferPtr) {
    if (!ok) return;
    auto channel = weak.lock();
    channel->Write(Bytes("no"), 2, [&](bool ok, BufferPtr) { outcome = ok ? 1 : 0; });
    channel->Close();
  });
  PeerWrite("req");
  if (IsPipe()) {
    EXPECT_EQ(ReadExactly(peer_read_, 2), "no");
  } else {
    EXPECT_EQ(ReadToEnd(peer_read_), "no");
  }
  EXPECT_TRUE(WaitFor([&] { return outcome.load() != -1; }));
  EXPECT_EQ(outcome.load(), 1);
}

// Many threads write at once while the peer reads: the frames of each thread
// arrive whole and in its order, and every write completes once.
TEST_P(WriteQueueTest, ConcurrentBurstsArriveWholeAndInOrder) {
  constexpr int kThreads = 4;
  constexpr int kFrames = 2000;
  std::atomic<int> completed{0};
  std::atomic<int> failed{0};
  std::string received;
  std::thread reader([&] { received = ReadExactly(peer_read_, kThreads * kFrames * 8); });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kFrames; ++i) {
        char frame[9];
        std::snprintf(frame, sizeof(frame), "%d%06d|", t, i);
        channel_->Write(Bytes(frame), 8, [&](bool ok, BufferPtr) {
          ++completed;
          if (!ok) ++failed;
        });
      }
    });
  }
  for (auto& w : writers) w.join();
  reader.join();
  ASSERT_EQ(received.size(), static_cast<size_t>(kThreads * kFrames * 8));
  int next[kThreads] = {0};
  for (size_t at = 0; at < received.size(); at += 8) {
    int t = received[at] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << at;
    ASSERT_EQ(std::atoi(received.substr(at + 1, 6).c_str()), next[t]) << at;
    ASSERT_EQ(received[at + 7], '|');
    ++next[t];
  }
  EXPECT_TRUE(WaitFor([&] { return completed.load() == kThreads * kFrames; }));
  EXPECT_EQ(failed.load(), 0);
}

// Writes from another thread while frames are read and answered: the
// answers and the other thread's frames all arrive, and every write
// completes once (the other thread's writes may be left to the reader).
TEST_P(WriteQueueTest, WritesWhileTheChannelReadsAllArrive) {
  constexpr int kRequests = 3000;
  constexpr int kOwn = 3000;
  std::atomic<int> completed{0};
  std::weak_ptr<StreamBasedFd> weak = channel_;
  std::function<void()> read_next;
  std::atomic<int> answered{0};
  read_next = [&] {
    auto channel = weak.lock();
    if (!channel) return;
    channel->Read(NewBuffer(1), 1, [&](bool ok, unsigned, BufferPtr) {
      if (!ok) return;
      weak.lock()->Write(Bytes("a"), 1, [&](bool, BufferPtr) { ++completed; });
      if (++answered < kRequests) read_next();
    });
  };
  read_next();
  std::string received;
  std::thread reader([&] { received = ReadExactly(peer_read_, kRequests + kOwn); });
  std::thread peer([&] {
    for (int i = 0; i < kRequests; ++i) PeerWrite("r");
  });
  for (int i = 0; i < kOwn; ++i) channel_->Write(Bytes("o"), 1, [&](bool, BufferPtr) { ++completed; });
  peer.join();
  reader.join();
  EXPECT_EQ(std::count(received.begin(), received.end(), 'a'), kRequests);
  EXPECT_EQ(std::count(received.begin(), received.end(), 'o'), kOwn);
  EXPECT_TRUE(WaitFor([&] { return completed.load() == kRequests + kOwn; }));
}

// A socket channel whose system read is slow: a write issued meanwhile goes
// out right after the read, not only with a later write.
TEST(WriteQueueSocketTest, WriteDuringASlowReadGoesOutAfterIt) {
  auto listener = std::make_shared<DescriptorListener>();
  ASSERT_TRUE(listener->Start());
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::mutex mutex;
  std::condition_variable changed;
  bool in_read = false;
  bool release = false;
  auto slow_read = [&](int fd, void* data, unsigned size) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      in_read = true;
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(5), [&] { return release; });
    }
    return static_cast<int>(read(fd, data, size));
  };
  auto send_now = [](int fd, void* data, unsigned size) {
    return static_cast<int>(send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL));
  };
  auto channel = std::make_shared<TestStream>(fds[0], slow_read, send_now, listener);
  std::atomic<int> outcome{-1};
  channel->Read(NewBuffer(1), 1, [](bool, unsigned, BufferPtr) {});
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return in_read; }));
  }
  channel->Write(Bytes("late"), 4, [&](bool ok, BufferPtr) { outcome = ok ? 1 : 0; });
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    changed.notify_all();
  }
  EXPECT_EQ(ReadExactly(fds[1], 4), "late");
  EXPECT_TRUE(WaitFor([&] { return outcome.load() == 1; }));
  channel->Close();
  close(fds[1]);
  listener->Stop();
}

}  // namespace
}  // namespace vantor_test
