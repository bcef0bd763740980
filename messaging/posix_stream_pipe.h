#pragma once

#include <memory>

#include "messaging/stream_based_fd.h"

namespace vantor {

// A stream channel over a pipe pair: reads one pipe, writes the other. Owns
// both descriptors; thread rules as for StreamBasedFd. Writes block while the
// pipe is full and never raise SIGPIPE when the reader has gone.
class PosixStreamPipe : public StreamBasedFd {
 public:
  // Makes two pipes; the peer reads what the channel writes from
  // *peer_read_fd and writes what the channel reads into *peer_write_fd.
  // Null on failure, with nothing left open and the outputs unchanged.
  static std::unique_ptr<PosixStreamPipe> Create(int* peer_read_fd, int* peer_write_fd,
                                                 std::shared_ptr<DescriptorListener> listener);

  PosixStreamPipe(int read_fd, int write_fd, std::shared_ptr<DescriptorListener> listener);
  ~PosixStreamPipe() override;

  // Always empty: a pipe has no peer address.
  std::shared_ptr<sockaddr> GetAddress() override;
};

}  // namespace vantor
