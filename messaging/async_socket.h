#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace vantor {

// The one byte buffer of the framework; moved through every read, write and
// completion, so whoever holds the pointer owns the bytes.
using BufferPtr = std::unique_ptr<std::vector<uint8_t>>;

inline BufferPtr NewBuffer(unsigned n) { return std::make_unique<std::vector<uint8_t>>(n); }
inline BufferPtr EmptyBuffer() { return BufferPtr(); }

using ReadCompletion = std::function<void(bool ok, unsigned count, BufferPtr buffer)>;
using WriteCompletion = std::function<void(bool ok, BufferPtr buffer)>;

// A channel that frames are written to. Every operation completes exactly once.
class AsyncWriteSocket {
 public:
  virtual ~AsyncWriteSocket() = default;
  virtual void Write(BufferPtr buffer, unsigned len, WriteCompletion completion) = 0;
  // The peer's address, or an empty pointer for a channel without one.
  virtual std::shared_ptr<sockaddr> GetAddress() = 0;
  virtual void Close() = 0;
};

// A byte stream: a read completes with exactly `len` bytes, or fails.
// The flow-control hooks default to a channel without a queue of its own and
// without a way to stop taking bytes; StreamBasedFd implements them.
class AsyncStreamSocket : public AsyncWriteSocket {
 public:
  virtual void Read(BufferPtr buffer, unsigned len, ReadCompletion completion) = 0;
  // A write queued ahead of every write that has not started yet.
  virtual void WriteUrgent(BufferPtr buffer, unsigned len, WriteCompletion completion) {
    Write(std::move(buffer), len, std::move(completion));
  }
  // Bytes accepted by the writes and not yet handed to the system.
  virtual size_t QueuedWriteBytes() const { return 0; }
  // Stop and restart taking bytes from the peer; idempotent.
  virtual void PauseReading() {}
  virtual void ResumeReading() {}
  // Called from inside a read completion whose handler only hands the frame
  // on: the writes it issues may wait for those of the completions after it,
  // until one of them calls ReleaseHeldWrites or the bytes read so far are
  // served, so that a burst of such frames is answered in one write.
  virtual void HoldWrites() {}
  // Sends at once what completions held, before a handler that may take time.
  virtual void ReleaseHeldWrites() {}
  // `on_failure` runs (on the writing thread, with no channel lock held, after
  // the failed writes' completions) each time the system refuses a write for
  // good: the peer reset or closed the stream. A channel that stops reading
  // would not notice that otherwise. It also runs (on the listener thread)
  // when the system reports the stream reset while reading is paused. Set
  // once, before writes begin.
  virtual void SetWriteFailureHandler(std::function<void()> /*on_failure*/) {}
  // The close that ends this stream resets it, so the peer sees the end at
  // once rather than behind the bytes still buffered for it.
  virtual void ResetOnClose() {}
  // How many bytes of this side's writes the other end has taken so far: a
  // TCP peer's acknowledged bytes (which stop when it stops reading and its
  // window closes, however much our own send buffer still accepts), else the
  // bytes written. Only its changes mean anything.
  virtual uint64_t BytesTaken() { return 0; }
  // Bytes handed to the system that the other end has not taken yet (a TCP
  // socket's send queue); 0 where the system does not tell.
  virtual size_t UntakenBytes() { return 0; }
};

// A datagram channel: a read completes with one datagram, cut to the buffer.
class AsyncPacketSocket : public AsyncWriteSocket {
 public:
  virtual void Read(BufferPtr buffer, ReadCompletion completion) = 0;
};

}  // namespace vantor
