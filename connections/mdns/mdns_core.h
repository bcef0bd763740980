#pragma once

#include <memory>
#include <mutex>

#include "connections/mdns/dns_sd.h"

namespace tovo {

// The in-process mDNS core: one IPv4 responder on a poll loop, with the DNS-SD
// operations mapped onto its entry groups, browsers and resolvers. Owned by
// EmbeddedMdns; every call, and every reply it makes, happens with the
// owner's core lock held, which the loop releases only while it waits.
class MdnsCore {
 public:
  // Null on failure, with the DNS-SD error in *error. `lock` is the lock the
  // caller holds around every call; the loop's wait releases it.
  static std::unique_ptr<MdnsCore> Create(std::recursive_mutex* lock, DNSServiceErrorType* error);
  // Detaches every reference still open (their later release only frees
  // them) and frees the core.
  ~MdnsCore();
  MdnsCore(const MdnsCore&) = delete;
  MdnsCore& operator=(const MdnsCore&) = delete;

  // One loop pass: waits at most `max_wait_ms` for the next due timer or
  // ready socket and handles it.
  void RunOnce(int max_wait_ms);

  DNSServiceErrorType Register(DNSServiceRef* sd_ref, DNSServiceFlags flags,
                               uint32_t interface_index, const char* name, const char* regtype,
                               const char* domain, const char* host, uint16_t port,
                               uint16_t txt_len, const void* txt_record,
                               DNSServiceRegisterReply callback, void* context);
  DNSServiceErrorType Browse(DNSServiceRef* sd_ref, DNSServiceFlags flags,
                             uint32_t interface_index, const char* regtype, const char* domain,
                             DNSServiceBrowseReply callback, void* context);
  DNSServiceErrorType Resolve(DNSServiceRef* sd_ref, DNSServiceFlags flags,
                              uint32_t interface_index, const char* name, const char* regtype,
                              const char* domain, DNSServiceResolveReply callback,
                              void* context);
  DNSServiceErrorType GetAddrInfo(DNSServiceRef* sd_ref, DNSServiceFlags flags,
                                  uint32_t interface_index, DNSServiceProtocol protocol,
                                  const char* hostname, DNSServiceGetAddrInfoReply callback,
                                  void* context);

  // Ends the operation and frees the reference, whether or not the core that
  // made it still exists. Held lock as for every other call.
  static void Release(DNSServiceRef sd_ref);

 // Internal: the core's objects, shared with the references it made.
  struct State;

 private:
  explicit MdnsCore(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tovo
