#include "tests/connections/fake_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "connections/jni/connection_msg.pb.h"
#include "messaging/kel_message.h"

namespace orlith_test {
namespace {

// Frames of the app never come near this; a longer length means the stream
// is out of step, and what follows is not parsed.
constexpr uint32_t kMaxFrameBytes = 16 * 1024 * 1024;
// How long one write may make no progress before it gives up: a test never
// blocks for good on an app that stopped reading.
constexpr int kWriteTimeoutSeconds = 3;

sockaddr_in PeerAddress(const std::string& ip) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kWirePort);
  inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  return address;
}

void AppendVarint(uint64_t value, std::string* out) {
  do {
    const uint8_t low = value & 0x7f;
    value >>= 7;
    out->push_back(static_cast<char>(value ? low | 0x80 : low));
  } while (value);
}

// Field `number` of wire type 2 (length-delimited).
void AppendBytesField(int number, const std::string& bytes, std::string* out) {
  AppendVarint(static_cast<uint64_t>(number) << 3 | 2, out);
  AppendVarint(bytes.size(), out);
  out->append(bytes);
}

}  // namespace

std::string WireBytes(uint32_t id, int type, uint32_t sequence, const std::string& payload) {
  if (!vantor_protos::MessageType_IsValid(type)) {
    // The generated setter refuses a kind outside the enumeration, which a
    // peer may send all the same: the envelope is encoded by hand.
    std::string header;
    AppendVarint(1 << 3, &header);
    AppendVarint(id, &header);
    AppendVarint(2 << 3, &header);
    AppendVarint(static_cast<uint64_t>(static_cast<int64_t>(type)), &header);
    AppendVarint(3 << 3, &header);
    AppendVarint(sequence, &header);
    std::string envelope;
    AppendBytesField(1, header, &envelope);
    AppendBytesField(2, payload, &envelope);
    return LengthField(static_cast<uint32_t>(envelope.size())) + envelope;
  }
  vantor::CommandHeader header;
  header.set_message_id(id);
  header.set_type(static_cast<vantor_protos::MessageType>(type));
  header.set_sequence(sequence);
  vantor::BufferPtr frame = vantor::SerializeKelMessage(header, payload);
  return std::string(frame->begin(), frame->end());
}

std::string LengthField(uint32_t n) {
  return std::string{char(n & 0xff), char((n >> 8) & 0xff), char((n >> 16) & 0xff), char(n >> 24)};
}

std::string ConnectPayload(const std::string& name, const std::string& requester, const std::string& target,
                           const std::string& payload) {
  tovo::proto::LocalConnectionRequest request;
  request.set_name(name);
  request.set_requester_endpoint_id(requester);
  request.set_target_endpoint_id(target);
  request.set_payload(payload);
  return request.SerializeAsString();
}

std::string PayloadMessage(const std::string& payload) {
  tovo::proto::ReliableMessageRequest message;
  message.set_payload(payload);
  return message.SerializeAsString();
}

std::string PayloadOf(const WireFrame& frame) {
  tovo::proto::ReliableMessageRequest message;
  return message.ParseFromString(frame.payload) ? message.payload() : "<unparsed>";
}

FakePeer::FakePeer(Netns& net, int device, const std::string& ip) {
  int fd = -1;
  net.RunIn(device, [&] {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    timeval timeout{kWriteTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));  // bounds the connect too
    sockaddr_in address = PeerAddress(ip);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      close(fd);
      fd = -1;
    }
  });
  fd_ = fd;
  if (fd_ >= 0) reader_ = std::thread([this] { ReadLoop(); });
}

FakePeer::~FakePeer() { Close(); }

