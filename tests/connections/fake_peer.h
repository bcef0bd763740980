#pragma once

// A peer that speaks the wire protocol by hand: envelopes of
// messaging/kel_message.h carrying the messages of connection_msg.proto, on a
// TCP stream and UDP datagrams to port 37484. Unlike a real message service
// it answers only when told to, stops reading on request and sends whatever
// bytes a test gives it, so a test can make a peer misbehave on purpose.
//
// Sockets are made inside a device namespace of a Netns (Netns::RunIn) and
// stay there; they are then used from any thread of the test.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/netns.h"

namespace orlith_test {

constexpr int kWirePort = 37484;

// Message ids of the peer protocol.
enum WireId : uint32_t {
  kWireConnect = 1,
  kWireAccept = 2,
  kWireReject = 3,
  kWireReliable = 4,
  kWirePing = 5,
  kWireDisconnect = 8193,  // one-way, TCP
  kWireUnreliable = 8194,  // one-way, UDP
};
// Envelope kinds.
enum WireType : int { kWireRequestType = 1, kWireResponseType = 2, kWireOneWayType = 3 };

using Clock = std::chrono::steady_clock;

// One frame the app sent.
struct WireFrame {
  uint32_t id = 0;
  int type = 0;
  uint32_t sequence = 0;
  std::string payload;
  Clock::time_point at;
};

// A whole frame: length field and envelope, of any kind (also one no peer
// may send).
std::string WireBytes(uint32_t id, int type, uint32_t sequence, const std::string& payload);
std::string LengthField(uint32_t n);
// The serialized LocalConnectionRequest.
std::string ConnectPayload(const std::string& name, const std::string& requester, const std::string& target,
                           const std::string& payload);
// The serialized message with one bytes field 1 (accept, reliable and
// unreliable messages all have that shape), and the field read back.
std::string PayloadMessage(const std::string& payload);
std::string PayloadOf(const WireFrame& frame);

// One TCP stream to the app. Reads on a thread of its own and records every
// frame; answers each request of the app's with an empty response while
// answering is on (the default).
class FakePeer {
 public:
  // Connects from `device`'s namespace to ip:37484; ok() says whether it did.
  FakePeer(Netns& net, int device, const std::string& ip);
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  bool ok() const { return fd_ >= 0; }

  // Writes all of `bytes`, giving up after a few seconds without progress;
  // false once the stream failed or was closed here.
  bool Write(const std::string& bytes);
  // A request under the next sequence number, which it returns.
  uint32_t SendRequest(uint32_t id, const std::string& payload);
  bool SendOneWay(uint32_t id, const std::string& payload);
  uint32_t AskToConnect(const std::string& name, const std::string& requester, const std::string& target,
                        const std::string& payload);
  // The response to one of the app's requests.
  bool Answer(const WireFrame& request);

  void SetAnswering(bool on) { answering_ = on; }
  // Off: nothing more is read, so the app's frames wait in the kernel (and,
  // once its buffers are full, TCP pushes back on the app).
  void SetReading(bool on) { reading_ = on; }
  // Reads at most about this many bytes a second (0: as fast as it can), so
  // the app's frames back up behind a peer that reads slowly but steadily.
  void SetReadRate(size_t bytes_per_second) { read_rate_ = bytes_per_second; }

  // The first frame not yet taken that `match` accepts, waiting up to
  // `timeout` for it; it is taken.
  std::optional<WireFrame> Expect(const std::function<bool(const WireFrame&)>& match,
                                  std::chrono::milliseconds timeout);
  std::optional<WireFrame> ExpectFrame(uint32_t id, int type, std::chrono::milliseconds timeout);
  std::vector<WireFrame> Frames() const;
  // When the last answer to the app was written (the epoch before the first).
  Clock::time_point LastAnswer() const;

  // The app ended the stream (end of file or reset), as seen by the reader;
  // with reading off, only once it is on again.
  bool WaitEnded(std::chrono::milliseconds timeout);
  bool Ended() const;

  // Ends the stream from this side: an orderly close, or a reset.
  void Close();
  void Reset();

 private:
  void ReadLoop();
  void Parse();
  void StopReader();

  int fd_ = -1;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> answering_{true};
  std::atomic<bool> reading_{true};
  std::atomic<size_t> read_rate_{0};
  std::mutex write_mutex_;
  uint32_t next_sequence_ = 1;  // under write_mutex_
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string unparsed_;  // reader thread only
  std::vector<WireFrame> frames_;
  std::vector<bool> taken_;
  bool ended_ = false;
  Clock::time_point last_answer_{};
};

// A UDP socket on port 37484 of a device namespace, the peer's end of the
// unreliable path.
class FakeDatagrams {
 public:
  FakeDatagrams(Netns& net, int device);
  ~FakeDatagrams();
  FakeDatagrams(const FakeDatagrams&) = delete;
  FakeDatagrams& operator=(const FakeDatagrams&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool Send(const std::string& ip, const std::string& bytes);

 private:
  int fd_ = -1;
};

}  // namespace orlith_test
