#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "messaging/async_socket.h"
#include "runtime/scoped_release.h"

namespace vantor {
class DescriptorListener;
class PosixStreamPipe;
}  // namespace vantor

namespace tovo_orlith {

// The byte stream of the IPC channel: the native ends of the pipe pair, with
// a bound on the bytes that wait for the Java side to read them. Owned by the
// IPC sender. Reads complete on the listener thread; writes come from it
// (responses) and from the managers' workers (events); any thread may close.
//
// What happens when the Java side reads slowly or not at all:
// - The pipe's writes are drained by a loop thread of the channel's own, so
//   they go out as the Java side reads whatever the listener thread is
//   doing (it may wait in a send for room, or for a manager to stop). What
//   the pipe does not take waits in order; the IPC bytes and their order are
//   unchanged.
// - While more than kMaxQueuedBytes wait, no further request is read, so a
//   Java side that keeps writing fills its own pipe and blocks there, as a
//   TCP peer would; reading starts again once the backlog is down to
//   kResumeBelowBytes. Responses are never held: the listener thread never
//   waits here, and the requests it reads while paused are the few already
//   read ahead.
// - An event written off the listener thread while kMaxQueuedBytes or more
//   wait waits for room, however long the Java side takes: nothing is
//   dropped, and the worker that writes it stops handling its manager's
//   messages meanwhile, so the peers' messages stay unread and the peers are
//   held back in turn. The wait ends with room, with Close, or when the
//   writer's own ScopedWriteRelease says so (a manager being stopped), and
//   then the event is queued past the bound.
// So the native memory held for the Java side stays under kMaxQueuedBytes plus
// one event per waiting writer and a few responses.
class IpcPipeChannel : public vantor::AsyncStreamSocket {
 public:
  static constexpr size_t kMaxQueuedBytes = 4 * 1024 * 1024;
  static constexpr size_t kResumeBelowBytes = kMaxQueuedBytes / 2;

  // A write of a thread that holds one and waits for room ends its wait (and
  // is queued past the bound) once the release returns true. It is asked
  // under the channel's lock and must take only leaf locks;
  // WakeWaitingWriters makes waiting writers ask it again.
  using ScopedWriteRelease = tovo::ScopedRelease<struct IpcWrite>;

  // Makes the two pipes as PosixStreamPipe::Create does, with the native
  // write end non-blocking (the Java side's ends stay blocking) and drained
  // by a loop thread of its own; null on failure, with the outputs unchanged.
  static std::unique_ptr<IpcPipeChannel> Create(int* peer_read_fd, int* peer_write_fd,
                                                std::shared_ptr<vantor::DescriptorListener> listener);

  // `listener` drives `pipe`, whose writes must not block; the listener's
  // loop thread is the one that never waits here. `writer`, when given, is
  // the pipe's write listener, kept running while the channel lives.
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
  // Also ends every wait for room.
  void Close() override;

  // Bytes of writes not yet taken whole by the pipe: queued, or partly
  // written. Reading is paused and resumed by the bound alone (the hooks of
  // the base do nothing here).
  size_t QueuedWriteBytes() const override;

  // Any thread.
  void WakeWaitingWriters() const;
  // Closed, or the Java side has closed one of its ends (seen without reading).
  bool JavaSideGone() const;

  // Test hooks: whether requests are not being read for the backlog, and how
  // many writers wait for room.
  bool ReadingPaused() const;
  int WaitingWriters() const;

 private:
  class Flow;
  std::shared_ptr<Flow> flow_;
};

}  // namespace tovo_orlith
