#include "messaging/multiplexing_udp_socket.h"

#include <arpa/inet.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "messaging/descriptor_listener.h"
#include "messaging/posix_io.h"
#include "runtime/log.h"

namespace vantor {
namespace {

// Receive buffer asked for (the system caps it at its maximum): every peer's
// datagrams share the one socket, and a burst that arrives while the
// listener thread is not scheduled is dropped once the buffer is full. The
// usual default holds only a few hundred small datagrams.
constexpr int kReceiveBufferBytes = 2 * 1024 * 1024;

// Datagrams taken by one receive.
constexpr unsigned kDatagramsPerReceive = 16;

}  // namespace

std::shared_ptr<MultiplexingUdpSocket> MultiplexingUdpSocket::Create(std::shared_ptr<sockaddr> bind_address,
                                                                     std::shared_ptr<DescriptorListener> listener) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    tovo::LogWrapper().stream() << "Could not allocate socket";
    return nullptr;
  }
  const int receive_buffer = kReceiveBufferBytes;
  // Best effort: without it the socket works with the default buffer.
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  if (bind_address && bind(fd, bind_address.get(), sizeof(sockaddr_in)) != 0) {
    tovo::LogWrapper().stream() << "Could not bind: " << ErrnoText(errno);
    close(fd);
    return nullptr;
  }
  return std::make_shared<MultiplexingUdpSocket>(fd, std::move(listener));
}

MultiplexingUdpSocket::MultiplexingUdpSocket(int fd, std::shared_ptr<DescriptorListener> listener)
    : listener_(std::move(listener)), fd_(fd) {}

MultiplexingUdpSocket::~MultiplexingUdpSocket() { Close(); }

