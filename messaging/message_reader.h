#pragma once

#include <functional>

#include "messaging/async_socket.h"

namespace vantor {

// Receives one envelope: with ok, the first `len` bytes of `frame` (which may be
// longer); without, the channel has ended (null frame, len 0). Returns a buffer
// for the reader to keep (the stream reader reuses it for the next body).
using ReaderCallback = std::function<BufferPtr(bool ok, BufferPtr frame, unsigned len)>;

// The largest envelope a datagram can carry: a datagram is read into 2048 bytes.
constexpr unsigned kDatagramBufferSize = 2048;
constexpr unsigned kMaxDatagramFrameLength = kDatagramBufferSize - 4;
// A stream length above this is taken as a broken channel rather than a frame.
constexpr unsigned kMaxStreamFrameLength = 16u * 1024 * 1024;

// Turns a channel into frames for one callback. Readers are held by shared
// pointers; every read they issue holds only a weak reference to them.
class MessageReader {
 public:
  virtual ~MessageReader() = default;
  virtual bool IsRunning() = 0;
  virtual void Start() = 0;
  // Waits for a delivery in progress, then closes and releases the channel.
  // After it returns the callback is not called again.
  virtual void Stop() = 0;
};

}  // namespace vantor
