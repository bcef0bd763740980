#include "connections/local_instance_txt.h"

#include <sstream>

#include "connections/mdns/dns_sd.h"
#include "runtime/log.h"

namespace tovo {

const char kLocalInstanceServiceType[] = "_zemtraorlith._tcp.";
const char kLocalInstanceDomain[] = "local.";

namespace {

// An entry ("key=value") carries its length in one byte; a longer one could
// only be published cut short, so it is left out instead.
constexpr size_t kMaxTxtEntry = 255;

bool Fits(const std::string& key, const std::string& value) {
  return key.size() + 1 + value.size() <= kMaxTxtEntry;
}

void SetValue(TXTRecordRef* txt, const std::string& key, const std::string& value) {
  if (!Fits(key, value)) {
    Log(LogLevel::WARNING, "TXT value of %s is %zu bytes long; left out", key.c_str(), value.size());
    return;
  }
  TXTRecordSetValue(txt, key.c_str(), static_cast<uint8_t>(value.size()), value.data());
}

}  // namespace

std::string AppIdentifierKey(size_t index) { return "p1" + std::to_string(index); }

std::vector<uint8_t> BuildInstanceTxt(const std::string& endpoint_id, const std::string& service_id,
                                      int64_t app_collection,
                                      const std::vector<AppIdentifier>& app_identifiers) {
  TXTRecordRef txt;
  TXTRecordCreate(&txt, 0, nullptr);
  SetValue(&txt, "id", endpoint_id);
  SetValue(&txt, "si", service_id);
  std::ostringstream collection;
  collection << app_collection;
  SetValue(&txt, "ac", collection.str());
  // A discoverer reads identifiers up to the first missing or empty key, so
  // one that cannot be read back (empty, or too long for an entry) is left
  // out and the next takes its key: the keys stay without a gap.
  size_t published = 0;
  for (size_t i = 0; i < app_identifiers.size() && i < kMaxPublishedAppIdentifiers; ++i) {
    const std::string& identifier = app_identifiers[i].identifier;
    const std::string key = AppIdentifierKey(published);
    if (identifier.empty() || !Fits(key, identifier)) {
      Log(LogLevel::WARNING, "Application identifier %zu (%zu bytes) cannot be published; left out",
          i, identifier.size());
      continue;
    }
    SetValue(&txt, key, identifier);
    ++published;
  }
  const auto* bytes = static_cast<const uint8_t*>(TXTRecordGetBytesPtr(&txt));
  std::vector<uint8_t> record(bytes, bytes + TXTRecordGetLength(&txt));
  TXTRecordDeallocate(&txt);
  return record;
}

std::string GetTxtValue(const unsigned char* txt, uint16_t txt_len, const std::string& key) {
  if (txt == nullptr) return std::string();
  uint8_t length = 0;
  const void* value = TXTRecordGetValuePtr(txt_len, txt, key.c_str(), &length);
  if (value == nullptr) return std::string();
  return std::string(static_cast<const char*>(value), length);
}

std::vector<AppIdentifier> ParseAppIdentifiers(const unsigned char* txt, uint16_t txt_len) {
  std::vector<AppIdentifier> identifiers;
  for (size_t i = 0; i < kMaxPublishedAppIdentifiers; ++i) {
    std::string value = GetTxtValue(txt, txt_len, AppIdentifierKey(i));
    if (value.empty()) break;
    identifiers.push_back(AppIdentifier{value});
  }
  return identifiers;
}

std::string MakeInstanceKey(const std::string& instance_name, const std::string& regtype) {
  return regtype + ":" + instance_name;
}

}  // namespace tovo
