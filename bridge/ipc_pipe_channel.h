#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "messaging/async_socket.h"

namespace vantor {
class DescriptorListener;
class PosixStreamPipe;
}  // namespace vantor

namespace tovo_orlith {

// The byte stream of the IPC channel: the native ends of the pipe pair, with
// a bound on the responses that wait for the Java side to read them. Owned by
// the IPC sender. Reads complete on the listener thread; responses are
// written by the IPC dispatch thread, events by the managers' workers; any
// thread may close.
//
// What happens when the Java side reads slowly or not at all:
// - No write waits here, on any thread. The pipe's writes are drained by a
//   loop thread of the channel's own as the Java side reads; what the pipe
//   does not take waits in order, and the IPC bytes and their order are
//   unchanged.
// - Responses (written under a ScopedResponseWrite) are what the native side
//   owes for requests it has read. While more than kMaxOwedResponseBytes of
//   them wait, no further request is read, so a Java side that keeps writing
//   requests without reading fills its own pipe and blocks there, as a TCP
//   peer would; reading starts again once they are down to
//   kResumeBelowBytes.
// - Events never stop the reading: a Java side that writes and reads on one
//   thread must always find its writes taken, or it would read no events.
//   What bounds them is where they come from: a message's event keeps the
//   message's delivery token until the pipe has taken it, so the
//   connection's delivery bound stops reading that peer and TCP holds it back.
class IpcPipeChannel : public vantor::AsyncStreamSocket {
 public:
  static constexpr size_t kMaxOwedResponseBytes = 4 * 1024 * 1024;
  static constexpr size_t kResumeBelowBytes = kMaxOwedResponseBytes / 2;

  // Marks the writes of this thread, while it lives, as responses. Made and
  // destroyed on one thread, on the stack.
  class ScopedResponseWrite {
   public:
    ScopedResponseWrite();
    ~ScopedResponseWrite();
    ScopedResponseWrite(const ScopedResponseWrite&) = delete;
    ScopedResponseWrite& operator=(const ScopedResponseWrite&) = delete;
    static bool Active();

   private:
    const bool outer_;
  };

  // Makes the two pipes as PosixStreamPipe::Create does, with the native
  // write end non-blocking (the Java side's ends stay blocking) and drained
  // by a loop thread of its own; null on failure, with the outputs unchanged.
  static std::unique_ptr<IpcPipeChannel> Create(int* peer_read_fd, int* peer_write_fd,
                                                std::shared_ptr<vantor::DescriptorListener> listener);

  // `listener` drives `pipe`, whose writes must not block. `writer`, when
  // given, is the pipe's write listener, kept running while the channel lives.
  IpcPipeChannel(std::unique_ptr<vantor::PosixStreamPipe> pipe,
                 std::shared_ptr<vantor::DescriptorListener> listener,
                 std::shared_ptr<vantor::DescriptorListener> writer = nullptr);
  ~IpcPipeChannel() override;
  IpcPipeChannel(const IpcPipeChannel&) = delete;
  IpcPipeChannel& operator=(const IpcPipeChannel&) = delete;

  void Read(vantor::BufferPtr buffer, unsigned len, vantor::ReadCompletion completion) override;
  void Write(vantor::BufferPtr buffer, unsigned len, vantor::WriteCompletion completion) override;
  void WriteUrgent(vantor::BufferPtr buffer, unsigned len,
                   vantor::WriteCompletion completion) override;
  std::shared_ptr<sockaddr> GetAddress() override { return nullptr; }
  void Close() override;

  // Bytes of writes not yet taken whole by the pipe: queued, or partly
  // written. Reading is paused and resumed by the responses' bound alone (the
  // hooks of the base do nothing here).
  size_t QueuedWriteBytes() const override;
  // Of those, the bytes of responses.
  size_t OwedResponseBytes() const;

  // Closed, or the Java side has closed one of its ends (seen without
  // reading). Any thread.
  bool JavaSideGone() const;

  // Test hook: whether requests are not being read for the owed responses.
  bool ReadingPaused() const;

 private:
  class Flow;
  std::shared_ptr<Flow> flow_;
};

}  // namespace tovo_orlith
