#pragma once

#include <sys/socket.h>

#include <memory>

#include "messaging/async_socket.h"

namespace vantor {

class MultiplexingUdpSocket;

// One peer's datagram channel on a shared MultiplexingUdpSocket. Shares the
// socket and does not close it; Close only forgets this peer's read. Thread
// rules as for MultiplexingUdpSocket.
class PosixAsyncSocketUdp : public AsyncPacketSocket {
 public:
  PosixAsyncSocketUdp(std::shared_ptr<MultiplexingUdpSocket> socket, std::shared_ptr<sockaddr> peer);
  ~PosixAsyncSocketUdp() override;
  PosixAsyncSocketUdp(const PosixAsyncSocketUdp&) = delete;
  PosixAsyncSocketUdp& operator=(const PosixAsyncSocketUdp&) = delete;

  void Write(BufferPtr buffer, unsigned len, WriteCompletion completion) override;
  std::shared_ptr<sockaddr> GetAddress() override;
  void Close() override;
  void Read(BufferPtr buffer, ReadCompletion completion) override;

 private:
  std::shared_ptr<MultiplexingUdpSocket> socket_;
  std::shared_ptr<sockaddr> peer_;
};

}  // namespace vantor
