#include "messaging/stream_message_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "messaging/kel_message.h"
#include "runtime/log.h"

namespace vantor {
namespace {

// The smallest piece of a body that outgrows the body buffer.
constexpr unsigned kMinPiece = 64 * 1024;

}  // namespace

StreamMessageReader::StreamMessageReader(std::shared_ptr<AsyncStreamSocket> socket,
                                         ReaderCallback callback)
    : ChannelReader(std::move(socket), std::move(callback)),
      length_buffer_(NewBuffer(kFrameLengthBytes)),
      body_buffer_(NewBuffer(kDatagramBufferSize)) {}

void StreamMessageReader::Start() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  running_ = true;
  ReadNextLength();
}

void StreamMessageReader::StartReadOf(BufferPtr buffer, unsigned n) {
  if (!running_) return;
  socket_->Read(std::move(buffer), n, Completion());
}

void StreamMessageReader::OnRead(bool ok, unsigned count, BufferPtr buffer) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Every read but the later pieces of a long body fills one of our two buffers.
  BufferPtr piece;
  if (state_ == 0) {
    length_buffer_ = std::move(buffer);
  } else if (body_received_ == 0) {
    body_buffer_ = std::move(buffer);
  } else {
    piece = std::move(buffer);
  }
  if (!running_) return;
  if (!ok) {
    tovo::LogWrapper().stream() << "Unable to read!";
    state_ = 0;
    body_received_ = 0;
    Fail(false);
    return;
  }
  if (count != asked_) {
    tovo::LogWrapper().stream() << " The socket should always return us all the bytes.";
    return;
  }
  if (state_ == 0) {
    OnLength();
    return;
  }
  if (piece) {
    body_buffer_->resize(body_received_ + count);
    std::memcpy(body_buffer_->data() + body_received_, piece->data(), count);
  }
  body_received_ += count;
  if (body_received_ < expected_length_) {
    ReadBody();
    return;
  }
  Deliver();
  ReadNextLength();
}

void StreamMessageReader::OnLength() {
  expected_length_ = ReadFrameLength(length_buffer_->data());
  if (expected_length_ > kMaxStreamFrameLength) {
    // No frame of ours is this long: the stream is out of step or hostile.
    tovo::LogWrapper().stream() << "Frame length " << expected_length_ << " exceeds "
                                << kMaxStreamFrameLength << "; closing the channel";
    Fail(true);
    return;
  }
  if (!body_buffer_) {
    body_buffer_ = NewBuffer(kDatagramBufferSize);
  } else if (body_buffer_->size() < kDatagramBufferSize) {
    body_buffer_->resize(kDatagramBufferSize);
  }
  if (expected_length_ == 0) {
    // Channels read at least one byte per read: an empty envelope is handed on
    // without reading, and the next length follows.
    Deliver();
    ReadNextLength();
    return;
  }
  state_ = 1;
  body_received_ = 0;
  ReadBody();
}

// A body that fits is read straight into the body buffer. A longer one fills
// the buffer first and then comes in pieces no larger than what has arrived
// so far, so the buffer grows with the bytes that come, not with what the
// length field claims.
void StreamMessageReader::ReadBody() {
  if (body_received_ == 0) {
    asked_ = std::min<unsigned>(expected_length_, static_cast<unsigned>(body_buffer_->size()));
    StartReadOf(std::move(body_buffer_), asked_);
    return;
  }
  asked_ = std::min(expected_length_ - body_received_, std::max(body_received_, kMinPiece));
  StartReadOf(NewBuffer(asked_), asked_);
}

void StreamMessageReader::Deliver() {
  body_buffer_ = callback_(true, std::move(body_buffer_), expected_length_);
}

void StreamMessageReader::ReadNextLength() {
  state_ = 0;
  body_received_ = 0;
  asked_ = kFrameLengthBytes;
  StartReadOf(std::move(length_buffer_), kFrameLengthBytes);
}

}  // namespace vantor
