/*
 * Checks the TXT record functions of dns_sd.h in both directions, building records and looking
 * keys up in them. Entry and Concat put together the expected bytes by hand, and Wire copies out
 * what the library built, so whole records are compared byte for byte. The building tests each
 * create a record, set keys and deallocate it at the end. The lookup tests skip the builder and
 * read hand-made bytes, which lets them include entries that are cut short.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "connections/mdns/dns_sd.h"

namespace tovo {
namespace {

using Bytes = std::vector<unsigned char>;

// Prefixes the text with its length in one byte, so "si=" becomes 3, 's', 'i', '='. Texts must
// stay within 255 bytes, or the length byte wraps.
Bytes Entry(const std::string& text) {
  const std::string entry = std::string(1, static_cast<char>(text.size())) + text;
  return Bytes(entry.begin(), entry.end());
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Returns a copy, so a snapshot taken earlier stays comparable after the record changes or its
// storage moves.
Bytes Wire(const TXTRecordRef& txt) {
  const auto* p = static_cast<const unsigned char*>(TXTRecordGetBytesPtr(&txt));
  return Bytes(p, p + TXTRecordGetLength(&txt));
}

// The value pointer is non-null even for an empty string, so the entry keeps its "=". The size is
// narrowed to one byte: 254 still passes through intact, while 256 would arrive as 0.
DNSServiceErrorType Set(TXTRecordRef* txt, const char* key, const std::string& value) {
  return TXTRecordSetValue(txt, key, static_cast<uint8_t>(value.size()), value.data());
}

TEST(TxtRecord, BuildsWireForm) {
  TXTRecordRef txt;
  TXTRecordCreate(&txt, 0, nullptr);
  EXPECT_EQ(TXTRecordGetLength(&txt), 0);
  EXPECT_EQ(Set(&txt, "id", "AbC123xyz0:42"), kDNSServiceErr_NoError);
  EXPECT_EQ(TXTRecordSetValue(&txt, "si", 0, ""), kDNSServiceErr_NoError);  // "si="
  EXPECT_EQ(TXTRecordSetValue(&txt, "flag", 0, nullptr), kDNSServiceErr_NoError);  // key alone
  EXPECT_EQ(Set(&txt, "ac", "-7"), kDNSServiceErr_NoError);
  EXPECT_EQ(Wire(txt), Concat({Entry("id=AbC123xyz0:42"), Entry("si="), Entry("flag"),
                               Entry("ac=-7")}));

  // A key set again (in any case) replaces its entry, which moves to the end.
  EXPECT_EQ(Set(&txt, "ID", "x"), kDNSServiceErr_NoError);
  EXPECT_EQ(Wire(txt), Concat({Entry("si="), Entry("flag"), Entry("ac=-7"), Entry("ID=x")}));
  TXTRecordDeallocate(&txt);
}

TEST(TxtRecord, EntryLimitAndBadKeysLeaveRecordUnchanged) {
  TXTRecordRef txt;
  TXTRecordCreate(&txt, 0, nullptr);
  // "k=" plus 253 bytes is exactly 255, the most one length byte can say.
  EXPECT_EQ(Set(&txt, "k", std::string(253, 'v')), kDNSServiceErr_NoError);
  // One length byte plus 255 bytes of entry. This is an ASSERT because the next line indexes into
  // the bytes.
  ASSERT_EQ(TXTRecordGetLength(&txt), 256);
  EXPECT_EQ(Wire(txt)[0], 255);
  const Bytes before = Wire(txt);

  EXPECT_EQ(Set(&txt, "kk", std::string(253, 'v')), kDNSServiceErr_Invalid);
  // "k" already exists here, so this also checks that a refused replacement keeps the old entry.
  EXPECT_EQ(Set(&txt, "k", std::string(254, 'v')), kDNSServiceErr_Invalid);
  EXPECT_EQ(TXTRecordSetValue(&txt, std::string(256, 'k').c_str(), 0, nullptr),
            kDNSServiceErr_Invalid);
  EXPECT_EQ(Set(&txt, "", "x"), kDNSServiceErr_Invalid);
  EXPECT_EQ(Set(&txt, "a=b", "x"), kDNSServiceErr_Invalid);
  EXPECT_EQ(Set(&txt, "tab\tkey", "x"), kDNSServiceErr_Invalid);
  EXPECT_EQ(Wire(txt), before);
  TXTRecordDeallocate(&txt);
}

TEST(TxtRecord, CallerBufferIsNotOutgrown) {
  unsigned char buffer[8];
  TXTRecordRef txt;
  TXTRecordCreate(&txt, sizeof(buffer), buffer);
  EXPECT_EQ(Set(&txt, "a", "12345"), kDNSServiceErr_NoError);  // 1 + 7 bytes: full
  // The record still lives in the caller's array and was not moved to other storage.
  EXPECT_EQ(TXTRecordGetBytesPtr(&txt), buffer);
  // "b=" needs three bytes with its length, and none of the eight are left.
  EXPECT_EQ(Set(&txt, "b", ""), kDNSServiceErr_NoMemory);
  // Replacing with something that still fits works in place.
  EXPECT_EQ(Set(&txt, "a", "1"), kDNSServiceErr_NoError);
  EXPECT_EQ(Wire(txt), Entry("a=1"));
  TXTRecordDeallocate(&txt);
}

TEST(TxtRecord, LookupsOnHandBuiltRecords) {
  const Bytes record = Concat({Entry("id=dev:1"), Entry("si="), Entry("bare"), Entry("p10=app"),
                               Entry("Mixed=Case")});
  struct Case {
    const char* key;
    bool found;
    std::string value;
  };
  // "p1" and "p100" catch matching by prefix against "p10", and "dev" catches matching inside a
  // value. "bare" is present but has no value, so its lookup gives null just as a missing key
  // does.
  const Case cases[] = {
      {"id", true, "dev:1"},    {"si", true, ""},         {"bare", false, ""},
      {"p10", true, "app"},     {"p1", false, ""},        {"p100", false, ""},
      {"mixed", true, "Case"},  {"MIXED", true, "Case"},  {"missing", false, ""},
      {"dev", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Starts at a wrong length so that the empty value of "si" passes only if the call really
    // writes 0.
    uint8_t len = 99;
    const void* value = TXTRecordGetValuePtr(static_cast<uint16_t>(record.size()), record.data(),
                                             c.key, &len);
    ASSERT_EQ(value != nullptr, c.found);
    if (c.found) {
      EXPECT_EQ(std::string(static_cast<const char*>(value), len), c.value);
    }
  }
}

TEST(TxtRecord, MalformedRecordsAreReadWithinBounds) {
  uint8_t len = 0;
  // The second entry claims more bytes than remain: it is not read.
  const Bytes truncated = Concat({Entry("a=1"), Bytes{20, 'b', '=', '2'}});
  // The braces make a vector of one zero byte: a record holding a single empty entry.
  const Bytes empty_string{0};
  EXPECT_NE(TXTRecordGetValuePtr(static_cast<uint16_t>(truncated.size()), truncated.data(), "a",
                                 &len),
            nullptr);
  EXPECT_EQ(TXTRecordGetValuePtr(static_cast<uint16_t>(truncated.size()), truncated.data(), "b",
                                 &len),
            nullptr);
  EXPECT_EQ(TXTRecordGetValuePtr(1, empty_string.data(), "a", &len), nullptr);
  EXPECT_EQ(TXTRecordGetValuePtr(0, nullptr, "a", &len), nullptr);
}

}  // namespace
}  // namespace tovo
