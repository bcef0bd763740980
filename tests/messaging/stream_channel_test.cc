/*
 * Drives stream channels through reads, writes, closing and creation, with the test acting as the
 * peer at the other end. The parameterized cases run against the fixture's channel_ and talk to it
 * through peer_read_ and peer_write_, while the plain cases build their own descriptors and
 * listener. Completions can arrive on another thread, so a case usually waits with WaitFor and
 * then inspects the recorded results under a mutex. Where a case must show that nothing more
 * arrives, it sleeps briefly first, so that a stray completion has time to turn up in the counts.
 */
#include "messaging/stream_based_fd.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "messaging/descriptor_listener.h"
#include "messaging/posix_async_socket_tcp.h"
#include "messaging/posix_stream_pipe.h"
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

class StreamChannelTest : public StreamChannelFixture {
 protected:
  // Filled by completions that may run on another thread, so its vectors are read under
  // done_.mutex. The lock is taken after the last channel call, because a completion run on the
  // calling thread records here too.
  Completions done_;
};

INSTANTIATE_TEST_SUITE_P(Channels, StreamChannelTest, AllStreamKinds(), StreamKindName);

TEST_P(StreamChannelTest, ReadCompletesOnceWhenAllBytesArrived) {
  channel_->Read(NewBuffer(100), 100, done_.OnRead());
  PeerWrite(std::string(30, 'a'));
  // Gives the channel time to take the first 30 bytes. A read that completed on partial data would
  // show up here as a count of 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(done_.ReadCount(), 0u);
  PeerWrite(std::string(70, 'b'));
  ASSERT_TRUE(WaitFor([&] { return done_.ReadCount() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::lock_guard<std::mutex> lock(done_.mutex);
  ASSERT_EQ(done_.reads.size(), 1u);
  EXPECT_TRUE(done_.reads[0].ok);
  EXPECT_EQ(done_.reads[0].count, 100u);
  EXPECT_EQ(TextOf(done_.reads[0].bytes), std::string(30, 'a') + std::string(70, 'b'));
}

// Frames read the way the stream reader reads them: each completion issues
// the next read, into a new buffer.
TEST_P(StreamChannelTest, ReadIssuedFromACompletionGetsTheFollowingBytes) {
  std::vector<std::string> pieces;
  std::mutex mutex;
  std::function<void(bool, unsigned, BufferPtr)> next;
  // The lambda refers to itself through next, so next must outlive the last completion. It issues
  // the following Read while holding mutex, which is not recursive, so that Read must return
  // before its completion runs.
  next = [&](bool ok, unsigned count, BufferPtr buffer) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!ok) return;
    pieces.push_back(std::string(buffer->begin(), buffer->begin() + count));
    // After "abc" one piece is stored, so 4 bytes are asked for ("defg"). After that two are
    // stored, so 2 are asked for ("hi"), although the buffer has room for 4. The third piece ends
    // the chain.
    if (pieces.size() < 3) channel_->Read(NewBuffer(4), pieces.size() == 1 ? 4 : 2, next);
  };
  channel_->Read(NewBuffer(8), 3, next);
  PeerWrite("abcdefghi");
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return pieces.size() == 3;
  }));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(pieces, (std::vector<std::string>{"abc", "defg", "hi"}));
}

