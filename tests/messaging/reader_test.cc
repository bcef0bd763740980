/*
 * Drives the stream and packet message readers over test channels and checks what reaches their
 * callback. The frame helpers build bytes that go in at the channel's far end, the reader cuts
 * them into frames, and the Collector copies each delivery under its mutex and wakes WaitFor. What
 * the callback returns matters too, since it decides whether the reader gets its buffer back. Over
 * a socketpair the deliveries come on the channel's own thread, so those tests wait for a count
 * before they check; the scripted and packet channels complete reads on the test's thread.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "messaging/packet_message_reader.h"
#include "messaging/stream_message_reader.h"
#include "tests/messaging/fake_channels.h"

namespace vantor {
namespace {

using Bytes = std::vector<uint8_t>;
using vantor_test::FakePacketSocket;
using vantor_test::SocketStream;
using vantor_test::StreamPair;

// Puts a little-endian 32-bit length before the body: 300 becomes 2C 01 00 00. The length is
// passed separately so that a test can claim more or less than the body holds.
Bytes LengthPrefixed(const Bytes& body, uint32_t length) {
  Bytes frame(4 + body.size());
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<uint8_t>(length >> (8 * i));
  std::copy(body.begin(), body.end(), frame.begin() + 4);
  return frame;
}
Bytes FrameOf(const Bytes& body) { return LengthPrefixed(body, static_cast<uint32_t>(body.size())); }
// Values wrap at 256, so Filled(300, 7) reaches 0 at index 249. Different first values tell frames
// of the same size apart.
Bytes Filled(size_t n, uint8_t first) {
  Bytes body(n);
  for (size_t i = 0; i < n; ++i) body[i] = static_cast<uint8_t>(first + i);
  return body;
}

// What a reader delivered, in order; the callback's return value is settable.
struct Delivery {
  bool ok;
  Bytes frame;
  unsigned len;
  // Size of the whole buffer, which can exceed len when a reused buffer carries a smaller frame.
  size_t buffer_size;
  // Kept only to compare identity between deliveries; it must not be read through, as the buffer
  // may have been reused or freed since.
  const uint8_t* buffer_data;
};

// The callback captures this, so a Collector has to outlive whatever can still call it.
class Collector {
 public:
  ReaderCallback Callback() {
    return [this](bool ok, BufferPtr frame, unsigned len) {
      std::lock_guard<std::mutex> lock(mutex_);
      Delivery d{ok, {}, len, frame ? frame->size() : 0, frame ? frame->data() : nullptr};
      // Copies only the first len bytes, and does so now, because a buffer handed back is
      // overwritten by later frames. A failed read brings no buffer and leaves the copy empty.
      if (frame) d.frame.assign(frame->begin(), frame->begin() + len);
      deliveries_.push_back(std::move(d));
      cv_.notify_all();
      // Moving the frame back lets the reader use it again; the empty buffer makes it allocate a
      // new one.
      return keep_buffers_ ? std::move(frame) : EmptyBuffer();
    };
  }
  // Waits (bounded) until `n` deliveries have come.
  std::vector<Delivery> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // On time-out the deliveries so far are returned, so callers assert the size before indexing.
    // With n = 0 the condition already holds and this is a plain snapshot.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return deliveries_.size() >= n; });
    return deliveries_;
  }
  void set_keep_buffers(bool keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    keep_buffers_ = keep;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Delivery> deliveries_;
  bool keep_buffers_ = true;
};

// A stream reader over one end of a socketpair; the test writes the other end.
class StreamReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The channel takes over fds[0] and closes it; fds[1] stays with the fixture, which closes it
    // in TearDown.
    socket_ = std::make_shared<SocketStream>(pair_.fds[0]);
    reader_ = StreamMessageReader::Create(socket_, collector_.Callback());
    reader_->Start();
  }
  void TearDown() override {
    reader_.reset();
    socket_.reset();
    ::close(pair_.fds[1]);
  }
  void Send(const Bytes& bytes) {
    ASSERT_EQ(::write(pair_.fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // True when the channel end was closed (the peer reads end of stream).
  bool PeerSeesEnd() {
    uint8_t byte;
    // Blocks until there is data or the end: a byte would give 1, and only the end of the stream
    // gives 0.
    return ::read(pair_.fds[1], &byte, 1) == 0;
  }

  StreamPair pair_;
  // Declared before the reader so that it is destroyed after it.
  Collector collector_;
  std::shared_ptr<SocketStream> socket_;
  std::shared_ptr<StreamMessageReader> reader_;
};

TEST_F(StreamReaderTest, CutsFramesOutOfAnyWriteBoundaries) {
  const Bytes a = Filled(10, 1), b = Filled(300, 7), c = Filled(3, 9);
  Bytes both = FrameOf(a);
  const Bytes fb = FrameOf(b);
  both.insert(both.end(), fb.begin(), fb.end());
  Send(both);  // two frames in one write
  for (uint8_t byte : FrameOf(c)) {  // one frame a byte at a time
    Send({byte});
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Send(LengthPrefixed({}, 0));  // an empty frame does not stall what follows
  Send(FrameOf(a));
  std::vector<Delivery> got = collector_.WaitFor(5);
  ASSERT_EQ(got.size(), 5u);
  const std::vector<Bytes> want = {a, b, c, {}, a};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(got[i].ok) << i;
    EXPECT_EQ(got[i].len, want[i].size()) << i;
    EXPECT_EQ(got[i].frame, want[i]) << i;
  }
}

TEST_F(StreamReaderTest, BodyBufferGrowsIsReusedAndIsRemadeWhenNotReturned) {
  Send(FrameOf(Filled(100, 0)));
  Send(FrameOf(Filled(5000, 1)));
  Send(FrameOf(Filled(100, 2)));
  std::vector<Delivery> got = collector_.WaitFor(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].buffer_size, 2048u);  // the buffer made at construction
  EXPECT_EQ(got[1].buffer_size, 5000u);  // grown to exactly the frame
  EXPECT_EQ(got[2].buffer_size, 5000u);  // kept, never shrunk
  EXPECT_EQ(got[2].buffer_data, got[1].buffer_data);
  EXPECT_EQ(got[2].len, 100u);
  EXPECT_EQ(got[2].frame, Filled(100, 2));

  // The frame sent next still arrives in the old 5000-byte buffer and is the first one withheld,
  // so only the frame after it, got[4], can show the replacement.
  collector_.set_keep_buffers(false);
  Send(FrameOf(Filled(100, 3)));
  Send(FrameOf(Filled(100, 4)));
  got = collector_.WaitFor(5);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[4].buffer_size, 2048u);  // a new buffer after a null hand-back
  EXPECT_EQ(got[4].frame, Filled(100, 4));
}

TEST_F(StreamReaderTest, ClosedPeerEndsReadingOnce) {
  Send(FrameOf(Filled(10, 0)));
  collector_.WaitFor(1);
  ::shutdown(pair_.fds[1], SHUT_WR);
  std::vector<Delivery> got = collector_.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[1].ok);
  EXPECT_EQ(got[1].buffer_data, nullptr);
  EXPECT_EQ(got[1].len, 0u);
  // Checked without a further wait, so the reader has to leave the running state before it makes
  // the failure callback.
  EXPECT_FALSE(reader_->IsRunning());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(collector_.WaitFor(0).size(), 2u);
}

TEST_F(StreamReaderTest, OversizedLengthEndsAndClosesTheChannel) {
  // Only the four length bytes are sent, so the reader has to refuse on the length alone, without
  // waiting for a body.
  Send(LengthPrefixed({}, kMaxStreamFrameLength + 1));
  std::vector<Delivery> got = collector_.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].ok);
  EXPECT_FALSE(reader_->IsRunning());
  EXPECT_TRUE(PeerSeesEnd());
}

TEST_F(StreamReaderTest, LargestAllowedLengthIsRead) {
  const Bytes big = Filled(kMaxStreamFrameLength, 5);
  std::thread writer([&] { Send(FrameOf(big)); });
  std::vector<Delivery> got = collector_.WaitFor(1);
  // Joined before the first ASSERT, because a failed ASSERT returns and destroying a joinable
  // thread ends the process.
  writer.join();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].ok);
  EXPECT_EQ(got[0].frame, big);
}

TEST_F(StreamReaderTest, StopClosesTheChannelAndDeliversNothingMore) {
  // A read is outstanding here, and closing the channel completes it as failed. The reader must
  // swallow that completion, not pass it on.
  reader_->Stop();
  EXPECT_FALSE(reader_->IsRunning());
  EXPECT_TRUE(PeerSeesEnd());
  reader_->Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(collector_.WaitFor(0).size(), 0u);
}

TEST_F(StreamReaderTest, ReaderReleasedWithAReadOutstandingCallsNothing) {
  reader_.reset();  // its channel is closed and the failed read finds no reader
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(collector_.WaitFor(0).size(), 0u);
}

// A length field claims the largest frame and the peer sends little: the
// reader's buffers follow the bytes that came, not the claim, and the frame
// still arrives whole once every byte is there.
TEST(StreamReaderGrowthTest, BuffersFollowTheBytesThatArriveNotTheLengthClaimed) {
  // Push runs completions before it returns, so largest_buffer can be checked right after it with
  // no wait.
  auto socket = std::make_shared<vantor_test::ScriptedStream>();
  Collector collector;
  auto reader = StreamMessageReader::Create(socket, collector.Callback());
  reader->Start();
  const Bytes big = Filled(kMaxStreamFrameLength, 9);
  socket->Push(LengthPrefixed({}, kMaxStreamFrameLength));
  socket->Push(Bytes(big.begin(), big.begin() + 1000));
  EXPECT_LE(socket->largest_buffer(), 64u * 1024) << "allocated for bytes that never came";
  constexpr size_t kChunk = 1024 * 1024;
  for (size_t at = 1000; at < big.size(); at += kChunk) {
    socket->Push(Bytes(big.begin() + at, big.begin() + std::min(big.size(), at + kChunk)));
  }
  std::vector<Delivery> got = collector.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].ok);
  EXPECT_EQ(got[0].len, kMaxStreamFrameLength);
  // Compared inside EXPECT_TRUE so that a mismatch does not print both frames.
  EXPECT_TRUE(got[0].frame == big);
  // The grown buffer serves the next frame.
  socket->Push(FrameOf(Filled(100, 1)));
  got = collector.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].frame, Filled(100, 1));
  EXPECT_EQ(got[1].buffer_data, got[0].buffer_data);
  reader->Stop();
}

class PacketReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = std::make_shared<FakePacketSocket>();
    reader_ = PacketMessageReader::Create(socket_, collector_.Callback());
    reader_->Start();
  }
  Collector collector_;
  std::shared_ptr<FakePacketSocket> socket_;
  std::shared_ptr<PacketMessageReader> reader_;
};

// A datagram delivers the n bytes after its length field n; one that cannot
// hold n bytes after it is dropped, and reading goes on with the next.
TEST_F(PacketReaderTest, DeliversTheLengthFieldsBytesAndDropsWhatCannotHoldThem) {
  const Bytes envelope = Filled(10, 1);
  auto claiming = [&](uint8_t length) {
    Bytes datagram = FrameOf(envelope);
    // Overwrites the low byte of the length field. The other three are zero for a 10-byte
    // envelope, so the field then reads exactly as length.
    datagram[0] = length;
    return datagram;
  };
  struct Case {
    const char* what;
    Bytes datagram;
    bool delivered;
    Bytes frame;
  };
  // Two of the drops by numbers: claiming(11) leaves 10 bytes after the field, one too few; the
  // 3004-byte datagram is cut to 2048, leaving 2044 for a claimed 3000.
  const std::vector<Case> cases = {
      {"empty", {}, false, {}},
      {"no whole length field", {0x01, 0x00, 0x00}, false, {}},
      {"length beyond the body", claiming(11), false, {}},
      {"cut to 2048 on receipt", FrameOf(Filled(3000, 0)), false, {}},
      {"whole frame", FrameOf(envelope), true, envelope},
      {"length shorter than the body", claiming(5), true, Bytes(envelope.begin(), envelope.begin() + 5)},
      {"length 0 with a body", claiming(0), true, {}},
      {"empty frame", FrameOf({}), true, {}},
      {"largest frame", FrameOf(Filled(kMaxDatagramFrameLength, 2)), true, Filled(kMaxDatagramFrameLength, 2)},
  };
  const uint8_t* first_buffer = nullptr;
  size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Deliver returns true only if a read was armed, so each pass also proves that the reader
    // armed again after the previous datagram, dropped or not.
    ASSERT_TRUE(socket_->Deliver(c.datagram));
    if (!first_buffer) first_buffer = socket_->last_read_buffer();
    EXPECT_EQ(socket_->last_read_buffer(), first_buffer) << "one datagram buffer throughout";
    if (c.delivered) ++expected;
    // For a dropped datagram the count is unchanged and this returns at once; the size check below
    // then catches an unwanted delivery.
    std::vector<Delivery> got = collector_.WaitFor(expected);
    ASSERT_EQ(got.size(), expected);
    if (!c.delivered) continue;
    EXPECT_TRUE(got.back().ok);
    EXPECT_EQ(got.back().frame, c.frame);
    EXPECT_EQ(got.back().len, c.frame.size());
    // The frame comes in a buffer of exactly its own size, unlike the stream reader's larger
    // reused one.
    EXPECT_EQ(got.back().buffer_size, c.frame.size());
  }
  EXPECT_TRUE(socket_->armed());
}

TEST_F(PacketReaderTest, FailedReadEndsReadingOnce) {
  ASSERT_TRUE(socket_->Fail());
  std::vector<Delivery> got = collector_.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].ok);
  EXPECT_FALSE(socket_->armed());
  EXPECT_FALSE(reader_->IsRunning());
  EXPECT_FALSE(socket_->closed());  // the channel is left as it failed
}

TEST_F(PacketReaderTest, StopClosesTheChannel) {
  reader_->Stop();
  EXPECT_TRUE(socket_->closed());
  // Closing this channel forgets the armed read without completing it, so there is nothing to
  // deliver to and the callback stays silent.
  EXPECT_FALSE(socket_->Deliver(FrameOf({})));
  EXPECT_EQ(collector_.WaitFor(0).size(), 0u);
}

}  // namespace
}  // namespace vantor
