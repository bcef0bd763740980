/*
 * Pins down the bytes of a framed message: a 4-byte little-endian length, then a protobuf envelope
 * with the header as field 1 and the payload as field 2. The first tests build frames from headers
 * and compare them with literal bytes, and the later ones parse hand-written wire data and check
 * what is kept. Because expected bytes are spelled out, a change in field numbers, field order or
 * in which defaults are written shows up as a failure.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messaging/kel_message.h"

namespace vantor {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the bytes out, so the frame's owning pointer can go at return.
Bytes Frame(const CommandHeader& header, const std::string& payload) {
  BufferPtr frame = SerializeKelMessage(header, payload);
  return *frame;
}

struct FrameCase {
  const char* name;
  CommandHeader header;
  std::string payload;
  Bytes bytes;
};

TEST(Envelope, FramesMatchTheWireLayoutByteForByte) {
  const CommandHeader request = MakeRequestHeader(5, 1);
  // In the first case 0x0A counts the 10 bytes after the length field: 2 + 6 for the header and 2
  // for an empty payload, which is still written. Varints carry 7 bits a byte, low bits first:
  // 8193 = 64 * 128 + 1 becomes 81 40, and 300 = 2 * 128 + 44 becomes AC 02.
  const std::vector<FrameCase> cases = {
      {"request", request, "",
       {0x0A, 0, 0, 0, 0x0A, 0x06, 0x08, 0x05, 0x10, 0x01, 0x18, 0x01, 0x12, 0x00}},
      {"response", MakeResponseHeader(request), "",
       {0x0A, 0, 0, 0, 0x0A, 0x06, 0x08, 0x05, 0x10, 0x02, 0x18, 0x01, 0x12, 0x00}},
      {"one-way", MakeAutoHeader(8193, 0), "",
       {0x0B, 0, 0, 0, 0x0A, 0x07, 0x08, 0x81, 0x40, 0x10, 0x03, 0x18, 0x00, 0x12, 0x00}},
      {"request with payload", MakeRequestHeader(4, 7), std::string("\x0A\x02hi", 4),
       {0x0E, 0, 0, 0, 0x0A, 0x06, 0x08, 0x04, 0x10, 0x01, 0x18, 0x07, 0x12, 0x04, 0x0A, 0x02,
        0x68, 0x69}},
      {"sequence 300", MakeAutoHeader(0, 300), "",
       {0x0B, 0, 0, 0, 0x0A, 0x07, 0x08, 0x00, 0x10, 0x03, 0x18, 0xAC, 0x02, 0x12, 0x00}},
      {"largest sequence", MakeRequestHeader(1, 4294967295u), "",
       {0x0E, 0, 0, 0, 0x0A, 0x0A, 0x08, 0x01, 0x10, 0x01, 0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F,
        0x12, 0x00}},
  };
  for (const FrameCase& c : cases) {
    EXPECT_EQ(Frame(c.header, c.payload), c.bytes) << c.name;
  }
}

TEST(Envelope, LengthFieldIsLittleEndian) {
  // Header 8 bytes, payload key and 2-byte length, 289 payload bytes: 300 in all.
  const Bytes frame = Frame(MakeRequestHeader(5, 1), std::string(289, 'x'));
  // Fatal, since the lines below read the first four bytes. 300 is 0x012C, so the low byte 2C
  // comes first, and the length does not count its own 4 bytes.
  ASSERT_EQ(frame.size(), 304u);
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 4), (Bytes{0x2C, 0x01, 0x00, 0x00}));
  EXPECT_EQ(ReadFrameLength(frame.data()), 300u);
}

TEST(Envelope, ResponseRepeatsIdAndSequenceAsTheyStand) {
  // The largest 32-bit value would expose a narrowing or a signed conversion on the way.
  CommandHeader request = MakeRequestHeader(9, 4294967295u);
  CommandHeader response = MakeResponseHeader(request);
  EXPECT_EQ(response.message_id(), 9u);
  EXPECT_EQ(response.sequence(), 4294967295u);
  EXPECT_EQ(response.type(), vantor_protos::RESPONSE);

  CommandHeader unset;  // nothing set: the defaults are copied, and now present
  response = MakeResponseHeader(unset);
  EXPECT_TRUE(response.has_message_id() && response.has_sequence());
  EXPECT_EQ(response.sequence(), 0u);
}

TEST(Envelope, UnknownTypeParsesAsUnsetAndSurvivesReserialization) {
  // Header: id 5, type 7 (not a MessageType), sequence 1.
  const std::string wire("\x08\x05\x10\x07\x18\x01", 6);
  CommandHeader header;
  (void)header.ParseFromString(wire);
  // Protobuf keeps an unlisted enum value among the unknown fields, which are written after the
  // known ones; that is why type 7 moves to the end below.
  EXPECT_FALSE(header.has_type());
  EXPECT_EQ(header.type(), vantor_protos::UNKNOWN);
  EXPECT_EQ(header.message_id(), 5u);
  EXPECT_EQ(header.SerializePartialAsString(), std::string("\x08\x05\x18\x01\x10\x07", 6));
}

TEST(Envelope, UnknownFieldsSurviveARoundTrip) {
  // Envelope with the known fields and field 15 (varint 42) in both messages.
  const std::string header_wire("\x08\x01\x10\x01\x18\x02\x78\x2A", 8);
  // The key byte 0x78 is 15 * 8 + 0: field 15, varint. It stands last in both messages, where
  // unknown fields are written, so the round trip can match byte for byte.
  std::string envelope_wire;
  envelope_wire += '\x0A';
  envelope_wire += static_cast<char>(header_wire.size());
  envelope_wire += header_wire;
  envelope_wire += std::string("\x12\x01z\x78\x2A", 5);
  KelMessage message;
  ASSERT_TRUE(message.ParseFromString(envelope_wire));
  EXPECT_EQ(message.SerializePartialAsString(), envelope_wire);

  // And through the frame writer, from a parsed header.
  const Bytes frame = Frame(message.header(), message.payload());
  EXPECT_EQ(std::string(frame.begin() + 4, frame.end()),
            envelope_wire.substr(0, envelope_wire.size() - 2));
}

TEST(Envelope, TruncatedEnvelopeKeepsWhatWasDecoded) {
  // A request header, then a payload that claims 100 bytes but carries 2.
  const std::string wire("\x0A\x06\x08\x04\x10\x01\x18\x07\x12\x64hi", 12);
  KelMessage message;
  // The parse fails at the payload, but the header before it was complete and stays readable in
  // the message.
  EXPECT_FALSE(message.ParseFromString(wire));
  EXPECT_EQ(message.header().type(), vantor_protos::REQUEST);
  EXPECT_EQ(message.header().sequence(), 7u);
}

}  // namespace
}  // namespace vantor
