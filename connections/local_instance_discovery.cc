// Discovery of LocalInstanceRegistry: browse for the service type, resolve
// each added instance, look up its IPv4 address. Each step starts on the
// worker and is answered on the DNS-SD thread; the owner drives the next one.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "connections/device_id.h"
#include "connections/local_instance_registry.h"
#include "connections/local_instance_registry_state.h"
#include "connections/local_instance_txt.h"
#include "runtime/log.h"

namespace tovo {
namespace {

// The DNS-SD callbacks hand over plain C strings, and building a std::string from a null pointer
// is undefined, so null becomes the empty string here.
std::string Text(const char* text) { return text != nullptr ? text : ""; }

// With `state->mutex` held: takes the entry of the operation `cell` out of
// the table and returns its context, or null when the entry has gone.
std::shared_ptr<void> TakeServiceRef(LocalInstanceRegistry::State* state,
                                     const std::string& service_id,
                                     const std::shared_ptr<DNSServiceRef>& cell) {
  // Several operations of one service id can run at once, so the key alone does not pick an entry.
  // The cell, allocated once per operation and compared by pointer, does.
  auto range = state->resolve_refs.equal_range(service_id);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.cell != cell) continue;
    // Moved out before the erase, which would otherwise drop the table's reference to the context.
    // In a reply handler that context is the very data the handler is still reading.
    std::shared_ptr<void> context = std::move(it->second.context);
    state->resolve_refs.erase(it);
    return context;
  }
  return nullptr;
}

// With `state->mutex` held. The one who takes an entry out of the table
// queues its release, so each reference is released exactly once; when
// StopDiscovery or Stop got there first, they have queued it.
void ReleaseServiceRef(LocalInstanceRegistry::State* state, const std::string& service_id,
                       const std::shared_ptr<DNSServiceRef>& cell) {
  if (std::shared_ptr<void> context = TakeServiceRef(state, service_id, cell)) {
    ReleaseWithContext(state->mdns, cell, std::move(context));
  }
}

// Removes the entry of a lookup whose start failed; no reply will come.
void ForgetServiceRef(LocalInstanceRegistry::State* state, const std::string& service_id,
                      const std::shared_ptr<DNSServiceRef>& cell) {
  // Nothing is queued for release, as the operation never started. The returned context is dropped
  // at once; the caller still holds its own reference to the data until it returns.
  std::lock_guard<std::recursive_mutex> lock(state->mutex);
  TakeServiceRef(state, service_id, cell);
}

// With `state->mutex` held: ends every resolve and lookup of one instance
// (it was withdrawn; what they would find is gone).
void EndInstanceOperations(LocalInstanceRegistry::State* state, const std::string& service_id,
                           const std::string& instance_key) {
  auto range = state->resolve_refs.equal_range(service_id);
  // The loop header does not advance, because erase invalidates the iterator it is given and
  // returns the next one. Entries of other instances under the same service id are stepped over
  // and stay.
  for (auto it = range.first; it != range.second;) {
    if (it->second.instance_key != instance_key) {
      ++it;
      continue;
    }
    ReleaseWithContext(state->mdns, it->second.cell, std::move(it->second.context));
    it = state->resolve_refs.erase(it);
  }
}

// With `state->mutex` held: the instance of this episode, or null once it
// was withdrawn (and perhaps announced again since).
DiscoveredInstances::Instance* CurrentInstance(LocalInstanceRegistry::State* state,
                                               const std::string& service_id,
                                               const std::string& instance_key,
                                               uint64_t episode) {
  // An episode of 0 accepts whatever instance is there now; ResolveInstance and GetInstanceAddress
  // ask that way and then record the number they find. With a recorded number a stale answer is
  // told apart: a lookup begun in episode 5 gets null if the instance was withdrawn and announced
  // again as episode 6. The pointer leads into the map, so it may be used only while the mutex is
  // held and the entry stays.
  auto found = state->instances.by_instance.find({service_id, instance_key});
  if (found == state->instances.by_instance.end()) return nullptr;
  if (episode != 0 && found->second.episode != episode) return nullptr;
  return &found->second;
}

