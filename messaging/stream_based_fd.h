#pragma once

#include <functional>
#include <memory>

#include "messaging/async_socket.h"

namespace vantor {

class DescriptorListener;

// One raw system call: the number of bytes moved, 0, or a negative value with
// errno set.
using IoFunction = std::function<int(int fd, void* data, unsigned size)>;

// An asynchronous byte stream over one descriptor to read from and one to
// write to (they may be the same), driven by a DescriptorListener.
// Owns both descriptors and closes them on Close or destruction. Any thread
// may call Read, Write and Close; reads complete on the listener thread (a
// Read issued outside a completion that bytes already taken from the
// descriptor can serve completes on the calling thread), a write on the
// thread that writes its last byte: the writing thread, another writer of
// the channel, or the listener thread. Completions run with no channel or
// listener lock held and may call back into the channel. Writes issued while
// the channel is busy queue behind the others, reach the descriptor whole and
// in order, and leave gathered into as few system writes as it allows. A
// write issued by a read completion goes out at once when nothing else is in
// flight, else before the next read completion runs (a completion that held
// its writes: before the next one that does not hold, or at the end of the
// serving pass at the latest); a completion that waits
// for its own write sees it complete when the descriptor takes it at once
// (waiting for a descriptor that is full would stall the listener thread).
// A write after Close fails at once, without a system call.
class StreamBasedFd : public AsyncStreamSocket {
 public:
  // `write_listener`, when given, waits for writability instead of
  // `listener`, so the writes drain while `listener`'s thread is busy.
  StreamBasedFd(int read_fd, int write_fd, IoFunction read, IoFunction write,
                std::shared_ptr<DescriptorListener> listener,
                std::shared_ptr<DescriptorListener> write_listener = nullptr);
  ~StreamBasedFd() override;
  StreamBasedFd(const StreamBasedFd&) = delete;
  StreamBasedFd& operator=(const StreamBasedFd&) = delete;

  void Read(BufferPtr buffer, unsigned len, ReadCompletion completion) override;
  void Write(BufferPtr buffer, unsigned len, WriteCompletion completion) override;
  // Final: deregisters, fails what is pending, closes the descriptors.
  void Close() override;

  // Flow-control hooks; every one may be called on any thread, also from a
  // completion of this channel.
  // Like Write, but queued ahead of every queued write not yet started (after
  // earlier urgent ones); a write already partly written stays whole.
  void WriteUrgent(BufferPtr buffer, unsigned len, WriteCompletion completion) override;
  // Bytes accepted by Write and WriteUrgent and not yet written to the
  // descriptor, the unsent rest of a write in progress included. Lock-free.
  size_t QueuedWriteBytes() const override;
  // While paused the channel starts no system read (one already under way
  // ends normally), so the peer's sends back up in its transport. Bytes
  // already read ahead (at most 4 KiB) still complete reads; reads they
  // cannot fill wait. Resume re-arms reading. Both idempotent; Close while
  // paused fails a pending read as usual. While paused, a reset or hang-up
  // that the system reports runs the write failure handler once, without a
  // read (an orderly close by the peer alone does not: the frames it sent
  // before it are read on resuming).
  void PauseReading() override;
  void ResumeReading() override;
  // Held writes go out at the latest when the serving pass ends: before the
  // listener thread waits for the descriptor again.
  void HoldWrites() override;
  void ReleaseHeldWrites() override;
  void SetWriteFailureHandler(std::function<void()> on_failure) override;
  // A socket closed after this is reset (SO_LINGER of 0).
  void ResetOnClose() override;
  uint64_t BytesTaken() override;
  size_t UntakenBytes() override;
  // Whether the other end has gone in either direction, as far as the system
  // tells without a read or a write (a pipe's far end closed, a socket hung
  // up), or the channel is closed. Any thread.
  bool HungUp();

 private:
  class Channel;
  std::shared_ptr<Channel> channel_;
};

}  // namespace vantor
