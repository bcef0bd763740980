/*
 * Presents one peer of a shared UDP socket as a packet channel by forwarding each call with the
 * peer's address. Reads are armed and removed under this object's raw pointer.
 */
#include "messaging/posix_async_socket_udp.h"

#include "messaging/multiplexing_udp_socket.h"

namespace vantor {

PosixAsyncSocketUdp::PosixAsyncSocketUdp(std::shared_ptr<MultiplexingUdpSocket> socket,
                                         std::shared_ptr<sockaddr> peer)
    : socket_(std::move(socket)), peer_(std::move(peer)) {}

// The socket was given a raw pointer to this object, so the read must be removed before the
// object's memory goes.
PosixAsyncSocketUdp::~PosixAsyncSocketUdp() { Close(); }

void PosixAsyncSocketUdp::Write(BufferPtr buffer, unsigned len, WriteCompletion completion) {
  socket_->SendTo(peer_, std::move(buffer), len, std::move(completion));
}

std::shared_ptr<sockaddr> PosixAsyncSocketUdp::GetAddress() { return peer_; }

void PosixAsyncSocketUdp::Close() { socket_->RemoveReaderOf(this, peer_); }

void PosixAsyncSocketUdp::Read(BufferPtr buffer, ReadCompletion completion) {
  socket_->ArmRead(this, peer_, std::move(buffer), std::move(completion));
}

}  // namespace vantor