// Whether UTF-8 text is well formed: no stray or missing continuation bytes,
// no overlong forms, surrogates or code points past U+10FFFF.
bool IsUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end) {
    // The lead byte gives the number of continuation bytes and the top bits of the code point. C0
    // and C1 could only begin overlong forms, and F5 and above would pass U+10FFFF, so they fall
    // to the last branch with the stray continuation bytes. Example: E2 82 AC starts with extra 2
    // and code 0x2, which grows to 0x82 and then to 0x20AC.
    const unsigned char c = *p;
    int extra = 0;
    uint32_t code = 0;
    if (c < 0x80) {
      ++p;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1, code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2, code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3, code = c & 0x07;
    } else {
      return false;
    }
    // The bytes left include the lead byte, so a sequence needs extra + 1 of them. With extra 2
    // and two bytes left the text is cut short, and the loop below would read past its end.
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i] & 0x3F);
    }
    // The lead byte alone does not rule these out: E0 80 80 decodes to 0 (overlong), ED A0 80 to
    // 0xD800 (a surrogate) and F4 90 80 80 to 0x110000 (too large). Two-byte forms need no check,
    // since C2 already gives at least 0x80.
    if ((extra == 2 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
        (extra == 3 && (code < 0x10000 || code > 0x10FFFF))) {
      return false;
    }
    p += extra + 1;
  }
  return true;
}

// Why an endpoint id read from TXT is not one our advertisers publish
// (MakeEndpointId: a device id, ":", the client id in decimal, as UTF-8 text
// that the application and its Java side can hand back unchanged), or null.
const char* EndpointIdFault(const std::string& id) {
  if (!IsUtf8(id)) return "its id is not valid UTF-8";
  // The first colon splits the id, so a further one lands in the client part and fails the digit
  // check: "ab:cd:12" leaves "cd:12".
  const size_t colon = id.find(':');
  const std::string client = id.substr(colon + 1);
  // Counts a leading minus sign, as client ids are signed. An empty client part (0 == 0) and a
  // lone "-" (1 == 1) both end up with no digits and are refused by the next line.
  size_t digits = !client.empty() && client[0] == '-' ? 1 : 0;
  if (digits == client.size()) return "its id has no client id";
  for (size_t i = digits; i < client.size(); ++i) {
    if (client[i] < '0' || client[i] > '9') return "its client id is not a decimal number";
  }
  // strtoll tells of overflow through errno and does not clear it on success, so a value left by
  // an earlier call has to be reset first. The digits were checked beforehand because strtoll
  // itself would accept leading blanks or a plus sign and stop quietly at trailing text.
  // 9223372036854775808, one past the largest 64-bit value, is refused here.
  errno = 0;
  char* parsed_end = nullptr;
  std::strtoll(client.c_str(), &parsed_end, 10);
  if (errno == ERANGE) return "its client id is out of range";
  return nullptr;
}

// An IPv4 address a peer cannot be reached at: "this network" (0/8),
// loopback (127/8), multicast (224/4), reserved (240/4) and broadcast.
// Link-local (169.254/16) is a real address on a link without DHCP.
bool Unreachable(const in_addr& address) {
  const uint32_t top = ntohl(address.s_addr) >> 24;
  return top == 0 || top == 127 || top >= 224;
}

// Looked up once and kept for the life of the process. The result only chooses a log level in
// OnAddrInfoReply, so whether an address is accepted does not depend on it.
uint32_t LoopbackInterface() {
  static const uint32_t index = if_nametoindex("lo");
  return index;
}

// A resolve or lookup handles its first reply only (a later one is a TXT,
// SRV or address change).
bool FirstReply(bool* received, const char* operation) {
  // The flag lives in the operation's own context, so operations do not affect one another. It is
  // set whatever the reply says: an error in the first reply is final too.
  if (*received) {
    Log(LogLevel::INFO, "Already received %s callback, ignoring repeat.", operation);
    return false;
  }
  *received = true;
  return true;
}

