#pragma once

// Internal to LocalInstanceRegistry (its two .cc files): what the DNS-SD
// replies share with the worker, and the reply contexts.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "connections/local_instance_registry.h"

namespace tovo {

// A reply context refers to the State weakly: a reply that comes after the
// registry has gone finds nothing to report to. A context itself stays valid
// until the completion of its reference's release has run (on the DNS-SD
// thread, after every reply of that reference).
struct RegisterData {
  std::weak_ptr<LocalInstanceRegistry::State> state;
  std::string instance_name;  // as handed to the engine (the reserved name)
  bool pending = true;  // a reply is awaited; touched under State::mutex
};

struct BrowseData {
  std::string service_id;
  int64_t app_collection = 0;
  std::weak_ptr<LocalInstanceRegistry::State> state;
};

struct ResolveData {
  std::string service_id;
  std::weak_ptr<LocalInstanceRegistry::State> state;
  std::string instance_key;
  uint64_t episode = 0;  // of the instance's announcement it resolves
  std::string instance_name;
  bool received = false;  // the DNS-SD thread alone
  std::shared_ptr<DNSServiceRef> cell;
};

struct GetAddrInfoData {
  std::string service_id;
  std::weak_ptr<LocalInstanceRegistry::State> state;
  std::string instance_key;
  uint64_t episode = 0;
  EndpointDetails details;
  std::vector<AppIdentifier> app_identifiers;
  uint16_t port = 0;  // network byte order
  bool received = false;  // the DNS-SD thread alone
  std::shared_ptr<DNSServiceRef> cell;
};

// A running resolve or address lookup; the entry owns its context.
struct ResolveEntry {
  std::shared_ptr<DNSServiceRef> cell;
  std::shared_ptr<void> context;
  std::string instance_key;  // so a withdrawal can end it
};

// The instances each discovery's browse sees now, and the endpoints found
// among them. An endpoint id is reported found when its first instance is
// found and lost when its last one is withdrawn, however many names carry
// it; a withdrawn instance is forgotten, so the maps hold no more than the
// engine's cache does. Part of State, under its mutex.
struct DiscoveredInstances {
  struct Instance {
    std::set<uint32_t> interfaces;  // where the browse sees it
    uint64_t episode = 0;           // new for each announcement after a withdrawal
    std::string endpoint_id;        // once found in this episode
  };
  using Key = std::pair<std::string, std::string>;  // (service id, instance key)
  std::map<Key, Instance> by_instance;
  // (service id, endpoint id) -> the instance keys it was found under
  std::map<Key, std::set<std::string>> by_endpoint;
  uint64_t last_episode = 0;

  void clear() {
    by_instance.clear();
    by_endpoint.clear();
  }
  void ForgetService(const std::string& service_id);
};

// Lock order: the DNS-SD core lock (held around every reply), then `mutex`,
// then the message service's lock, a state machine's queue guard and the
// DNS-SD release queue's lock; last, as a leaf, the lock of the names still
// being withdrawn (local_instance_registry.cc), which a registration waits on
// holding none of these. Replies hold `mutex` for their whole run; the
// worker holds it only while it reads or changes the fields below, never
// while it calls into the DNS-SD or message service, so a slow peer operation
// never stalls the DNS-SD thread and no thread waits for the core lock
// holding `mutex`.
struct LocalInstanceRegistry::State {
  std::recursive_mutex mutex;
  // Cleared by the registry's destructor; the pointers are valid while set.
  bool alive = true;
  IInstanceListener* listener = nullptr;
  IMdnsService* mdns = nullptr;
  IMessageService* message_service = nullptr;
  IMessageService::IMessageListener* registry = nullptr;
  std::string local_device_id;
  std::string local_endpoint_id;

  // The registration in force.
  std::shared_ptr<DNSServiceRef> register_ref;
  std::shared_ptr<RegisterData> register_data;
  std::string registered_name;  // as requested
  // The registration that Unregister withdrew, as long as no other has been
  // made since: its first reply still files the listener and is reported.
  std::shared_ptr<RegisterData> withdrawn_data;

  std::map<std::string, std::shared_ptr<BrowseData>> browse_data;
  std::map<std::string, std::shared_ptr<DNSServiceRef>> browse_refs;
  std::multimap<std::string, ResolveEntry> resolve_refs;
  // Per browsed service id: a removal, which every browse sees, is reported
  // only where it was found.
  DiscoveredInstances instances;
};

// The State behind a reply context, locked, or null when the registry has gone.
class LiveRegistryState {
 public:
  explicit LiveRegistryState(const std::weak_ptr<LocalInstanceRegistry::State>& weak);
  LocalInstanceRegistry::State* get() const { return state_.get(); }
  LocalInstanceRegistry::State* operator->() const { return state_.get(); }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<LocalInstanceRegistry::State> state_;
  std::unique_lock<std::recursive_mutex> lock_;
};

// Queues a reference for release with a completion that lets go of `context`.
void ReleaseWithContext(IMdnsService* mdns, const std::shared_ptr<DNSServiceRef>& cell,
                        std::shared_ptr<void> context);

// Queues every resolve and lookup of `entries` (in key order) for release.
void ReleaseResolveEntries(IMdnsService* mdns, const std::multimap<std::string, ResolveEntry>& entries);

}  // namespace tovo
