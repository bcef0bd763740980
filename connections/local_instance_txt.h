#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "connections/local_connection_types.h"

namespace tovo {

// The DNS-SD record of an advertised local endpoint and how discovery reads
// it back. Pure functions; callable from any thread.

extern const char kLocalInstanceServiceType[];  // "_zemtraorlith._tcp."
extern const char kLocalInstanceDomain[];       // "local."
constexpr size_t kMaxPublishedAppIdentifiers = 5;

// "p1" and the decimal index: the TXT key of the index-th identifier.
std::string AppIdentifierKey(size_t index);

// The TXT record in wire form: "id", "si", "ac", then "p10", "p11", ... for
// the first five identifiers. A value that does not fit one entry is left
// out; an identifier left out so (or an empty one) gives its key to the next,
// so the published keys have no gap.
std::vector<uint8_t> BuildInstanceTxt(const std::string& endpoint_id, const std::string& service_id,
                                      int64_t app_collection,
                                      const std::vector<AppIdentifier>& app_identifiers);

// The key's value, or "" when it is missing or has no value.
std::string GetTxtValue(const unsigned char* txt, uint16_t txt_len, const std::string& key);

// "p10", "p11", ... up to the first missing or empty one, at most five.
std::vector<AppIdentifier> ParseAppIdentifiers(const unsigned char* txt, uint16_t txt_len);

// The registry's key of an instance: regtype, ":", instance name.
std::string MakeInstanceKey(const std::string& instance_name, const std::string& regtype);

}  // namespace tovo
