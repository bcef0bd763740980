#pragma once

#include <memory>

#include "messaging/stream_based_fd.h"

namespace vantor {

// How a pipe channel writes. kBlocking: a write waits while the pipe is
// full (on the writing thread, or on the listener thread for the rest of a
// queue). kNonBlocking: the write end is made non-blocking, so writes queue in
// order and continue when the pipe becomes writable, as on a TCP channel;
// no writer waits for the reader, and QueuedWriteBytes shows the backlog.
enum class PipeWrites { kBlocking, kNonBlocking };

// A stream channel over a pipe pair: reads one pipe, writes the other. Owns
// both descriptors; thread rules as for StreamBasedFd. Writes never raise
// SIGPIPE when the reader has gone.
class PosixStreamPipe : public StreamBasedFd {
 public:
  // Makes two pipes; the peer reads what the channel writes from
  // *peer_read_fd and writes what the channel reads into *peer_write_fd.
  // Null on failure, with nothing left open and the outputs unchanged. The
  // peer's two ends are blocking in either mode. `write_listener` as for
  // StreamBasedFd.
  static std::unique_ptr<PosixStreamPipe> Create(int* peer_read_fd, int* peer_write_fd,
                                                 std::shared_ptr<DescriptorListener> listener,
                                                 PipeWrites writes = PipeWrites::kBlocking,
                                                 std::shared_ptr<DescriptorListener> write_listener = nullptr);

  // With kNonBlocking, sets O_NONBLOCK on write_fd (its open file, which a
  // process sharing it sees too).
  PosixStreamPipe(int read_fd, int write_fd, std::shared_ptr<DescriptorListener> listener,
                  PipeWrites writes = PipeWrites::kBlocking,
                  std::shared_ptr<DescriptorListener> write_listener = nullptr);
  ~PosixStreamPipe() override;

  // Always empty: a pipe has no peer address.
  std::shared_ptr<sockaddr> GetAddress() override;
};

}  // namespace vantor
