#include "messaging/posix_stream_pipe.h"

#include <unistd.h>

#include "messaging/posix_io.h"

namespace vantor {
namespace {

int ReadPipe(int fd, void* data, unsigned size) { return static_cast<int>(read(fd, data, size)); }

}  // namespace

std::unique_ptr<PosixStreamPipe> PosixStreamPipe::Create(int* peer_read_fd, int* peer_write_fd,
                                                         std::shared_ptr<DescriptorListener> listener) {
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
  return std::make_unique<PosixStreamPipe>(from_peer[0], to_peer[1], std::move(listener));
}

PosixStreamPipe::PosixStreamPipe(int read_fd, int write_fd, std::shared_ptr<DescriptorListener> listener)
    : StreamBasedFd(read_fd, write_fd, ReadPipe, WriteWithoutSigpipe, std::move(listener)) {}

PosixStreamPipe::~PosixStreamPipe() { Close(); }

std::shared_ptr<sockaddr> PosixStreamPipe::GetAddress() { return nullptr; }

}  // namespace vantor
