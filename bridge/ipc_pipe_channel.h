#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "messaging/async_socket.h"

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
// - Writes never block: what the pipe does not take waits in order and goes
//   out as the Java side reads. The IPC bytes and their order are unchanged.
// - While more than kMaxQueuedBytes wait, no further request is read, so a
//   Java side that keeps writing fills its own pipe and blocks there, as a
//   TCP peer would; reading starts again once the backlog is down to
//   kResumeBelowBytes. Responses are never held or dropped: the listener
//   thread never waits here, and the requests it reads while paused are the
//   few already read ahead.
// - An event written off the listener thread when kMaxQueuedBytes or more
//   are waiting waits up to kEventRoomWait for room. If the Java side still
//   has not made room, the event is dropped, and so is every later event until there is
//   room again, at once and without waiting; one log line says that events are
//   being dropped, and one, once room is back, how many were. Dropped events
//   leave a gap in the one-way sequence numbers the Java side sees.
// So the native memory held for the Java side stays under kMaxQueuedBytes plus
// one event and a few responses, and a manager's worker waits at most
// kEventRoomWait per episode of a Java side that reads nothing.
class IpcPipeChannel : public vantor::AsyncStreamSocket {
 public:
  static constexpr size_t kMaxQueuedBytes = 4 * 1024 * 1024;
  static constexpr size_t kResumeBelowBytes = kMaxQueuedBytes / 2;
  static constexpr std::chrono::milliseconds kEventRoomWait{1000};

  // Makes the two pipes as PosixStreamPipe::Create does, with the native
  // write end non-blocking (the Java side's ends stay blocking); null on
  // failure, with the outputs unchanged.
  static std::unique_ptr<IpcPipeChannel> Create(int* peer_read_fd, int* peer_write_fd,
                                                std::shared_ptr<vantor::DescriptorListener> listener);

  // `listener` drives `pipe`, whose writes must not block; the listener's
  // loop thread is the one that never waits here.
  IpcPipeChannel(std::unique_ptr<vantor::PosixStreamPipe> pipe,
                 std::shared_ptr<vantor::DescriptorListener> listener);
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
  // written. Reading is paused and resumed by the bound alone (the hooks of
  // the base do nothing here).
  size_t QueuedWriteBytes() const override;

  // Test hooks: whether requests are not being read for the backlog, and the
  // events dropped so far.
  bool ReadingPaused() const;
  uint64_t DroppedEvents() const;

 private:
  class Flow;
  std::shared_ptr<Flow> flow_;
};

}  // namespace tovo_orlith