// Many frames in one burst, small ones several to a system read and large ones
// across any read size, then the peer's end: every frame arrives whole and in
// order before the one failed read that reports the end.
TEST_P(StreamChannelTest, BurstOfFramesArrivesWholeBeforeThePeersEnd) {
  std::vector<std::string> sent;
  std::string burst;
  const unsigned sizes[] = {1, 3, 40, 4091, 4092, 4095, 4096, 4097, 9000, 2, 70000};
  for (int i = 0; i < 300; ++i) {
    // The second term shifts each round of eleven sizes by 0 to 4 bytes, so frame boundaries fall
    // at changing offsets. For i = 54 the size is 70000 + 4, and for i = 55 it is back to 1 + 0.
    const unsigned size = sizes[i % (sizeof(sizes) / sizeof(sizes[0]))] + (i / 11) % 5;
    std::string body(size, '\0');
    // Frame i starts at letter (i * 7) % 26, so frame 0 begins with 'a' and frame 1 with 'h'. A
    // swapped or shifted frame therefore fails the comparison.
    for (unsigned k = 0; k < size; ++k) body[k] = static_cast<char>('a' + (i * 7 + k) % 26);
    const uint32_t len = size;
    burst.append(reinterpret_cast<const char*>(&len), 4);
    burst += body;
    sent.push_back(std::move(body));
  }
  std::mutex mutex;
  std::vector<std::string> received;
  int failures = 0;
  // Declared ahead of on_body because the two handlers call each other by reference: a length
  // starts a body read, and a body starts the next length read.
  std::function<void(bool, unsigned, BufferPtr)> on_length;
  std::function<void(bool, unsigned, BufferPtr)> on_body = [&](bool ok, unsigned count, BufferPtr buffer) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!ok) {
      ++failures;
      return;
    }
    received.emplace_back(buffer->begin(), buffer->begin() + count);
    // After the last frame this read finds no more bytes and fails at the peer's end, which gives
    // the single expected failure.
    channel_->Read(NewBuffer(4), 4, on_length);
  };
  on_length = [&](bool ok, unsigned, BufferPtr buffer) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!ok) {
      ++failures;
      return;
    }
    uint32_t len;
    std::memcpy(&len, buffer->data(), 4);
    channel_->Read(NewBuffer(len), len, on_body);
  };
  channel_->Read(NewBuffer(4), 4, on_length);
  // More than a pipe holds, so the peer writes while the channel reads.
  std::thread peer([&] {
    EXPECT_EQ(write(peer_write_, burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
    ClosePeer();
  });
  peer.join();
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return failures > 0;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(failures, 1);
  ASSERT_EQ(received.size(), sent.size());
  // Compared with == inside ASSERT_TRUE, so a mismatch prints the frame index and not two bodies
  // of up to 70004 bytes.
  for (size_t i = 0; i < sent.size(); ++i) ASSERT_TRUE(received[i] == sent[i]) << "frame " << i;
}

// Bytes the channel has already taken from the descriptor still serve a read
// issued later from outside any completion; Close drops the rest and fails the
// read that waits for more.
TEST_P(StreamChannelTest, LaterReadGetsBytesAlreadyTakenAndCloseFailsTheWaitingOne) {
  PeerWrite("abcdef");
  channel_->Read(NewBuffer(2), 2, done_.OnRead());
  ASSERT_TRUE(WaitFor([&] { return done_.ReadCount() == 1; }));
  // Lets the pass that served the first read finish, so the next Read really comes from outside a
  // completion.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  channel_->Read(NewBuffer(3), 3, done_.OnRead());
  ASSERT_TRUE(WaitFor([&] { return done_.ReadCount() == 2; }));
  // Of "abcdef", "ab" and "cde" are gone, so "f" is there and four bytes are missing. Close must
  // fail this read with a count of 0, not 1, and still hand its buffer back.
  channel_->Read(NewBuffer(5), 5, done_.OnRead());
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(done_.ReadCount(), 2u) << "only one byte is left";
  channel_->Close();
  // The result is checked below without waiting, so a read on a closed channel has to fail before
  // Read returns.
  channel_->Read(NewBuffer(1), 1, done_.OnRead());
  std::lock_guard<std::mutex> lock(done_.mutex);
  ASSERT_EQ(done_.reads.size(), 4u);
  EXPECT_TRUE(done_.reads[0].ok);
  EXPECT_EQ(TextOf(done_.reads[0].bytes), "ab");
  EXPECT_TRUE(done_.reads[1].ok);
  EXPECT_EQ(TextOf(done_.reads[1].bytes), "cde");
  EXPECT_FALSE(done_.reads[2].ok);
  EXPECT_EQ(done_.reads[2].count, 0u);
  EXPECT_TRUE(done_.reads[2].had_buffer);
  EXPECT_FALSE(done_.reads[3].ok);
}

TEST_P(StreamChannelTest, PeerEndFailsThePendingReadAndClosesTheChannel) {
  channel_->Read(NewBuffer(10), 10, done_.OnRead());
  PeerWrite("abc");
  ClosePeer();
  ASSERT_TRUE(WaitFor([&] { return done_.ReadCount() == 1; }));
  {
    std::lock_guard<std::mutex> lock(done_.mutex);
    EXPECT_FALSE(done_.reads[0].ok);
    // Three of the ten bytes did arrive, but a failed read reports 0 and not a partial count.
    EXPECT_EQ(done_.reads[0].count, 0u);
    EXPECT_TRUE(done_.reads[0].had_buffer);
  }
  // Closed: a write fails at once, a read too, and nothing is registered.
  channel_->Write(BufferOf("late"), 4, done_.OnWrite());
  channel_->Read(NewBuffer(4), 4, done_.OnRead());
  std::lock_guard<std::mutex> lock(done_.mutex);
  EXPECT_EQ(done_.writes, std::vector<bool>{false});
  ASSERT_EQ(done_.reads.size(), 2u);
  EXPECT_FALSE(done_.reads[1].ok);
}

TEST_P(StreamChannelTest, WriteToAPeerThatHasGoneFailsWithoutSigpipe) {
  // The default action would end the test process.
  struct sigaction previous {};
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &default_action, &previous), 0);
  ClosePeerReading();
  // TCP may take one write to learn of the reset; the next one fails.
  for (int i = 0; i < 3; ++i) channel_->Write(BufferOf(std::string(1000, 'x')), 1000, done_.OnWrite());
  ASSERT_TRUE(WaitFor([&] { return done_.WriteCount() == 3; }));
  {
    std::lock_guard<std::mutex> lock(done_.mutex);
    EXPECT_FALSE(done_.writes.back());
  }
  // A SIGPIPE that was blocked in this thread would not end the process but stay pending, so that
  // case is checked as well.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  struct sigaction now {};
  // Restores the earlier disposition and fetches the current one in the same call. SIG_DFL there
  // shows that the channel did not get by through changing the process-wide handling.
  sigaction(SIGPIPE, &previous, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

// Writers on several threads, while the peer is not reading yet, so that the
// channel fills and writes queue; every frame arrives whole and in each
// writer's order, and every completion comes once.
TEST_P(StreamChannelTest, ConcurrentWritesQueueAndArriveWholeInOrder) {
  constexpr int kWriters = 4;
  constexpr int kFrames = 40;
  constexpr size_t kFrameSize = 16 * 1024;
  std::atomic<int> ok{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kFrames; ++i) {
        char header[16];
        // The header reads like "2:0013|", and the rest of the frame is filled with the writer's
        // letter, 'C' for writer 2. Below, atoi starts after the colon and stops at the bar,
        // giving 13.
        int n = std::snprintf(header, sizeof(header), "%d:%04d|", w, i);
        std::string frame(header, n);
        frame.resize(kFrameSize, static_cast<char>('A' + w));
        channel_->Write(BufferOf(frame), static_cast<unsigned>(frame.size()), [&](bool success, BufferPtr) {
          ++(success ? ok : failed);
        });
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::map<int, int> next;
  for (int n = 0; n < kWriters * kFrames; ++n) {
    std::string frame = ReadExactly(peer_read_, kFrameSize);
    ASSERT_EQ(frame.size(), kFrameSize);
    int w = frame[0] - '0';
    int i = std::atoi(frame.c_str() + 2);
    ASSERT_EQ(i, next[w]) << "writer " << w;
    ++next[w];
    // A letter from another writer after the bar would mean that two frames were mixed.
    EXPECT_EQ(frame.find_first_not_of(static_cast<char>('A' + w), frame.find('|') + 1), std::string::npos);
  }
  // Joined only after all frames have been read: on a pipe a writer can block inside Write until
  // the peer drains it, so joining first could hang.
  for (auto& t : writers) t.join();
  ASSERT_TRUE(WaitFor([&] { return ok.load() == kWriters * kFrames; }));
  EXPECT_EQ(failed.load(), 0);
}

// The frame reader above a channel relies on this: once Close has returned on
// another thread, no read completion of the channel is running any more.
TEST_P(StreamChannelTest, CloseFromAnotherThreadWaitsForTheCompletionInProgress) {
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<bool> returned{false};
  channel_->Read(NewBuffer(1), 1, [&](bool ok, unsigned, BufferPtr) {
    if (!ok) return;
    entered = true;
    WaitFor([&] { return release.load(); });
    returned = true;
  });
  PeerWrite("x");
  ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
  std::atomic<bool> completion_done_at_close{false};
  std::thread closer([&] {
    channel_->Close();
    completion_done_at_close = returned.load();
  });
  // Leaves Close time to return too early. If it did, returned would still be false when the
  // closer thread copies it, and the final check would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  release = true;
  closer.join();
  EXPECT_TRUE(completion_done_at_close.load());
}

// Larger than any socket or pipe buffer: a TCP send is accepted in part and
// finished on writability, a pipe write blocks until the peer has read.
TEST_P(StreamChannelTest, LargeWriteCompletesOnceAfterTheLastByte) {
  constexpr size_t kSize = 8 * 1024 * 1024;
  std::string payload(kSize, 'z');
  // Marks the start of each 4096-byte block with a letter that differs from its neighbours', so a
  // lost or repeated block is noticed in the otherwise uniform payload.
  for (size_t i = 0; i < kSize; i += 4096) payload[i] = static_cast<char>('a' + (i / 4096) % 26);
  std::string received;
  // The peer has to read on its own thread, since on a pipe the Write below does not return until
  // most of the payload has been drained.
  std::thread peer([&] { received = ReadExactly(peer_read_, kSize); });
  channel_->Write(BufferOf(payload), kSize, done_.OnWrite());
  peer.join();
  ASSERT_TRUE(WaitFor([&] { return done_.WriteCount() == 1; }));
  EXPECT_TRUE(received == payload);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::lock_guard<std::mutex> lock(done_.mutex);
  EXPECT_EQ(done_.writes, std::vector<bool>{true});
}

TEST_P(StreamChannelTest, AddressIsThePeersForTcpAndEmptyForPipes) {
  if (IsPipe()) {
    EXPECT_EQ(channel_->GetAddress(), nullptr);
  } else {
    // Compares pointers, not address bytes: the channel must return the very object it was given.
    EXPECT_EQ(channel_->GetAddress(), peer_address_);
  }
}

TEST(StreamChannelCloseTest, CloseFailsThePendingReadThenThePendingWriteAndClosesOnce) {
  auto listener = std::make_shared<DescriptorListener>();
  ASSERT_TRUE(listener->Start());
  auto [client, accepted] = TcpPair();
  ASSERT_GE(client, 0);
  auto channel = std::make_unique<PosixAsyncSocketTcp>(accepted, listener, Ipv4("127.0.0.1", 1));
  Completions done;
  channel->Read(NewBuffer(4), 4, done.OnRead("read"));
  constexpr size_t kSize = 32 * 1024 * 1024;
  channel->Write(BufferOf(std::string(kSize, 'q')), kSize, done.OnWrite("write"));
  EXPECT_EQ(done.WriteCount(), 0u) << "the peer reads nothing, so the write stays pending";
  channel->Close();
  {
    std::lock_guard<std::mutex> lock(done.mutex);
    // Checked right after Close without waiting, so both completions must have run by the time it
    // returns, the read's first.
    EXPECT_EQ(done.order, (std::vector<std::string>{"read", "write"}));
    ASSERT_EQ(done.reads.size(), 1u);
    EXPECT_FALSE(done.reads[0].ok);
    EXPECT_EQ(done.writes, std::vector<bool>{false});
  }
  channel->Close();
  channel.reset();
  EXPECT_EQ(done.ReadCount(), 1u);
  EXPECT_EQ(done.WriteCount(), 1u);
  // The peer drains what was sent and then sees the end of the stream.
  char chunk[65536];
  ssize_t got;
  while ((got = read(client, chunk, sizeof(chunk))) > 0) {
  }
  // A result of 0 is an orderly end, which also shows that the channel closed its descriptor. A
  // reset would give -1.
  EXPECT_EQ(got, 0);
  close(client);
  listener->Stop();
}

// Writes after Close fail at once, make no system call and are logged once
// for the channel, however many there are.
TEST(StreamChannelCloseTest, WritesAfterCloseFailWithoutASystemCallAndLogOnce) {
  auto listener = std::make_shared<DescriptorListener>();
  ASSERT_TRUE(listener->Start());
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::atomic<int> system_writes{0};
  auto counting_send = [&](int fd, void* data, unsigned size) {
    ++system_writes;
    return static_cast<int>(send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL));
  };
  auto read_fd = [](int fd, void* data, unsigned size) { return static_cast<int>(read(fd, data, size)); };
  class Channel : public StreamBasedFd {
   public:
    using StreamBasedFd::StreamBasedFd;
    std::shared_ptr<sockaddr> GetAddress() override { return nullptr; }
  };
  auto channel = std::make_unique<Channel>(fds[0], fds[0], read_fd, counting_send, listener);
  // Closed before the capture starts, so the captured text holds only what the writes log.
  channel->Close();
  // Stream-logger lines go to the standard error stream in tests.
  ::testing::internal::CaptureStderr();
  Completions done;
  for (int i = 0; i < 100; ++i) channel->Write(BufferOf("late"), 4, done.OnWrite());
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(done.WriteCount(), 100u) << "each completes on the calling thread";
  EXPECT_EQ(std::count(done.writes.begin(), done.writes.end(), false), 100);
  EXPECT_EQ(system_writes.load(), 0);
  EXPECT_EQ(log, "INFO: Socket error 9: Bad file descriptor\n");
  EXPECT_EQ(channel->QueuedWriteBytes(), 0u);
  close(fds[1]);
  listener->Stop();
}

TEST(TcpConnectTest, ConnectsToAListeningPeerAndFailsWithoutOne) {
  int server = socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel choose a free port, which LocalPort reads back for the connection.
  auto any = Ipv4("127.0.0.1", 0);
  ASSERT_EQ(bind(server, any.get(), sizeof(sockaddr_in)), 0);
  ASSERT_EQ(listen(server, 1), 0);
  auto listener = std::make_shared<DescriptorListener>();
  auto peer = Ipv4("127.0.0.1", LocalPort(server));
  auto channel = PosixAsyncSocketTcp::Connect(peer, listener);
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(channel->GetAddress(), peer);
  int accepted = accept(server, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  close(accepted);
  close(server);
  // Nothing listens on the port any more.
  EXPECT_EQ(PosixAsyncSocketTcp::Connect(peer, listener), nullptr);
}

TEST(StreamPipeTest, WorksOnDescriptorsAbove1023) {
  int to_channel[2], from_channel[2];
  ASSERT_EQ(pipe(to_channel), 0);
  ASSERT_EQ(pipe(from_channel), 0);
  int read_fd = MoveFdTo(to_channel[0], 1500);
  int write_fd = MoveFdTo(from_channel[1], 1501);
  // Descriptor 1501 needs a soft limit of at least 1502, as the limit is one above the highest
  // number allowed.
  if (read_fd < 0 || write_fd < 0) GTEST_SKIP() << "cannot raise the descriptor limit to 1502";
  auto listener = std::make_shared<DescriptorListener>();
  ASSERT_TRUE(listener->Start());
  Completions done;
  {
    PosixStreamPipe channel(read_fd, write_fd, listener);
    channel.Read(NewBuffer(5), 5, done.OnRead());
    ASSERT_EQ(write(to_channel[1], "hello", 5), 5);
    ASSERT_TRUE(WaitFor([&] { return done.ReadCount() == 1; }));
    channel.Write(BufferOf("world"), 5, done.OnWrite());
    EXPECT_EQ(ReadExactly(from_channel[0], 5), "world");
  }
  // The write's completion is not waited for: it must have been recorded by the time the channel's
  // destructor, at the end of the block above, is done.
  std::lock_guard<std::mutex> lock(done.mutex);
  EXPECT_TRUE(done.reads[0].ok);
  EXPECT_EQ(TextOf(done.reads[0].bytes), "hello");
  EXPECT_EQ(done.writes, std::vector<bool>{true});
  close(to_channel[1]);
  close(from_channel[0]);
  listener->Stop();
}

// With room for one pipe only, Create leaves nothing open and the outputs as
// they were.
TEST(StreamPipeTest, CreateThatCannotMakeTheSecondPipeLeavesNothingOpen) {
  // dup returns the lowest free number, which is where the next pipe will start.
  int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  if (fcntl(lowest + 1, F_GETFD) != -1) GTEST_SKIP() << "the two lowest free descriptors are not adjacent";
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  // The limit is exclusive: with lowest = 5 it becomes 7, leaving 5 and 6 free, enough for one
  // pipe of two descriptors.
  tight.rlim_cur = lowest + 2;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  int peer_read = -7, peer_write = -7;
  auto channel = PosixStreamPipe::Create(&peer_read, &peer_write, std::make_shared<DescriptorListener>());
  int probe[2];
  // Succeeds only if both free numbers are available again under the tight limit, so a single
  // leaked descriptor is enough to make it fail.
  bool room_again = pipe(probe) == 0;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(channel, nullptr);
  EXPECT_EQ(peer_read, -7);
  EXPECT_EQ(peer_write, -7);
  EXPECT_TRUE(room_again) << "the first pipe was left open";
  if (room_again) {
    close(probe[0]);
    close(probe[1]);
  }
}

}  // namespace
}  // namespace vantor_test