bool FakePeer::Write(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  if (fd_ < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

uint32_t FakePeer::SendRequest(uint32_t id, const std::string& payload) {
  uint32_t sequence;
  {
    std::lock_guard<std::mutex> lock(write_mutex_);
    sequence = next_sequence_++;
  }
  Write(WireBytes(id, kWireRequestType, sequence, payload));
  return sequence;
}

bool FakePeer::SendOneWay(uint32_t id, const std::string& payload) {
  return Write(WireBytes(id, kWireOneWayType, 0, payload));
}

uint32_t FakePeer::AskToConnect(const std::string& name, const std::string& requester, const std::string& target,
                                const std::string& payload) {
  return SendRequest(kWireConnect, ConnectPayload(name, requester, target, payload));
}

bool FakePeer::Answer(const WireFrame& request) {
  if (!Write(WireBytes(request.id, kWireResponseType, request.sequence, ""))) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  last_answer_ = Clock::now();
  return true;
}

void FakePeer::ReadLoop() {
  char buffer[16384];
  while (!stop_) {
    if (!reading_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    pollfd p{fd_, POLLIN, 0};
    const int ready = poll(&p, 1, 50);
    if (ready <= 0) continue;
    // Paced: a slice of the rate every 20 ms.
    const size_t rate = read_rate_.load();
    const size_t chunk = rate == 0 ? sizeof(buffer) : std::min(sizeof(buffer), std::max<size_t>(1, rate / 50));
    if (rate != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const ssize_t n = recv(fd_, buffer, chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
      changed_.notify_all();
      return;
    }
    unparsed_.append(buffer, static_cast<size_t>(n));
    Parse();
  }
}

void FakePeer::Parse() {
  while (unparsed_.size() >= vantor::kFrameLengthBytes) {
    const uint32_t n = vantor::ReadFrameLength(reinterpret_cast<const uint8_t*>(unparsed_.data()));
    if (n > kMaxFrameBytes) {
      unparsed_.clear();
      return;
    }
    if (unparsed_.size() < vantor::kFrameLengthBytes + n) return;
    vantor::KelMessage message;
    const bool parsed = message.ParseFromArray(unparsed_.data() + vantor::kFrameLengthBytes, static_cast<int>(n));
    unparsed_.erase(0, vantor::kFrameLengthBytes + n);
    if (!parsed) continue;
    WireFrame frame;
    frame.id = message.header().message_id();
    frame.type = message.header().type();
    frame.sequence = message.header().sequence();
    frame.payload = message.payload();
    frame.at = Clock::now();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.push_back(frame);
      taken_.push_back(false);
      changed_.notify_all();
    }
    if (frame.type == kWireRequestType && answering_) Answer(frame);
  }
}

std::optional<WireFrame> FakePeer::Expect(const std::function<bool(const WireFrame&)>& match,
                                          std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    for (size_t i = 0; i < frames_.size(); ++i) {
      if (!taken_[i] && match(frames_[i])) {
        taken_[i] = true;
        return frames_[i];
      }
    }
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (size_t i = 0; i < frames_.size(); ++i) {
        if (!taken_[i] && match(frames_[i])) {
          taken_[i] = true;
          return frames_[i];
        }
      }
      return std::nullopt;
    }
  }
}

std::optional<WireFrame> FakePeer::ExpectFrame(uint32_t id, int type, std::chrono::milliseconds timeout) {
  return Expect([id, type](const WireFrame& f) { return f.id == id && f.type == type; }, timeout);
}

std::vector<WireFrame> FakePeer::Frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

Clock::time_point FakePeer::LastAnswer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_answer_;
}

bool FakePeer::WaitEnded(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return ended_; });
}

bool FakePeer::Ended() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ended_;
}

void FakePeer::StopReader() {
  stop_ = true;
  if (reader_.joinable()) reader_.join();
}

void FakePeer::Close() {
  StopReader();
  std::lock_guard<std::mutex> lock(write_mutex_);
  if (fd_ < 0) return;
  shutdown(fd_, SHUT_WR);
  close(fd_);
  fd_ = -1;
}

void FakePeer::Reset() {
  StopReader();
  std::lock_guard<std::mutex> lock(write_mutex_);
  if (fd_ < 0) return;
  linger hard{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  close(fd_);
  fd_ = -1;
}

FakeDatagrams::FakeDatagrams(Netns& net, int device) {
  int fd = -1;
  net.RunIn(device, [&] {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kWirePort);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) {
      close(fd);
      fd = -1;
    }
  });
  fd_ = fd;
}

FakeDatagrams::~FakeDatagrams() {
  if (fd_ >= 0) close(fd_);
}

bool FakeDatagrams::Send(const std::string& ip, const std::string& bytes) {
  sockaddr_in address = PeerAddress(ip);
  return sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                sizeof(address)) == static_cast<ssize_t>(bytes.size());
}

}  // namespace orlith_test
