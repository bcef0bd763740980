#pragma once

#include <memory>

#include "messaging/channel_reader.h"

namespace vantor {

// Reads one frame per datagram: the n bytes after its length field n (bytes
// beyond them are ignored; a datagram that cannot hold them is dropped). Owns
// its channel until stopped; datagrams are delivered on the channel's
// listener thread. Created only by Create.
class PacketMessageReader : public ChannelReader<AsyncPacketSocket, PacketMessageReader> {
 public:
  void Start() override;

 private:
  friend class ChannelReader<AsyncPacketSocket, PacketMessageReader>;

  PacketMessageReader(std::shared_ptr<AsyncPacketSocket> socket, ReaderCallback callback);
  void StartReadOf(BufferPtr buffer);
  void OnRead(bool ok, unsigned count, BufferPtr datagram);
};

}  // namespace vantor