// Answers a running browse, which goes on reporting, so unlike the two handlers below it handles
// every reply. It keeps, per instance, the set of interfaces the instance is seen on: an addition
// is passed on to be resolved, and a removal counts once that set is empty.
void OnBrowseReply(DNSServiceRef /*sd_ref*/, DNSServiceFlags flags, uint32_t interface_index,
                   DNSServiceErrorType error, const char* service_name, const char* regtype,
                   const char* reply_domain, void* context) {
  auto* data = static_cast<BrowseData*>(context);
  // The handler takes no lock of its own and relies on this object for the state's mutex, which
  // the table helpers called below require. It tests false when there is no registry left to
  // report to, and then nothing may be touched.
  LiveRegistryState state(data->state);
  if (!state) return;
  if (error != kDNSServiceErr_NoError) {
    Log(LogLevel::INFO, "DNSServiceBrowse callback error: %d", error);
    state->listener->OnDiscoveryError(data->service_id);
    return;
  }
  const std::string name = Text(service_name);
  const std::string type = Text(regtype);
  const std::string key = MakeInstanceKey(name, type);
  if (flags & kDNSServiceFlagsAdd) {
    Log(LogLevel::INFO, "DNSServiceBrowse found added instance: %s, %s", name.c_str(), type.c_str());
    DiscoveredInstances::Instance& instance = state->instances.by_instance[{data->service_id, key}];
    // A new episode begins only when no interface showed the instance before. Seen on interface 3
    // and then on 5, it keeps one episode and the set {3, 5}, so a lookup started through either
    // one still counts as current.
    if (instance.interfaces.empty()) instance.episode = ++state->instances.last_episode;
    instance.interfaces.insert(interface_index);
    // The strings are copied because DNS-SD lends them for the length of the callback, while the
    // owner handles the reply later on its worker and calls ResolveInstance from there. An
    // instance seen on two interfaces is passed on twice.
    MdnsAddBrowseReply reply;
    reply.service_id = data->service_id;
    reply.app_collection = data->app_collection;
    reply.interface_index = interface_index;
    reply.instance_name = name;
    reply.regtype = type;
    reply.domain = Text(reply_domain);
    state->listener->OnBrowseAdd(reply);
    return;
  }
  // The first test guards the second, which reads through the iterator. An erase count of 0 means
  // this interface never announced the instance or was removed already, so a repeated removal
  // changes nothing.
  auto found = state->instances.by_instance.find({data->service_id, key});
  if (found == state->instances.by_instance.end() ||
      found->second.interfaces.erase(interface_index) == 0) {
    Log(LogLevel::INFO, "No instance %s, %s found; ignoring removal.", name.c_str(), type.c_str());
    return;
  }
  if (!found->second.interfaces.empty()) return;  // still seen on another interface
  // Withdrawn: what its resolve or lookup would report is gone.
  EndInstanceOperations(state.get(), data->service_id, key);
  // Taken out before the entry is erased. It is set in OnAddrInfoReply, when the instance counts
  // as found; while it is empty nobody was told of the instance, so no loss is reported either.
  const std::string endpoint_id = std::move(found->second.endpoint_id);
  state->instances.by_instance.erase(found);
  if (endpoint_id.empty()) {
    Log(LogLevel::INFO, "Instance %s, %s withdrawn; it was not reported.", name.c_str(), type.c_str());
    return;
  }
  // One endpoint may be advertised under several instance names, and it is lost with the last of
  // them. If it was found as A and B, removing A leaves {B} and returns quietly; removing B then
  // empties the set and reports the loss.
  auto names = state->instances.by_endpoint.find({data->service_id, endpoint_id});
  if (names != state->instances.by_endpoint.end()) {
    names->second.erase(key);
    if (!names->second.empty()) {
      Log(LogLevel::INFO, "DNSServiceBrowse removed instance: %s, %s: %s, still advertised under %zu other names",
          name.c_str(), type.c_str(), endpoint_id.c_str(), names->second.size());
      return;
    }
    state->instances.by_endpoint.erase(names);
  }
  Log(LogLevel::INFO, "DNSServiceBrowse removed instance: %s, %s: %s", name.c_str(), type.c_str(),
      endpoint_id.c_str());
  state->listener->OnInstanceRemoved(data->service_id, endpoint_id);
}

