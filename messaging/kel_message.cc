#include "messaging/kel_message.h"

#include <google/protobuf/stubs/logging.h>

namespace vantor {
namespace {

// A payload that fails to parse must leave no log line of the runtime's own.
// Installed at load, before any thread can be inside the runtime.
void DropProtobufLog(google::protobuf::LogLevel, const char*, int, const std::string&) {}

struct ProtobufLogSilencer {
  ProtobufLogSilencer() { google::protobuf::SetLogHandler(&DropProtobufLog); }
};
const ProtobufLogSilencer silence_protobuf_log;

CommandHeader MakeHeader(uint32_t message_id, vantor_protos::MessageType type, uint32_t sequence) {
  CommandHeader header;
  header.set_message_id(message_id);
  header.set_type(type);
  header.set_sequence(sequence);
  return header;
}

}  // namespace

CommandHeader MakeRequestHeader(uint32_t message_id, uint32_t sequence) {
  return MakeHeader(message_id, vantor_protos::REQUEST, sequence);
}

CommandHeader MakeResponseHeader(const CommandHeader& request) {
  return MakeHeader(request.message_id(), vantor_protos::RESPONSE, request.sequence());
}

CommandHeader MakeAutoHeader(uint32_t message_id, uint32_t sequence) {
  return MakeHeader(message_id, vantor_protos::AUTO, sequence);
}

BufferPtr SerializeKelMessage(const CommandHeader& header, const std::string& payload) {
  KelMessage message;
  *message.mutable_header() = header;
  message.set_payload(payload);
  const size_t n = message.ByteSizeLong();
  BufferPtr frame = NewBuffer(static_cast<unsigned>(n + kFrameLengthBytes));
  uint8_t* bytes = frame->data();
  for (unsigned i = 0; i < kFrameLengthBytes; ++i) bytes[i] = static_cast<uint8_t>(n >> (8 * i));
  // Sized from the computed length, so the encoding always fits.
  message.SerializeWithCachedSizesToArray(bytes + kFrameLengthBytes);
  return frame;
}

uint32_t ReadFrameLength(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace vantor
