#pragma once

#include <sys/socket.h>

#include <memory>

#include "messaging/stream_based_fd.h"

namespace vantor {

// A connected TCP socket as a stream channel. Owns the socket; thread rules
// as for StreamBasedFd. Sends never raise SIGPIPE and never block.
class PosixAsyncSocketTcp : public StreamBasedFd {
 public:
  // Blocking connect to an IPv4 peer on the calling thread; null on failure.
  static std::unique_ptr<PosixAsyncSocketTcp> Connect(std::shared_ptr<sockaddr> peer,
                                                      std::shared_ptr<DescriptorListener> listener);

  PosixAsyncSocketTcp(int sock, std::shared_ptr<DescriptorListener> listener,
                      std::shared_ptr<sockaddr> peer);
  ~PosixAsyncSocketTcp() override;

  std::shared_ptr<sockaddr> GetAddress() override;

 private:
  std::shared_ptr<sockaddr> peer_;
};

}  // namespace vantor