// The resolved instance as it will be reported, or false when a filter drops it.
bool FilterResolved(LocalInstanceRegistry::State* state, const ResolveData& data,
                    DNSServiceErrorType error, uint32_t interface_index, const char* fullname,
                    const char* host_target, uint16_t port, uint16_t txt_len,
                    const unsigned char* txt, MdnsResolveReply* reply) {
  // The checks run from the reply itself through its TXT values to the registry's state, and the
  // reply struct is filled after nearly all of them. Since the last check can still fail once it
  // is filled, the caller may use it only when the result is true.
  if (error != kDNSServiceErr_NoError) {
    Log(LogLevel::INFO, "DNSServiceResolve callback error for %s: %d", data.instance_key.c_str(), error);
    return false;
  }
  const std::string id = GetTxtValue(txt, txt_len, "id");
  if (id.empty()) {
    Log(LogLevel::ERROR, "Couldn't retrieve instance ID of resolved instance: %s",
        data.instance_key.c_str());
    return false;
  }
  const std::string device = ParseDeviceId(id);
  if (device.empty()) {
    Log(LogLevel::ERROR, "Couldn't parse device ID of resolved instance: %s", id.c_str());
    return false;
  }
  if (const char* fault = EndpointIdFault(id)) {
    Log(LogLevel::ERROR, "Ignoring instance %s (%s): %s.", data.instance_key.c_str(), id.c_str(), fault);
    return false;
  }
  if (device == state->local_device_id) {
    Log(LogLevel::INFO, "Discovered instance on same device; ignoring.");
    return false;
  }
  // Every discovery browses the same service type, so instances of other services arrive here as
  // well; this TXT value tells them apart.
  const std::string service_id = GetTxtValue(txt, txt_len, "si");
  if (service_id != data.service_id) {
    Log(LogLevel::INFO, "Discovered instance of another service, ignoring: %s", service_id.c_str());
    return false;
  }
  // Zero is the same in either byte order, so the port can be tested without converting it.
  if (port == 0) {
    Log(LogLevel::WARNING, "Ignoring instance %s (%s): it gives port 0.", data.instance_key.c_str(),
        id.c_str());
    return false;
  }
  // An instance dropped here keeps an empty endpoint id in the table, so its later withdrawal is
  // not reported as a loss.
  if (state->message_service->IsConnected(state->local_endpoint_id, id)) {
    Log(LogLevel::INFO, "Discovered instance that is already connected, ignoring: %s", id.c_str());
    return false;
  }
  Log(LogLevel::INFO, "DNSServiceResolve resolved instance: %s: %s, %s, %s, %d",
      data.instance_key.c_str(), id.c_str(), Text(fullname).c_str(), Text(host_target).c_str(),
      ntohs(port));
  reply->service_id = data.service_id;
  reply->interface_index = interface_index;
  reply->host_target = Text(host_target);
  // Stays in network byte order all the way to sin_port in OnAddrInfoReply; only the log line
  // above converts it. Converting it here as well would swap the bytes on a little-endian host.
  reply->port = port;
  reply->details.endpoint_id = id;
  reply->details.device_id = device;
  reply->details.name = data.instance_name;
  reply->details.service_id = service_id;
  reply->instance_key = data.instance_key;
  // With an empty service id the discovery spans applications, and an instance is of use only if
  // it names the applications it belongs to. For a named service the list stays empty and is not
  // checked.
  if (data.service_id.empty()) {
    reply->app_identifiers = ParseAppIdentifiers(txt, txt_len);
    if (reply->app_identifiers.empty()) {
      Log(LogLevel::INFO, "Found instance with no app identifiers; ignoring during cross-app discovery.");
      return false;
    }
  }
  return true;
}

// Passes a resolved instance that survives the filters to the owner, which goes on to
// GetInstanceAddress, and ends the resolve whether or not it was passed on.
void OnResolveReply(DNSServiceRef /*sd_ref*/, DNSServiceFlags /*flags*/, uint32_t interface_index,
                    DNSServiceErrorType error, const char* fullname, const char* host_target,
                    uint16_t port, uint16_t txt_len, const unsigned char* txt, void* context) {
  auto* data = static_cast<ResolveData*>(context);
  LiveRegistryState state(data->state);
  if (!state || !FirstReply(&data->received, "Resolve")) return;
  MdnsResolveReply reply;
  if (FilterResolved(state.get(), *data, error, interface_index, fullname, host_target, port,
                     txt_len, txt, &reply)) {
    state->listener->OnResolved(reply);
  }
  // Has to come last: it gives away the table's reference to the context that `data` points to, so
  // `data` must not be read afterwards.
  ReleaseServiceRef(state.get(), data->service_id, data->cell);
}

