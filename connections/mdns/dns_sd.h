#pragma once

// The DNS-SD call surface of the library: reference, flag, error and protocol
// types, the four reply callback types, and the helpers that build and read
// TXT records in their wire form (a sequence of length-prefixed "key=value"
// strings). The calls themselves are made through IMdnsService.

#include <sys/socket.h>

#include <cstdint>

namespace tovo {

// One running DNS-SD operation. Opaque; created by an IMdnsService call and
// released exactly once through that service.
struct DNSServiceOp;
typedef DNSServiceOp* DNSServiceRef;

typedef uint32_t DNSServiceFlags;
enum : DNSServiceFlags {
  // More replies are already queued behind this one.
  kDNSServiceFlagsMoreComing = 0x1,
  // Browse: the instance appeared (absent: it went away). Register and
  // address replies: the record is now present.
  kDNSServiceFlagsAdd = 0x2,
  // Register: report a name conflict instead of choosing another name.
  kDNSServiceFlagsNoAutoRename = 0x8,
  // Use multicast DNS even for names outside "local.".
  kDNSServiceFlagsForceMulticast = 0x400,
};

typedef int32_t DNSServiceErrorType;
enum : DNSServiceErrorType {
  kDNSServiceErr_NoError = 0,
  kDNSServiceErr_Unknown = -65537,
  kDNSServiceErr_NoSuchName = -65538,
  kDNSServiceErr_NoMemory = -65539,
  kDNSServiceErr_BadParam = -65540,
  kDNSServiceErr_BadReference = -65541,
  kDNSServiceErr_BadState = -65542,
  kDNSServiceErr_BadFlags = -65543,
  kDNSServiceErr_Unsupported = -65544,
  kDNSServiceErr_NotInitialized = -65545,
  kDNSServiceErr_AlreadyRegistered = -65547,
  kDNSServiceErr_NameConflict = -65548,
  kDNSServiceErr_Invalid = -65549,
  kDNSServiceErr_BadInterfaceIndex = -65552,
  kDNSServiceErr_Refused = -65553,
  kDNSServiceErr_NoSuchRecord = -65554,
  kDNSServiceErr_NoAuth = -65555,
  kDNSServiceErr_NoSuchKey = -65556,
  kDNSServiceErr_ServiceNotRunning = -65563,
  kDNSServiceErr_Timeout = -65568,
};

typedef uint32_t DNSServiceProtocol;
enum : DNSServiceProtocol {
  kDNSServiceProtocol_IPv4 = 0x01,
  kDNSServiceProtocol_IPv6 = 0x02,
};

enum : uint32_t { kDNSServiceInterfaceIndexAny = 0 };

// Replies run on the engine's loop thread. Strings are valid only for the
// call; ports are in network byte order.
typedef void (*DNSServiceRegisterReply)(DNSServiceRef sd_ref, DNSServiceFlags flags,
                                        DNSServiceErrorType error, const char* name,
                                        const char* regtype, const char* domain,
                                        void* context);

typedef void (*DNSServiceBrowseReply)(DNSServiceRef sd_ref, DNSServiceFlags flags,
                                      uint32_t interface_index, DNSServiceErrorType error,
                                      const char* service_name, const char* regtype,
                                      const char* reply_domain, void* context);

typedef void (*DNSServiceResolveReply)(DNSServiceRef sd_ref, DNSServiceFlags flags,
                                       uint32_t interface_index, DNSServiceErrorType error,
                                       const char* fullname, const char* host_target,
                                       uint16_t port, uint16_t txt_len,
                                       const unsigned char* txt_record, void* context);

typedef void (*DNSServiceGetAddrInfoReply)(DNSServiceRef sd_ref, DNSServiceFlags flags,
                                           uint32_t interface_index, DNSServiceErrorType error,
                                           const char* hostname, const struct sockaddr* address,
                                           uint32_t ttl, void* context);

// A TXT record under construction. Owned by its creator; the fields belong to
// the helpers below.
struct TXTRecordRef {
  unsigned char* buffer;
  uint16_t capacity;
  uint16_t length;
  bool owns_buffer;
};

// Starts an empty record in `buffer` (`buffer_len` bytes), or in storage of
// its own that grows as needed when `buffer` is null.
void TXTRecordCreate(TXTRecordRef* txt_record, uint16_t buffer_len, void* buffer);

// Frees the record's own storage; a caller-supplied buffer is left alone.
void TXTRecordDeallocate(TXTRecordRef* txt_record);

// Sets `key` (printable ASCII without '=', compared without regard to case)
// to `value_size` bytes of `value`, replacing an earlier entry of the key. A
// null `value` stores the key alone ("key", no value); a zero size stores
// "key=" (an empty value). An entry holds at most 255 bytes: longer ones get
// kDNSServiceErr_Invalid; a full caller buffer gets kDNSServiceErr_NoMemory.
DNSServiceErrorType TXTRecordSetValue(TXTRecordRef* txt_record, const char* key,
                                      uint8_t value_size, const void* value);

uint16_t TXTRecordGetLength(const TXTRecordRef* txt_record);
const void* TXTRecordGetBytesPtr(const TXTRecordRef* txt_record);

// The value of `key` in the wire-form record and its length in *value_len.
// Null when the key is missing or stored without a value; for an empty value
// a non-null pointer with length 0.
const void* TXTRecordGetValuePtr(uint16_t txt_len, const void* txt_record, const char* key,
                                 uint8_t* value_len);

}  // namespace tovo
