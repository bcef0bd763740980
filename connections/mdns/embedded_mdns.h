#pragma once

#include <pthread.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "connections/mdns/i_mdns_service.h"

namespace tovo {

class MdnsCore;

// The in-process DNS-SD engine: an embedded mDNS core driven by a loop thread
// of its own. Owned through std::shared_ptr by whoever creates it (one serves
// every manager of the process); only one instance at a time may run the core.
//
// Threads: the operations are called from any thread; every reply, and every
// release of a reference, runs on the loop thread with the core lock held.
// Register and Browse start the core and the loop when they are not running;
// Resolve and GetAddrInfo need them running. Shutdown (also run by the
// destructor) joins the loop and frees the core; it must not be called on the
// loop thread nor while other operations are still being called.
//
// Locks: the core lock (recursive, so a reply may call these operations
// again) is held around every entry into the core and by the loop except
// while it waits; the pending lock guards the release queue alone and is
// taken after the core lock, never before it, so the two cannot deadlock.
class EmbeddedMdns : public IMdnsService {
 public:
  EmbeddedMdns();
  ~EmbeddedMdns() override;
  EmbeddedMdns(const EmbeddedMdns&) = delete;
  EmbeddedMdns& operator=(const EmbeddedMdns&) = delete;

  DNSServiceErrorType Register(DNSServiceRef* sd_ref, DNSServiceFlags flags,
                               uint32_t interface_index, const char* name, const char* regtype,
                               const char* domain, const char* host, uint16_t port,
                               uint16_t txt_len, const void* txt_record,
                               DNSServiceRegisterReply callback, void* context) override;
  DNSServiceErrorType Browse(DNSServiceRef* sd_ref, DNSServiceFlags flags,
                             uint32_t interface_index, const char* regtype, const char* domain,
                             DNSServiceBrowseReply callback, void* context) override;
  DNSServiceErrorType Resolve(DNSServiceRef* sd_ref, DNSServiceFlags flags,
                              uint32_t interface_index, const char* name, const char* regtype,
                              const char* domain, DNSServiceResolveReply callback,
                              void* context) override;
  DNSServiceErrorType GetAddrInfo(DNSServiceRef* sd_ref, DNSServiceFlags flags,
                                  uint32_t interface_index, DNSServiceProtocol protocol,
                                  const char* hostname, DNSServiceGetAddrInfoReply callback,
                                  void* context) override;
  void DeallocateRef(DNSServiceRef sd_ref) override;
  void DeallocateRefWithCallback(DNSServiceRef sd_ref,
                                 std::function<void()> on_released) override;
  void Shutdown() override;

 private:
  DNSServiceErrorType EnsureStarted();
  static void* LoopEntry(void* self);
  void RunLoop();
  void ProcessPendingDeallocations();

  std::unique_ptr<MdnsCore> core_;
  std::recursive_mutex core_lock_;
  pthread_t loop_thread_;
  std::atomic<bool> started_{false};
  std::vector<DNSServiceRef> pending_refs_;
  std::map<DNSServiceRef, std::function<void()>> dealloc_callbacks_;
  std::recursive_mutex pending_lock_;
};

}  // namespace tovo