// The last step of discovery and the one place where an endpoint is reported as found. The error,
// the address family, the episode, an earlier find and the address are checked in that order, and
// the lookup is ended on each of these paths.
void OnAddrInfoReply(DNSServiceRef /*sd_ref*/, DNSServiceFlags /*flags*/,
                     uint32_t interface_index, DNSServiceErrorType error, const char* hostname,
                     const sockaddr* address, uint32_t ttl, void* context) {
  auto* data = static_cast<GetAddrInfoData*>(context);
  LiveRegistryState state(data->state);
  if (!state || !FirstReply(&data->received, "GetAddrInfo")) return;
  const std::string& endpoint_id = data->details.endpoint_id;
  if (error != kDNSServiceErr_NoError) {
    Log(LogLevel::INFO, "DNSServiceGetAddrInfo error: %s, %s, %s: %d", endpoint_id.c_str(),
        data->details.name.c_str(), Text(hostname).c_str(), error);
  } else if (address == nullptr || address->sa_family != AF_INET) {
    Log(LogLevel::INFO, "DNSServiceGetAddrInfo gave no IPv4 address: %s, %s", endpoint_id.c_str(),
        Text(hostname).c_str());
  } else {
    // Copied rather than cast, which gives a properly aligned sockaddr_in whose port can be filled
    // in below. The family was checked just before, so the source is an IPv4 address.
    sockaddr_in peer;
    std::memcpy(&peer, address, sizeof(peer));
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    DiscoveredInstances::Instance* instance =
        CurrentInstance(state.get(), data->service_id, data->instance_key, data->episode);
    if (instance == nullptr) {
      Log(LogLevel::INFO, "Instance %s withdrawn while its address was looked up; ignoring.",
          data->instance_key.c_str());
    } else if (!instance->endpoint_id.empty()) {
      // Found already (through another interface): the first answer is
      // taken, a later id or address of the instance is not followed.
    } else if (Unreachable(peer.sin_addr)) {
      // The engine also browses the loopback interface, where this host's
      // own instances answer with a loopback address: not worth a warning.
      Log(interface_index == LoopbackInterface() ? LogLevel::INFO : LogLevel::WARNING,
          "Ignoring instance %s (%s): its address %s cannot be reached.", data->instance_key.c_str(),
          endpoint_id.c_str(), text);
    } else {
      // Marks the instance as found. Later answers for it then stop at the branch above, and
      // OnBrowseReply knows which endpoint to look up on withdrawal. It is set even when the
      // endpoint is already known by another name, so that both tables agree.
      instance->endpoint_id = endpoint_id;
      std::set<std::string>& names = state->instances.by_endpoint[{data->service_id, endpoint_id}];
      names.insert(data->instance_key);
      // The set includes the name just added: size 1 means the endpoint is new and is reported,
      // while size 2 or more means an earlier name reported it already. This pairs each found
      // report with the one loss sent when the set empties.
      if (names.size() > 1) {
        Log(LogLevel::INFO, "Endpoint %s is also advertised as %s; found already.", endpoint_id.c_str(),
            data->instance_key.c_str());
      } else {
        Log(LogLevel::INFO, "DNSServiceGetAddrInfo found: %s, %s, %s: %s, %d, %s", endpoint_id.c_str(),
            data->details.name.c_str(), data->instance_key.c_str(), Text(hostname).c_str(),
            static_cast<int>(ttl), text);
        // The lookup yields an address without a useful port, so the one from the resolve is put
        // in. The address is handed to the message service before the listener is told, so that a
        // connection requested in answer to the report already has somewhere to go.
        peer.sin_port = data->port;
        state->message_service->AddInstanceAddress(endpoint_id, reinterpret_cast<const sockaddr*>(&peer));
        state->listener->OnInstanceFound(data->service_id, data->details, data->app_identifiers);
      }
    }
  }
  ReleaseServiceRef(state.get(), data->service_id, data->cell);
}

}  // namespace

namespace {

// Erases the entries whose key starts with `service_id`.
template <typename Map>
void EraseService(Map* map, const std::string& service_id) {
  // Every key of service_id sorts before (service_id + '\0', "").
  map->erase(map->lower_bound({service_id, std::string()}),
             map->lower_bound({service_id + '\0', std::string()}));
}

}  // namespace

