#pragma once

#include <cstdint>
#include <string>

#include "connections/jni/kel_commands.pb.h"
#include "messaging/async_socket.h"

namespace vantor {

using vantor_protos::CommandHeader;
using vantor_protos::KelMessage;

// Bytes in front of every envelope: its length, unsigned 32-bit little-endian.
constexpr unsigned kFrameLengthBytes = 4;

// Header builders: all three fields are always set, so every frame carries them.
CommandHeader MakeRequestHeader(uint32_t message_id, uint32_t sequence);
// Repeats the request's id and sequence as they stand.
CommandHeader MakeResponseHeader(const CommandHeader& request);
CommandHeader MakeAutoHeader(uint32_t message_id, uint32_t sequence);

// One whole frame (length, then the envelope), ready for any channel. Required
// fields are not checked; both envelope fields are always written.
BufferPtr SerializeKelMessage(const CommandHeader& header, const std::string& payload);

// Reads the little-endian length field at `bytes` (at least 4 bytes there).
uint32_t ReadFrameLength(const uint8_t* bytes);

}  // namespace vantor
