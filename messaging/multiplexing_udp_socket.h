#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "messaging/async_socket.h"
#include "messaging/delivery_tracker.h"

namespace vantor {

class DescriptorListener;

// One UDP socket shared by every peer of a service: sends datagrams to any
// address and hands each received datagram to the read armed for its sender.
// Owns the socket; always held by shared pointers (its creator and every
// PosixAsyncSocketUdp on it). Any thread may call it; reads complete on the
// listener thread, sends on the sending thread, with no lock of this socket
// held.
class MultiplexingUdpSocket : public std::enable_shared_from_this<MultiplexingUdpSocket> {
 public:
  // The largest datagram received whole; longer ones arrive cut to it, and
  // longer sends are refused.
  static constexpr unsigned kMaxDatagram = 2048;

  // A socket bound to bind_address when one is given; empty on failure.
  static std::shared_ptr<MultiplexingUdpSocket> Create(std::shared_ptr<sockaddr> bind_address,
                                                       std::shared_ptr<DescriptorListener> listener);

  MultiplexingUdpSocket(int fd, std::shared_ptr<DescriptorListener> listener);
  ~MultiplexingUdpSocket();
  MultiplexingUdpSocket(const MultiplexingUdpSocket&) = delete;
  MultiplexingUdpSocket& operator=(const MultiplexingUdpSocket&) = delete;

  // Arms one read for the next datagram from peer; replaces (without calling)
  // a read already armed for that address. A buffer shorter than
  // kMaxDatagram is grown to it.
  void Read(std::shared_ptr<sockaddr> peer, BufferPtr buffer, ReadCompletion completion);
  // Sends the first len bytes as one datagram; a partial send counts as failed.
  void SendTo(std::shared_ptr<sockaddr> peer, BufferPtr buffer, unsigned len, WriteCompletion completion);
  // Forgets the peer's entry; its armed read is dropped without being called.
  void RemoveReader(std::shared_ptr<sockaddr> peer);
  // Final: deregisters, fails every armed read, closes the socket.
  void Close();

  // The port the socket is bound to, in host order; 0 when unknown.
  int GetLocalPort();

 private:
  friend class PosixAsyncSocketUdp;
  struct Reader {
    BufferPtr buffer;
    ReadCompletion completion;
    const void* owner = nullptr;
  };

  static std::string AddressKey(const sockaddr* address);
  void ArmRead(const void* owner, const std::shared_ptr<sockaddr>& peer, BufferPtr buffer,
               ReadCompletion completion);
  void RemoveReaderOf(const void* owner, const std::shared_ptr<sockaddr>& peer);
  void OnReadable(int fd);
  // Read mutex held: stays registered while any read is armed.
  void SettleRegistration();

  // Lock order: read_mutex_, then write_mutex_, then the listener's own lock.
  // No completion runs with any of them held; RemoveReader and Close from
  // another thread wait, holding none, for a delivery to that peer (Close:
  // to any peer) in progress to return.
  std::recursive_mutex read_mutex_;
  std::map<std::string, Reader> readers_;
  bool reading_ = false;
  bool registered_ = false;
  DeliveryTracker delivery_;
  std::recursive_mutex write_mutex_;
  std::shared_ptr<DescriptorListener> listener_;
  int fd_;
};

}  // namespace vantor
