/*
 * Builds a two-way stream channel from two one-way pipes, one for each direction. Create keeps one
 * end of each and gives the caller the opposite ends; reading, queueing and closing are left to
 * the stream channel.
 */
#include "messaging/posix_stream_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "messaging/posix_io.h"
#include "runtime/log.h"

namespace vantor {
namespace {

int ReadPipe(int fd, void* data, unsigned size) { return static_cast<int>(read(fd, data, size)); }

// Before the channel is built on it: the channel sees the flag and treats the
// descriptor like a socket's, whose writes never block.
int WriteEnd(int fd, PipeWrites writes) {
  if (writes == PipeWrites::kNonBlocking) {
    // The current flags are read first so that setting O_NONBLOCK keeps the others. If either call
    // fails, the descriptor is still used, and the channel, which tests the flag itself, handles
    // it as a blocking pipe.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      tovo::LogWrapper().stream() << "Unable to make the pipe's write end non-blocking: " << ErrnoText(errno);
    }
  }
  return fd;
}

}  // namespace

std::unique_ptr<PosixStreamPipe> PosixStreamPipe::Create(int* peer_read_fd, int* peer_write_fd,
                                                         std::shared_ptr<DescriptorListener> listener,
                                                         PipeWrites writes,
                                                         std::shared_ptr<DescriptorListener> write_listener) {
  // Index 0 is a pipe's read end and index 1 its write end.
  int to_peer[2];
  int from_peer[2];
  if (pipe(to_peer) != 0) return nullptr;
  if (pipe(from_peer) != 0) {
    close(to_peer[0]);
    close(to_peer[1]);
    return nullptr;
  }
  *peer_read_fd = to_peer[0];
  *peer_write_fd = from_peer[1];
  // The channel owns only these two ends; the peer's two are the caller's to close. The channel
  // sees end of stream only once every copy of from_peer[1] is closed.
  return std::make_unique<PosixStreamPipe>(from_peer[0], to_peer[1], std::move(listener), writes,
                                           std::move(write_listener));
}

PosixStreamPipe::PosixStreamPipe(int read_fd, int write_fd, std::shared_ptr<DescriptorListener> listener,
                                 PipeWrites writes, std::shared_ptr<DescriptorListener> write_listener)
    : StreamBasedFd(read_fd, WriteEnd(write_fd, writes), ReadPipe, WriteWithoutSigpipe, std::move(listener),
                    std::move(write_listener)) {}

PosixStreamPipe::~PosixStreamPipe() { Close(); }

std::shared_ptr<sockaddr> PosixStreamPipe::GetAddress() { return nullptr; }

}  // namespace vantor
