/*
 * Runs an mDNS core on a thread of its own and passes DNS-SD calls on to it. The first Register or
 * Browse starts the core and the thread; Resolve and GetAddrInfo need them running already. Calls
 * into the core and the loop's passes take turns under core_lock_. References to be released are
 * only queued, under pending_lock_, and the loop frees them at the start of a pass, or the
 * destructor frees those left over. The loop takes core_lock_ before pending_lock_, so code
 * holding pending_lock_ must not wait for core_lock_.
 */
#include "connections/mdns/embedded_mdns.h"

#include <utility>

#include "connections/mdns/mdns_core.h"
#include "runtime/log.h"

namespace tovo {
namespace {

// A pass of the loop waits at most this long, network silent or not.
constexpr int kPassMs = 30;

// The instance that holds the process's one core, from a successful start to
// the end of its Shutdown.
std::atomic<const EmbeddedMdns*> g_core_owner{nullptr};

}  // namespace

EmbeddedMdns::EmbeddedMdns() : loop_thread_() {}

EmbeddedMdns::~EmbeddedMdns() {
  // Joins the loop thread first, so no pass is working on the queue when the rest is freed.
  Shutdown();
  // References queued after the last pass belong to no core any more: they
  // are freed, their completion functions dropped uncalled.
  std::lock_guard<std::recursive_mutex> lock(pending_lock_);
  for (DNSServiceRef ref : pending_refs_) MdnsCore::Release(ref);
  pending_refs_.clear();
  dealloc_callbacks_.clear();
}

// Callers hold core_lock_, so two first calls cannot both create a core. Each failure after the
// claim gives g_core_owner back, which lets a later call, or another instance, try again.
DNSServiceErrorType EmbeddedMdns::EnsureStarted() {
  if (started_.load()) return kDNSServiceErr_NoError;
  const EmbeddedMdns* expected = nullptr;
  // Fails while another instance has the core, and also while this one is still shutting down,
  // because Shutdown clears the owner last.
  if (!g_core_owner.compare_exchange_strong(expected, this)) {
    Log(LogLevel::ERROR, "Embedded mDNS initialization error: %d", kDNSServiceErr_Refused);
    return kDNSServiceErr_Refused;
  }
  DNSServiceErrorType error = kDNSServiceErr_NoError;
  core_ = MdnsCore::Create(&core_lock_, &error);
  if (core_ == nullptr) {
    g_core_owner.store(nullptr);
    Log(LogLevel::ERROR, "Embedded mDNS initialization error: %d", error);
    return error;
  }
  Log(LogLevel::INFO, "Successfully initialized embedded mDNS.");
  // Has to be set before the thread exists: RunLoop tests it first and would otherwise end at
  // once. The new thread then blocks on core_lock_ until the call that started it returns.
  started_.store(true);
  if (pthread_create(&loop_thread_, nullptr, &EmbeddedMdns::LoopEntry, this) != 0) {
    started_.store(false);
    core_.reset();
    g_core_owner.store(nullptr);
    Log(LogLevel::ERROR, "Embedded mDNS initialization error: %d", kDNSServiceErr_NoMemory);
    return kDNSServiceErr_NoMemory;
  }
  Log(LogLevel::INFO, "Thread started.");
  return kDNSServiceErr_NoError;
}

void* EmbeddedMdns::LoopEntry(void* self) {
  static_cast<EmbeddedMdns*>(self)->RunLoop();
  return nullptr;
}

void EmbeddedMdns::RunLoop() {
  while (started_.load()) {
    // Taken anew for each pass; the last pass below needs its own lock because this one ends with
    // the loop body.
    std::lock_guard<std::recursive_mutex> lock(core_lock_);
    ProcessPendingDeallocations();
    core_->RunOnce(kPassMs);  // releases the core lock while it waits
  }
  std::lock_guard<std::recursive_mutex> lock(core_lock_);
  // Releases what was queued before the stop while the core still exists, so those completions are
  // run.
  ProcessPendingDeallocations();
  Log(LogLevel::INFO, "Loop stopped.");
}

// Runs with core_lock_ held, so no call from another thread enters the core between a completion
// and the release of its reference. Completions also run under pending_lock_ and must not wait for
// a lock that another thread may hold while it queues a release.
void EmbeddedMdns::ProcessPendingDeallocations() {
  std::lock_guard<std::recursive_mutex> lock(pending_lock_);
  // Taken out first, so a release queued meanwhile waits for the next pass
  // instead of disturbing this one.
  std::vector<DNSServiceRef> refs;
  refs.swap(pending_refs_);
  for (DNSServiceRef ref : refs) {
    auto it = dealloc_callbacks_.find(ref);
    if (it != dealloc_callbacks_.end()) {
      std::function<void()> on_released = std::move(it->second);
      // Erased before the reference is freed, so a later reference at the same address cannot pick
      // up an old completion.
      dealloc_callbacks_.erase(it);
      if (on_released) on_released();
    }
    MdnsCore::Release(ref);
  }
}

DNSServiceErrorType EmbeddedMdns::Register(DNSServiceRef* sd_ref, DNSServiceFlags flags,
                                           uint32_t interface_index, const char* name,
                                           const char* regtype, const char* domain,
                                           const char* host, uint16_t port, uint16_t txt_len,
                                           const void* txt_record,
                                           DNSServiceRegisterReply callback, void* context) {
  std::lock_guard<std::recursive_mutex> lock(core_lock_);
  const DNSServiceErrorType error = EnsureStarted();
  if (error != kDNSServiceErr_NoError) return error;
  return core_->Register(sd_ref, flags, interface_index, name, regtype, domain, host, port,
                         txt_len, txt_record, callback, context);
}

DNSServiceErrorType EmbeddedMdns::Browse(DNSServiceRef* sd_ref, DNSServiceFlags flags,
                                         uint32_t interface_index, const char* regtype,
                                         const char* domain, DNSServiceBrowseReply callback,
                                         void* context) {
  std::lock_guard<std::recursive_mutex> lock(core_lock_);
  const DNSServiceErrorType error = EnsureStarted();
  if (error != kDNSServiceErr_NoError) return error;
  return core_->Browse(sd_ref, flags, interface_index, regtype, domain, callback, context);
}

DNSServiceErrorType EmbeddedMdns::Resolve(DNSServiceRef* sd_ref, DNSServiceFlags flags,
                                          uint32_t interface_index, const char* name,
                                          const char* regtype, const char* domain,
                                          DNSServiceResolveReply callback, void* context) {
  std::lock_guard<std::recursive_mutex> lock(core_lock_);
  // Tested under core_lock_, which Shutdown needs to destroy the core: if the flag is cleared just
  // after this test, core_ still lasts until the call returns.
  if (!started_.load()) return kDNSServiceErr_ServiceNotRunning;
  return core_->Resolve(sd_ref, flags, interface_index, name, regtype, domain, callback,
                        context);
}

DNSServiceErrorType EmbeddedMdns::GetAddrInfo(DNSServiceRef* sd_ref, DNSServiceFlags flags,
                                              uint32_t interface_index,
                                              DNSServiceProtocol protocol, const char* hostname,
                                              DNSServiceGetAddrInfoReply callback,
                                              void* context) {
  std::lock_guard<std::recursive_mutex> lock(core_lock_);
  if (!started_.load()) return kDNSServiceErr_ServiceNotRunning;
  return core_->GetAddrInfo(sd_ref, flags, interface_index, protocol, hostname, callback,
                            context);
}

// Each reference may be queued once only; the queue does not look for duplicates and would release
// it twice.
void EmbeddedMdns::DeallocateRef(DNSServiceRef sd_ref) {
  if (sd_ref == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(pending_lock_);
  pending_refs_.push_back(sd_ref);
}

void EmbeddedMdns::DeallocateRefWithCallback(DNSServiceRef sd_ref,
                                             std::function<void()> on_released) {
  if (sd_ref == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(pending_lock_);
  // Stored under the same lock as the queue entry, so a pass cannot see the reference without its
  // completion. For a null reference the completion is dropped uncalled.
  dealloc_callbacks_[sd_ref] = std::move(on_released);
  pending_refs_.push_back(sd_ref);
}

// Must not be called on the loop thread or with core_lock_ held, since the join waits for a last
// pass that needs that lock. A repeated call does nothing, and a later Register or Browse can
// start a new core.
void EmbeddedMdns::Shutdown() {
  if (!started_.exchange(false)) return;
  pthread_join(loop_thread_, nullptr);
  {
    // Nothing else runs in the core now; the lock only orders the frees.
    std::lock_guard<std::recursive_mutex> lock(core_lock_);
    core_.reset();
  }
  // Cleared only after the core is destroyed, so that two cores never exist side by side.
  g_core_owner.store(nullptr);
}

}  // namespace tovo