void DiscoveredInstances::ForgetService(const std::string& service_id) {
  // Keys sort by service id first, so the entries of one id lie together: forgetting "svc" leaves
  // "svc2" alone, as "svc" plus a null character sorts before it. Must be called with the state's
  // mutex held. The episode counter is not reset, so a late reply cannot match an instance found
  // by the next discovery.
  EraseService(&by_instance, service_id);
  EraseService(&by_endpoint, service_id);
}

bool LocalInstanceRegistry::StartDiscovery(const std::string& service_id, int64_t app_collection) {
  if (stopped_) return false;
  // Ends a running discovery of the same id first; otherwise the assignments below would overwrite
  // its reference and context while the browse still used them. With none running, the call does
  // nothing and its false is ignored.
  StopDiscovery(service_id);
  auto cell = std::make_shared<DNSServiceRef>(nullptr);
  auto data = std::make_shared<BrowseData>();
  data->service_id = service_id;
  data->app_collection = app_collection;
  data->state = state_;
  {
    // The browse gets a bare pointer to this data, so the table must own it for as long as replies
    // can come; the local reference ends with this method.
    std::lock_guard<std::recursive_mutex> lock(state_->mutex);
    state_->browse_data[service_id] = data;
  }
  Log(LogLevel::INFO, "Starting discovery for service type %s", kLocalInstanceServiceType);
  const DNSServiceErrorType error =
      mdns_->Browse(cell.get(), kDNSServiceFlagsForceMulticast, kDNSServiceInterfaceIndexAny,
                    kLocalInstanceServiceType, kLocalInstanceDomain, &OnBrowseReply, data.get());
  if (error == kDNSServiceErr_NoError) {
    Log(LogLevel::INFO, "DNSServiceBrowse immediate call succeeded");
    // Stored only after a successful start: StopDiscovery takes an entry here as the sign that a
    // discovery runs. A reply may come before this line, which is harmless because OnBrowseReply
    // works from its context and does not look here.
    std::lock_guard<std::recursive_mutex> lock(state_->mutex);
    state_->browse_refs[service_id] = cell;
    return true;
  }
  Log(LogLevel::INFO, "DNSServiceBrowse immediate error: %d", error);
  // A failed start is told twice, to the listener and by the return value. The listener is called
  // before the mutex is taken.
  listener_->OnDiscoveryError(service_id);
  std::lock_guard<std::recursive_mutex> lock(state_->mutex);
  state_->browse_data.erase(service_id);
  return false;
}

// Takes everything that belongs to the discovery out of the tables in one step under the mutex,
// then releases it with the mutex free. A reply that arrives in between finds its entry gone and
// so does not release it a second time.
bool LocalInstanceRegistry::StopDiscovery(const std::string& service_id) {
  std::shared_ptr<DNSServiceRef> cell;
  std::shared_ptr<BrowseData> data;
  std::multimap<std::string, ResolveEntry> resolves;
  {
    std::lock_guard<std::recursive_mutex> lock(state_->mutex);
    auto browse = state_->browse_refs.find(service_id);
    if (browse == state_->browse_refs.end()) return false;
    cell = std::move(browse->second);
    state_->browse_refs.erase(browse);
    auto found = state_->browse_data.find(service_id);
    if (found != state_->browse_data.end()) {
      data = std::move(found->second);
      state_->browse_data.erase(found);
    }
    auto range = state_->resolve_refs.equal_range(service_id);
    // The entries are moved, so their contexts pass to the local map and live on until they are
    // handed over for release; the erase below then removes only the emptied entries.
    resolves.insert(std::make_move_iterator(range.first), std::make_move_iterator(range.second));
    state_->resolve_refs.erase(range.first, range.second);
    // A new discovery of the service id reports what it finds afresh.
    state_->instances.ForgetService(service_id);
  }
  Log(LogLevel::INFO, "Stopping discovery for %s", service_id.c_str());
  ReleaseWithContext(mdns_.get(), cell, std::move(data));
  ReleaseResolveEntries(mdns_.get(), resolves);
  return true;
}

