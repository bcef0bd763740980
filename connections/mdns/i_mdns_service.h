#pragma once

#include <cstdint>
#include <functional>

#include "connections/mdns/dns_sd.h"

namespace tovo {

// The DNS-SD operations that advertising and discovery use. Implementations
// are shared by every manager of a process (held by std::shared_ptr) and are
// called from any thread; replies run on the implementation's own thread.
//
// A call that returns kDNSServiceErr_NoError has filled *sd_ref; the caller
// then releases that reference exactly once, with DeallocateRef or
// DeallocateRefWithCallback. Replies never arrive inside the starting call,
// and none arrives after the release has been carried out.
class IMdnsService {
 public:
  virtual ~IMdnsService() = default;

  // Advertises an instance. An empty `name` takes a default instance name; a
  // null or empty `host` means this device. `port` is in network byte order.
  virtual DNSServiceErrorType Register(DNSServiceRef* sd_ref, DNSServiceFlags flags,
                                       uint32_t interface_index, const char* name,
                                       const char* regtype, const char* domain,
                                       const char* host, uint16_t port, uint16_t txt_len,
                                       const void* txt_record, DNSServiceRegisterReply callback,
                                       void* context) = 0;

  virtual DNSServiceErrorType Browse(DNSServiceRef* sd_ref, DNSServiceFlags flags,
                                     uint32_t interface_index, const char* regtype,
                                     const char* domain, DNSServiceBrowseReply callback,
                                     void* context) = 0;

  virtual DNSServiceErrorType Resolve(DNSServiceRef* sd_ref, DNSServiceFlags flags,
                                      uint32_t interface_index, const char* name,
                                      const char* regtype, const char* domain,
                                      DNSServiceResolveReply callback, void* context) = 0;

  virtual DNSServiceErrorType GetAddrInfo(DNSServiceRef* sd_ref, DNSServiceFlags flags,
                                          uint32_t interface_index, DNSServiceProtocol protocol,
                                          const char* hostname,
                                          DNSServiceGetAddrInfoReply callback,
                                          void* context) = 0;

  // Queues the reference for release on the implementation's thread; callable
  // from any thread, replies included.
  virtual void DeallocateRef(DNSServiceRef sd_ref) = 0;

  // As DeallocateRef; `on_released` runs on the implementation's thread just
  // before the release. It must not queue a further release.
  virtual void DeallocateRefWithCallback(DNSServiceRef sd_ref,
                                         std::function<void()> on_released) = 0;

  // Stops the engine; its callers have stopped using it first.
  virtual void Shutdown() = 0;
};

}  // namespace tovo