// The address in dotted decimal and the port field as stored (network order):
// it only has to come out the same for a peer given to Read and for a sender.
std::string MultiplexingUdpSocket::AddressKey(const sockaddr* address) {
  sockaddr_in in;
  std::memcpy(&in, address, sizeof(in));
  char text[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(in.sin_port);
}

void MultiplexingUdpSocket::Read(std::shared_ptr<sockaddr> peer, BufferPtr buffer, ReadCompletion completion) {
  ArmRead(nullptr, peer, std::move(buffer), std::move(completion));
}

void MultiplexingUdpSocket::ArmRead(const void* owner, const std::shared_ptr<sockaddr>& peer, BufferPtr buffer,
                                    ReadCompletion completion) {
  // A replaced read is dropped without being called, after the lock is released.
  Reader displaced;
  bool refused = false;
  {
    std::lock_guard<std::recursive_mutex> lock(read_mutex_);
    if (fd_ == -1 || !peer) {
      refused = true;
    } else {
      if (!buffer) buffer = NewBuffer(kMaxDatagram);
      if (buffer->size() < kMaxDatagram) buffer->resize(kMaxDatagram);
      Reader& reader = readers_[AddressKey(peer.get())];
      displaced = std::move(reader);
      reader = Reader{std::move(buffer), std::move(completion), owner};
      reading_ = true;
      if (!registered_) {
        std::weak_ptr<MultiplexingUdpSocket> weak = weak_from_this();
        listener_->AddReadFd(fd_, "Readable Socket", [weak](int fd) {
          if (auto socket = weak.lock()) socket->OnReadable(fd);
        });
        registered_ = true;
      }
    }
  }
  if (refused) completion(false, 0, std::move(buffer));
}

void MultiplexingUdpSocket::OnReadable(int) {
  // One receive takes the datagram reported ready and those already queued
  // behind it (up to kDatagramsPerReceive, without waiting), so a burst costs
  // one system call and one pass of the listener per batch instead of per
  // datagram. Each then goes to its sender's reader in arrival order, as if
  // received alone (readers arm their next read inside the completion). Only
  // the listener's loop calls this, one call at a time per thread, so the
  // batch space is the thread's own.
  thread_local std::vector<uint8_t> space(kDatagramsPerReceive * kMaxDatagram);
  thread_local std::vector<sockaddr_in> senders(kDatagramsPerReceive);
  thread_local std::vector<iovec> pieces(kDatagramsPerReceive);
  thread_local std::vector<mmsghdr> headers(kDatagramsPerReceive);
  int received = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(read_mutex_);
    if (fd_ == -1) return;
    if (!reading_) {
      SettleRegistration();
      return;
    }
    for (unsigned i = 0; i < kDatagramsPerReceive; ++i) {
      pieces[i] = iovec{space.data() + i * kMaxDatagram, kMaxDatagram};
      senders[i] = sockaddr_in{};
      headers[i] = mmsghdr{};
      headers[i].msg_hdr.msg_name = &senders[i];
      headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      headers[i].msg_hdr.msg_iov = &pieces[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    received = recvmmsg(fd_, headers.data(), kDatagramsPerReceive, MSG_DONTWAIT, nullptr);
    if (received <= 0) {
      // A readiness report with nothing behind it is no lost datagram.
      if (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        tovo::LogWrapper().stream() << "Could not receive: " << ErrnoText(errno);
      }
      SettleRegistration();
      return;
    }
  }
  for (int i = 0; i < received; ++i) {
    ReadCompletion done;
    BufferPtr buffer;
    const unsigned count = headers[i].msg_len;
    {
      std::lock_guard<std::recursive_mutex> lock(read_mutex_);
      if (fd_ == -1) return;
      auto it = readers_.find(AddressKey(reinterpret_cast<sockaddr*>(&senders[i])));
      if (it == readers_.end() || !it->second.buffer) {
        tovo::LogWrapper().stream() << "No callback for sockaddr, ignoring packet";
        SettleRegistration();
        continue;
      }
      std::memcpy(it->second.buffer->data(), space.data() + i * kMaxDatagram, count);
      buffer = std::move(it->second.buffer);
      done = std::move(it->second.completion);
      delivery_.Begin(it->first);
    }
    done(true, count, std::move(buffer));
    delivery_.End();
    std::lock_guard<std::recursive_mutex> lock(read_mutex_);
    // The packet reader arms its next read from inside the completion.
    if (fd_ != -1) SettleRegistration();
  }
}

void MultiplexingUdpSocket::SettleRegistration() {
  reading_ = false;
  for (const auto& entry : readers_) {
    if (entry.second.buffer) reading_ = true;
  }
  if (!reading_ && registered_) {
    listener_->RemoveReadFd(fd_);
    registered_ = false;
  }
}

void MultiplexingUdpSocket::SendTo(std::shared_ptr<sockaddr> peer, BufferPtr buffer, unsigned len,
                                   WriteCompletion completion) {
  bool ok = false;
  {
    std::lock_guard<std::recursive_mutex> lock(write_mutex_);
    if (!peer || !buffer || len > buffer->size()) {
      tovo::LogWrapper().stream() << "Datagram of " << len << " bytes does not fit its buffer";
    } else if (len > kMaxDatagram) {
      // The receiving side would cut it and lose the frame's end.
      tovo::LogWrapper().stream() << "Datagram of " << len << " bytes exceeds " << kMaxDatagram;
    } else {
      ssize_t n = sendto(fd_, buffer->data(), len, MSG_DONTWAIT | MSG_NOSIGNAL, peer.get(), sizeof(sockaddr_in));
      if (n < 0) LogSocketError(errno);
      ok = n > 0 && static_cast<unsigned>(n) == len;
    }
  }
  completion(ok, std::move(buffer));
}

void MultiplexingUdpSocket::RemoveReader(std::shared_ptr<sockaddr> peer) { RemoveReaderOf(nullptr, peer); }

void MultiplexingUdpSocket::RemoveReaderOf(const void* owner, const std::shared_ptr<sockaddr>& peer) {
  if (!peer) return;
  const std::string key = AddressKey(peer.get());
  Reader removed;
  {
    std::lock_guard<std::recursive_mutex> lock(read_mutex_);
    auto it = readers_.find(key);
    if (it != readers_.end()) {
      // A channel only forgets its own read, not one that a newer channel
      // for the same address armed since.
      if (owner && it->second.owner != owner) return;
      removed = std::move(it->second);
      readers_.erase(it);
    }
  }
  // Once forgotten, the peer's reader hears of no datagram any more.
  delivery_.AwaitOthers(&key);
}

void MultiplexingUdpSocket::Close() {
  std::vector<std::pair<ReadCompletion, BufferPtr>> failed;
  {
    std::lock_guard<std::recursive_mutex> read_lock(read_mutex_);
    std::lock_guard<std::recursive_mutex> write_lock(write_mutex_);
    if (fd_ != -1) {
      if (registered_) {
        listener_->RemoveReadFd(fd_);
        registered_ = false;
      }
      if (reading_) {
        reading_ = false;
        for (auto& entry : readers_) {
          if (entry.second.buffer) failed.emplace_back(std::move(entry.second.completion), std::move(entry.second.buffer));
        }
      }
      close(fd_);
      fd_ = -1;
    }
  }
  // Also when closed already: a delivery may still be finishing.
  delivery_.AwaitOthers();
  for (auto& read : failed) {
    if (read.first) read.first(false, 0, std::move(read.second));
  }
}

int MultiplexingUdpSocket::GetLocalPort() {
  std::lock_guard<std::recursive_mutex> lock(read_mutex_);
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  if (fd_ == -1 || getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  return ntohs(local.sin_port);
}

}  // namespace vantor
