/*
 * Turns each datagram into at most one frame for the callback. One buffer circulates: OnRead
 * copies the frame out of it, then arms the next read with the same buffer. A failed read ends
 * that cycle, while a malformed datagram is only logged.
 */
#include "messaging/packet_message_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "messaging/kel_message.h"
#include "runtime/log.h"

namespace vantor {

PacketMessageReader::PacketMessageReader(std::shared_ptr<AsyncPacketSocket> socket,
                                         ReaderCallback callback)
    : ChannelReader(std::move(socket), std::move(callback)) {}

void PacketMessageReader::Start() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  running_ = true;
  StartReadOf(NewBuffer(kDatagramBufferSize));
}

void PacketMessageReader::StartReadOf(BufferPtr buffer) {
  if (!running_) return;
  socket_->Read(std::move(buffer), Completion());
}

void PacketMessageReader::OnRead(bool ok, unsigned count, BufferPtr datagram) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!running_) return;
  if (!ok) {
    tovo::LogWrapper().stream() << "Unable to read!";
    Fail(false);
    return;
  }
  // The count is capped at the buffer's size so that the length check below covers only bytes
  // really held. With kFrameLengthBytes + 10 bytes, a length field of 10 fits and 11 does not.
  const unsigned size = datagram ? std::min<unsigned>(count, datagram->size()) : 0;
  // The frame is the n bytes after the length field; bytes beyond them are
  // ignored, and a length the datagram cannot hold drops it.
  const bool fits = size >= kFrameLengthBytes && ReadFrameLength(datagram->data()) <= size - kFrameLengthBytes;
  if (fits) {
    const unsigned n = ReadFrameLength(datagram->data());
    BufferPtr frame = NewBuffer(n);
    if (n > 0) std::memcpy(frame->data(), datagram->data() + kFrameLengthBytes, n);
    // Runs with the recursive mutex held, so the callback may re-enter the reader on this thread;
    // StartReadOf checks running_ again afterwards.
    callback_(true, std::move(frame), n);
  } else {
    tovo::LogWrapper().stream() << "Dropping a datagram of " << count
                                << " bytes that holds no whole frame";
  }
  if (!datagram) datagram = NewBuffer(kDatagramBufferSize);
  StartReadOf(std::move(datagram));
}

}  // namespace vantor
