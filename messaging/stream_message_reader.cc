#include "messaging/stream_message_reader.h"

#include <algorithm>
#include <utility>

#include "messaging/kel_message.h"
#include "runtime/log.h"

namespace vantor {

StreamMessageReader::StreamMessageReader(std::shared_ptr<AsyncStreamSocket> socket,
                                         ReaderCallback callback)
    : ChannelReader(std::move(socket), std::move(callback)),
      length_buffer_(NewBuffer(kFrameLengthBytes)),
      body_buffer_(NewBuffer(kDatagramBufferSize)) {}

void StreamMessageReader::Start() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  running_ = true;
  StartReadOf(std::move(length_buffer_), kFrameLengthBytes);
}

void StreamMessageReader::StartReadOf(BufferPtr buffer, unsigned n) {
  if (!running_) return;
  socket_->Read(std::move(buffer), n, Completion());
}

void StreamMessageReader::OnRead(bool ok, unsigned count, BufferPtr buffer) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  (state_ == 0 ? length_buffer_ : body_buffer_) = std::move(buffer);
  if (!running_) return;
  if (!ok) {
    tovo::LogWrapper().stream() << "Unable to read!";
    state_ = 0;
    Fail(false);
    return;
  }
  if (count != (state_ == 0 ? kFrameLengthBytes : expected_length_)) {
    tovo::LogWrapper().stream() << " The socket should always return us all the bytes.";
    return;
  }
  if (state_ == 0) {
    OnLength();
  } else {
    Deliver();
    ReadNextLength();
  }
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
    body_buffer_ = NewBuffer(std::max<unsigned>(expected_length_, kDatagramBufferSize));
  } else if (body_buffer_->size() < expected_length_) {
    body_buffer_->resize(expected_length_);
  }
  if (expected_length_ == 0) {
    // Channels read at least one byte per read: an empty envelope is handed on
    // without reading, and the next length follows.
    Deliver();
    ReadNextLength();
    return;
  }
  state_ = 1;
  StartReadOf(std::move(body_buffer_), expected_length_);
}

void StreamMessageReader::Deliver() {
  body_buffer_ = callback_(true, std::move(body_buffer_), expected_length_);
}

void StreamMessageReader::ReadNextLength() {
  state_ = 0;
  StartReadOf(std::move(length_buffer_), kFrameLengthBytes);
}

}  // namespace vantor