bool LocalInstanceRegistry::ResolveInstance(const MdnsAddBrowseReply& reply) {
  Log(LogLevel::INFO, "Resolving instance: %s, %s...", reply.instance_name.c_str(),
      reply.regtype.c_str());
  auto cell = std::make_shared<DNSServiceRef>(nullptr);
  auto data = std::make_shared<ResolveData>();
  data->service_id = reply.service_id;
  data->state = state_;
  // Must be built as OnBrowseReply builds it, from the name and type, or the instance would not be
  // found in the table.
  data->instance_key = MakeInstanceKey(reply.instance_name, reply.regtype);
  data->instance_name = reply.instance_name;
  // Lets the reply handler name its own entry when it releases the operation.
  data->cell = cell;
  {
    std::lock_guard<std::recursive_mutex> lock(state_->mutex);
    const DiscoveredInstances::Instance* instance =
        CurrentInstance(state_.get(), reply.service_id, data->instance_key, 0);
    if (instance == nullptr) {
      Log(LogLevel::INFO, "Instance %s withdrawn before its resolve; ignoring.", data->instance_key.c_str());
      return false;
    }
    data->episode = instance->episode;
    // Entered before the resolve starts, because the reply can arrive on the DNS-SD thread before
    // Resolve returns, and its handler must find the entry to release it.
    state_->resolve_refs.emplace(reply.service_id, ResolveEntry{cell, data, data->instance_key});
  }
  const DNSServiceErrorType error = mdns_->Resolve(
      cell.get(), kDNSServiceFlagsForceMulticast, reply.interface_index,
      reply.instance_name.c_str(), reply.regtype.c_str(), reply.domain.c_str(), &OnResolveReply,
      data.get());
  if (error == kDNSServiceErr_NoError) {
    Log(LogLevel::INFO, "DNSServiceResolve immediate call succeeded");
    return true;
  }
  Log(LogLevel::INFO, "DNSServiceResolve immediate error for %s, %s: %d", reply.instance_name.c_str(),
      reply.regtype.c_str(), error);
  // No reply will remove the entry, so it is taken out here. The instance itself stays in the
  // table, unreported, until it is withdrawn or the discovery stops.
  ForgetServiceRef(state_.get(), reply.service_id, cell);
  return false;
}

bool LocalInstanceRegistry::GetInstanceAddress(const MdnsResolveReply& reply) {
  auto cell = std::make_shared<DNSServiceRef>(nullptr);
  auto data = std::make_shared<GetAddrInfoData>();
  data->service_id = reply.service_id;
  data->state = state_;
  data->instance_key = reply.instance_key;
  // The address reply brings neither the endpoint's details nor its port, so what the resolve
  // learned travels in the context to the handler that reports the endpoint.
  data->details = reply.details;
  data->app_identifiers = reply.app_identifiers;
  data->port = reply.port;
  data->cell = cell;
  {
    std::lock_guard<std::recursive_mutex> lock(state_->mutex);
    const DiscoveredInstances::Instance* instance =
        CurrentInstance(state_.get(), reply.service_id, reply.instance_key, 0);
    if (instance == nullptr) {
      Log(LogLevel::INFO, "Instance %s withdrawn before its address lookup; ignoring.",
          reply.instance_key.c_str());
      return false;
    }
    // OnAddrInfoReply compares this number with the table, so an address that arrives after a
    // withdrawal and a new announcement is not credited to the new episode.
    data->episode = instance->episode;
    Log(LogLevel::INFO, "Getting address info for %s...", reply.instance_key.c_str());
    state_->resolve_refs.emplace(reply.service_id, ResolveEntry{cell, data, reply.instance_key});
  }
  const DNSServiceErrorType error =
      mdns_->GetAddrInfo(cell.get(), kDNSServiceFlagsForceMulticast, reply.interface_index,
                         kDNSServiceProtocol_IPv4, reply.host_target.c_str(), &OnAddrInfoReply,
                         data.get());
  if (error == kDNSServiceErr_NoError) {
    Log(LogLevel::INFO, "DNSServiceGetAddrInfo immediate call succeeded");
    return true;
  }
  Log(LogLevel::INFO, "DNSServiceGetAddrInfo immediate error for %s: %d", reply.instance_key.c_str(),
      error);
  ForgetServiceRef(state_.get(), reply.service_id, cell);
  return false;
}

}  // namespace tovo
