#pragma once

// The Java side of the IPC channel, played by a test: an OrlithMessageSender
// over a real pipe pair around a given handler, and the two descriptors the
// Java side would hold, with frame-level writes and bounded reads.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/orlith_message_sender.h"
#include "messaging/descriptor_listener.h"
#include "messaging/kel_message.h"

namespace tovo_orlith_test {

using std::chrono::milliseconds;
using vantor::CommandHeader;

constexpr milliseconds kWait(10000);

struct Frame {
  CommandHeader header;
  std::string payload;
};

// Reads and writes frames on the Java side's two descriptors; owns neither.
// Its writes give up when the pipe takes nothing for `limit`, so a native side
// that stopped reading fails a test instead of hanging it.
class IpcPeer {
 public:
  IpcPeer(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {
    // The Java side's own end: the native ends keep their modes.
    ::fcntl(write_fd_, F_SETFL, ::fcntl(write_fd_, F_GETFL) | O_NONBLOCK);
  }

  bool SendRaw(const std::string& bytes, milliseconds limit = kWait) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(write_fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
      pollfd p{write_fd_, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    }
    return true;
  }
  static std::string FrameBytes(const CommandHeader& header, const std::string& payload) {
    vantor::BufferPtr frame = vantor::SerializeKelMessage(header, payload);
    return std::string(frame->begin(), frame->end());
  }
  bool SendFrame(const CommandHeader& header, const std::string& payload) {
    return SendRaw(FrameBytes(header, payload));
  }
  bool SendRequest(uint32_t id, uint32_t sequence, const std::string& payload) {
    return SendFrame(vantor::MakeRequestHeader(id, sequence), payload);
  }
  bool SendAuto(uint32_t id, const std::string& payload) {
    return SendFrame(vantor::MakeAutoHeader(id, 0), payload);
  }

  // The first frame, read so far or arriving within `limit`, for which
  // `match` holds; frames passed over are kept for later calls.
  std::optional<Frame> Expect(const std::function<bool(const Frame&)>& match,
                              milliseconds limit = kWait) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (size_t i = 0;; ++i) {
      while (i >= backlog_.size()) {
        std::optional<Frame> frame = ReadFrame(end);
        if (!frame) return std::nullopt;
        backlog_.push_back(std::move(*frame));
      }
      if (match(backlog_[i])) {
        Frame found = std::move(backlog_[i]);
        backlog_.erase(backlog_.begin() + static_cast<long>(i));
        return found;
      }
    }
  }
  std::optional<Frame> ExpectResponse(uint32_t id, uint32_t sequence, milliseconds limit = kWait) {
    return Expect(
        [&](const Frame& f) {
          return f.header.type() == vantor_protos::RESPONSE && f.header.message_id() == id &&
                 f.header.sequence() == sequence;
        },
        limit);
  }
  std::optional<Frame> ExpectEvent(uint32_t id, milliseconds limit = kWait) {
    return Expect(
        [&](const Frame& f) {
          return f.header.type() == vantor_protos::AUTO && f.header.message_id() == id;
        },
        limit);
  }
  // Every frame that arrived so far and was not taken by an Expect.
  const std::deque<Frame>& backlog() const { return backlog_; }

 private:
  bool ReadExactly(void* data, size_t size, std::chrono::steady_clock::time_point end) {
    auto* bytes = static_cast<uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
      const auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{read_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t n = ::read(read_fd_, bytes + done, size - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  std::optional<Frame> ReadFrame(std::chrono::steady_clock::time_point end) {
    uint8_t length_bytes[vantor::kFrameLengthBytes];
    if (!ReadExactly(length_bytes, sizeof length_bytes, end)) return std::nullopt;
    std::string body(vantor::ReadFrameLength(length_bytes), '\0');
    if (!ReadExactly(body.data(), body.size(), end)) return std::nullopt;
    vantor::KelMessage message;
    if (!message.ParseFromString(body)) return std::nullopt;
    return Frame{message.header(), message.payload()};
  }

  int read_fd_;
  int write_fd_;
  std::deque<Frame> backlog_;
};

// An IPC channel around `handler` on a listener of its own, as the library
// builds it, with the test as the Java side. Stops everything it made.
template <typename Handler>
class IpcChannel {
 public:
  explicit IpcChannel(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {
    listener_->Start();
    std::unique_ptr<tovo_orlith::IpcPipeChannel> pipe =
        tovo_orlith::IpcPipeChannel::Create(&java_read_fd_, &java_write_fd_, listener_);
    if (!pipe) return;
    sender_ = std::make_shared<tovo_orlith::OrlithMessageSender>(std::move(pipe), handler_);
    peer_ = std::make_unique<IpcPeer>(java_read_fd_, java_write_fd_);
  }
  ~IpcChannel() {
    if (sender_) sender_->Stop();
    sender_.reset();
    listener_->Stop();
    if (java_read_fd_ >= 0) ::close(java_read_fd_);
    if (java_write_fd_ >= 0) ::close(java_write_fd_);
  }

  bool ok() const { return peer_ != nullptr; }
  IpcPeer& peer() { return *peer_; }
  const std::shared_ptr<tovo_orlith::OrlithMessageSender>& sender() const { return sender_; }
  Handler& handler() { return *handler_; }
  const std::shared_ptr<vantor::DescriptorListener>& listener() const { return listener_; }

 private:
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<vantor::DescriptorListener> listener_ = std::make_shared<vantor::DescriptorListener>();
  int java_read_fd_ = -1;
  int java_write_fd_ = -1;
  std::shared_ptr<tovo_orlith::OrlithMessageSender> sender_;
  std::unique_ptr<IpcPeer> peer_;
};

}  // namespace tovo_orlith_test
