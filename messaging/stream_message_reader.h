#pragma once

#include <cstdint>
#include <memory>

#include "messaging/channel_reader.h"

namespace vantor {

// Cuts a byte stream into frames by their length fields. Owns its channel until
// stopped; reads complete and frames are delivered on the channel's listener
// thread. Created only by Create, as a shared pointer.
class StreamMessageReader : public ChannelReader<AsyncStreamSocket, StreamMessageReader> {
 public:
  void Start() override;

 private:
  friend class ChannelReader<AsyncStreamSocket, StreamMessageReader>;

  StreamMessageReader(std::shared_ptr<AsyncStreamSocket> socket, ReaderCallback callback);
  void StartReadOf(BufferPtr buffer, unsigned n);
  void OnRead(bool ok, unsigned count, BufferPtr buffer);
  void OnLength();
  void ReadBody();
  void Deliver();
  void ReadNextLength();

  uint32_t expected_length_ = 0;
  uint32_t body_received_ = 0;  // bytes of the body already in the body buffer
  unsigned asked_ = 0;          // bytes the outstanding read asks for
  int state_ = 0;  // 0: reading a length field, 1: reading a body
  BufferPtr length_buffer_;
  BufferPtr body_buffer_;
};

}  // namespace vantor
