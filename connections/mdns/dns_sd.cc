/*
 * Builds and searches TXT records in wire form, where an entry is one length byte followed by that
 * many bytes of "key" or "key=value". Setting a key makes room, cuts out its earlier entry and
 * appends the new one at the end. Reading goes through the same search, so both sides agree on
 * which entries carry a key. A record has to pass through TXTRecordCreate before the other calls,
 * since they rely on its buffer, capacity and ownership fields.
 */
#include "connections/mdns/dns_sd.h"

#include <cstdlib>
#include <cstring>

namespace tovo {
namespace {

// One entry's length byte caps it at 255 bytes; the record's length is 16 bits.
constexpr size_t kMaxEntry = 255;
constexpr size_t kMaxRecord = 0xFFFF;

size_t KeyLength(const char* key) {
  size_t n = 0;
  while (key[n] != '\0' && key[n] != '=') ++n;
  return n;
}

// Bytes from 0x80 up fail whether char is signed (negative, so below 0x20) or unsigned (above
// 0x7E). Since '=' is refused too, KeyLength and strlen agree on an accepted key.
bool ValidKey(const char* key) {
  if (key == nullptr || key[0] == '\0') return false;
  for (const char* c = key; *c != '\0'; ++c) {
    if (*c < 0x20 || *c > 0x7E || *c == '=') return false;
  }
  return true;
}

bool SameKey(const unsigned char* entry, size_t entry_len, const char* key, size_t key_len) {
  if (entry_len < key_len) return false;
  // Without this test a search for "p1" would match the entry "p10=x".
  if (entry_len > key_len && entry[key_len] != '=') return false;
  for (size_t i = 0; i < key_len; ++i) {
    unsigned char a = entry[i], b = static_cast<unsigned char>(key[i]);
    if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// Offset of the length byte of `key`'s entry, or `len` when absent. A length
// byte that runs past the end ends the search.
size_t FindEntry(const unsigned char* data, size_t len, const char* key) {
  const size_t key_len = KeyLength(key);
  size_t pos = 0;
  while (pos < len) {
    const size_t entry_len = data[pos];
    if (pos + 1 + entry_len > len) break;
    if (SameKey(data + pos + 1, entry_len, key, key_len)) return pos;
    pos += 1 + entry_len;
  }
  return len;
}

// `needed` counts the whole record, not the growth. Own storage starts at 64 bytes and doubles: 65
// bytes needed at capacity 64 gives 128, while 32768 doubled is cut to 65535 to fit the 16-bit
// field. Growing may move the buffer, so callers keep offsets across this call, not pointers.
bool Reserve(TXTRecordRef* txt, size_t needed) {
  if (needed <= txt->capacity) return true;
  // A caller's buffer must not go to realloc. A null buffer passes, and realloc then makes the
  // first allocation.
  if (!txt->owns_buffer && txt->buffer != nullptr) return false;
  if (needed > kMaxRecord) return false;
  size_t capacity = txt->capacity < 64 ? 64 : static_cast<size_t>(txt->capacity) * 2;
  if (capacity < needed) capacity = needed;
  if (capacity > kMaxRecord) capacity = kMaxRecord;
  void* grown = std::realloc(txt->buffer, capacity);
  if (grown == nullptr) return false;
  txt->buffer = static_cast<unsigned char*>(grown);
  txt->capacity = static_cast<uint16_t>(capacity);
  txt->owns_buffer = true;
  return true;
}

}  // namespace

void TXTRecordCreate(TXTRecordRef* txt_record, uint16_t buffer_len, void* buffer) {
  txt_record->buffer = static_cast<unsigned char*>(buffer);
  txt_record->capacity = buffer != nullptr ? buffer_len : 0;
  txt_record->length = 0;
  txt_record->owns_buffer = false;
}

void TXTRecordDeallocate(TXTRecordRef* txt_record) {
  if (txt_record->owns_buffer) std::free(txt_record->buffer);
  txt_record->buffer = nullptr;
  txt_record->capacity = 0;
  txt_record->length = 0;
  txt_record->owns_buffer = false;
}

DNSServiceErrorType TXTRecordSetValue(TXTRecordRef* txt_record, const char* key,
                                      uint8_t value_size, const void* value) {
  if (txt_record == nullptr || !ValidKey(key)) return kDNSServiceErr_Invalid;
  const size_t key_len = std::strlen(key);
  const size_t entry_len = key_len + (value != nullptr ? 1 + value_size : 0);
  if (entry_len > kMaxEntry) return kDNSServiceErr_Invalid;

  // Room is checked before the key's earlier entry is dropped, so a failure
  // leaves the record as it was.
  const size_t old = FindEntry(txt_record->buffer, txt_record->length, key);
  size_t length = txt_record->length;
  const size_t old_size = old < length ? 1 + txt_record->buffer[old] : 0;
  // Replacing "ab=1" (5 bytes with its length byte) by "ab=234" (7 bytes) in a 20-byte record asks
  // for 20 - 5 + 1 + 6 = 22 bytes.
  if (!Reserve(txt_record, length - old_size + 1 + entry_len)) return kDNSServiceErr_NoMemory;
  // The ranges can overlap, hence memmove. A replaced key loses its place and ends up last.
  if (old_size > 0) {
    std::memmove(txt_record->buffer + old, txt_record->buffer + old + old_size,
                 length - old - old_size);
    length -= old_size;
  }

  unsigned char* out = txt_record->buffer + length;
  *out++ = static_cast<unsigned char>(entry_len);
  std::memcpy(out, key, key_len);
  out += key_len;
  if (value != nullptr) {
    *out++ = '=';
    if (value_size > 0) std::memcpy(out, value, value_size);
  }
  txt_record->length = static_cast<uint16_t>(length + 1 + entry_len);
  return kDNSServiceErr_NoError;
}

uint16_t TXTRecordGetLength(const TXTRecordRef* txt_record) { return txt_record->length; }

const void* TXTRecordGetBytesPtr(const TXTRecordRef* txt_record) { return txt_record->buffer; }

const void* TXTRecordGetValuePtr(uint16_t txt_len, const void* txt_record, const char* key,
                                 uint8_t* value_len) {
  if (txt_record == nullptr || !ValidKey(key)) return nullptr;
  const unsigned char* data = static_cast<const unsigned char*>(txt_record);
  const size_t pos = FindEntry(data, txt_len, key);
  if (pos >= txt_len) return nullptr;
  const size_t entry_len = data[pos];
  const size_t key_len = std::strlen(key);
  if (entry_len == key_len) return nullptr;  // key without '='
  // For "id=" the entry length is 3 and the key length 2, which gives 0.
  if (value_len != nullptr) *value_len = static_cast<uint8_t>(entry_len - key_len - 1);
  // Points into the caller's record, without a terminating zero, so it lives only as long as that
  // record.
  return data + pos + 1 + key_len + 1;
}

}  // namespace tovo
