#include "connections/mdns/mdns_core.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <avahi-common/timeval.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runtime/log.h"
#include "runtime/thread_name.h"

namespace tovo {
namespace {

// Records the core caches per interface. It refuses a record that is new
// while the cache is full and keeps every cached one until it expires, so a
// full cache blinds the browses to new instances (of any service) for as long
// as the records in it live; it is sized for a busy network: a few thousand
// devices' records (printers, speakers, phones: PTR, SRV, TXT and an address
// each for a service or two), with room for every instance of ours.
constexpr unsigned kCacheEntries = 32768;
// The loop never waits longer than this, so queued releases and new calls
// are picked up within one pass even when the network is silent.
constexpr int kMaxWaitMs = 30;
// Bounds the renaming of an instance whose alternatives are taken locally.
constexpr int kMaxLocalRenames = 100;
// The core does not report address TTLs; this is its own host-record TTL.
constexpr uint32_t kHostRecordTtl = 120;

DNSServiceErrorType MapError(int avahi_error) {
  switch (avahi_error) {
    case AVAHI_OK:
      return kDNSServiceErr_NoError;
    case AVAHI_ERR_NO_MEMORY:
    case AVAHI_ERR_TOO_MANY_OBJECTS:
    case AVAHI_ERR_TOO_MANY_ENTRIES:
      return kDNSServiceErr_NoMemory;
    case AVAHI_ERR_INVALID_HOST_NAME:
    case AVAHI_ERR_INVALID_DOMAIN_NAME:
    case AVAHI_ERR_INVALID_TTL:
    case AVAHI_ERR_INVALID_RECORD:
    case AVAHI_ERR_INVALID_SERVICE_NAME:
    case AVAHI_ERR_INVALID_SERVICE_TYPE:
    case AVAHI_ERR_INVALID_PORT:
    case AVAHI_ERR_INVALID_KEY:
    case AVAHI_ERR_INVALID_ADDRESS:
    case AVAHI_ERR_INVALID_PROTOCOL:
    case AVAHI_ERR_INVALID_SERVICE_SUBTYPE:
    case AVAHI_ERR_INVALID_ARGUMENT:
    case AVAHI_ERR_INVALID_RDATA:
    case AVAHI_ERR_IS_PATTERN:
      return kDNSServiceErr_BadParam;
    case AVAHI_ERR_INVALID_INTERFACE:
      return kDNSServiceErr_BadInterfaceIndex;
    case AVAHI_ERR_INVALID_FLAGS:
      return kDNSServiceErr_BadFlags;
    case AVAHI_ERR_COLLISION:
      return kDNSServiceErr_NameConflict;
    case AVAHI_ERR_TIMEOUT:
      return kDNSServiceErr_Timeout;
    case AVAHI_ERR_BAD_STATE:
      return kDNSServiceErr_BadState;
    case AVAHI_ERR_NOT_FOUND:
    case AVAHI_ERR_DNS_NXDOMAIN:
      return kDNSServiceErr_NoSuchName;
    case AVAHI_ERR_NOT_SUPPORTED:
      return kDNSServiceErr_Unsupported;
    case AVAHI_ERR_ACCESS_DENIED:
    case AVAHI_ERR_NOT_PERMITTED:
      return kDNSServiceErr_NoAuth;
    default:
      return kDNSServiceErr_Unknown;
  }
}

// DNS-SD names end in a dot; the core's do not.
std::string WithoutTrailingDot(const char* s) {
  std::string out = s != nullptr ? s : "";
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

std::string WithTrailingDot(const char* s) {
  std::string out = s != nullptr ? s : "";
  if (out.empty() || out.back() != '.') out.push_back('.');
  return out;
}

AvahiIfIndex ToAvahiInterface(uint32_t interface_index) {
  return interface_index == kDNSServiceInterfaceIndexAny ? AVAHI_IF_UNSPEC
                                                         : static_cast<AvahiIfIndex>(interface_index);
}

uint32_t FromAvahiInterface(AvahiIfIndex interface) {
  return interface < 0 ? kDNSServiceInterfaceIndexAny : static_cast<uint32_t>(interface);
}

AvahiLookupFlags LookupFlags(DNSServiceFlags flags) {
  return (flags & kDNSServiceFlagsForceMulticast) != 0 ? AVAHI_LOOKUP_USE_MULTICAST
                                                       : static_cast<AvahiLookupFlags>(0);
}

// The core writes one line per bad packet; a device that sends garbage would
// flood the log. Lines are grouped by kind (the text with its numbers left
// out, so one kind covers every address and port): the first of a kind is
// written, those that follow within a second are counted and written as one
// line once the second is over. Process-wide, as the core's log function is;
// called by whichever thread is inside the core, and by the loop each pass.
class CoreLogLimiter {
 public:
  static CoreLogLimiter& Get() {
    static CoreLogLimiter* limiter = new CoreLogLimiter();  // outlives every core
    return *limiter;
  }

  void Line(const char* text) {
    const int64_t now = NowMs().count();
    std::string counted;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      counted = DueCountsLocked(now);
      std::string kind = KindOf(text);
      if (kinds_.count(kind) == 0 && kinds_.size() + 1 >= kMaxKinds) kind = kOtherKind;
      auto found = kinds_.find(kind);
      if (found != kinds_.end()) {
        ++found->second.repeats;
        found->second.last = text;
        text = nullptr;
      } else {
        kinds_.emplace(std::move(kind), Kind{now, 0, std::string()});
      }
    }
    Write(counted);
    if (text != nullptr) Log(LogLevel::VERBOSE, "%s", text);
  }

  // Writes the counts of kinds whose second is over; called every loop pass.
  void Flush() {
    std::string counted;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      counted = DueCountsLocked(NowMs().count());
    }
    Write(counted);
  }

 private:
  struct Kind {
    int64_t since_ms;
    uint64_t repeats;
    std::string last;
  };
  static constexpr int64_t kPeriodMs = 1000;
  static constexpr size_t kMaxKinds = 64;
  static constexpr size_t kMaxKindBytes = 256;
  static constexpr const char* kOtherKind = "";

  static std::string KindOf(const char* text) {
    std::string kind;
    for (const char* p = text; *p != '\0' && kind.size() < kMaxKindBytes; ++p) {
      const bool digit = *p >= '0' && *p <= '9';
      if (!digit) kind.push_back(*p);
      else if (kind.empty() || kind.back() != '#') kind.push_back('#');
    }
    return kind;
  }

  // With mutex_ held: one line per kind whose second is over and that was
  // repeated in it (and a new second for it); kinds that went quiet go.
  std::string DueCountsLocked(int64_t now) {
    if (now - last_check_ms_ < kPeriodMs / 10) return std::string();
    last_check_ms_ = now;
    std::string lines;
    for (auto it = kinds_.begin(); it != kinds_.end();) {
      Kind& kind = it->second;
      if (now - kind.since_ms < kPeriodMs) {
        ++it;
        continue;
      }
      if (kind.repeats == 0) {
        it = kinds_.erase(it);
        continue;
      }
      lines += "mDNS engine, " + std::to_string(kind.repeats) + " more in the last second: " + kind.last + '\n';
      kind = Kind{now, 0, std::string()};
      ++it;
    }
    return lines;
  }

  static void Write(const std::string& lines) {
    size_t start = 0;
    while (start < lines.size()) {
      const size_t end = lines.find('\n', start);
      Log(LogLevel::VERBOSE, "%s", lines.substr(start, end - start).c_str());
      start = end + 1;
    }
  }

  std::mutex mutex_;  // a leaf: nothing is called while it is held
  std::map<std::string, Kind> kinds_;
  int64_t last_check_ms_ = 0;
};

void RouteCoreLog(AvahiLogLevel, const char* text) { CoreLogLimiter::Get().Line(text); }

}  // namespace

struct DNSServiceOp {
  enum class Kind { kRegister, kBrowse, kResolve, kAddrInfo };
  Kind kind;
  MdnsCore::State* core = nullptr;  // null once the core that made it is gone
  void* context = nullptr;
  DNSServiceFlags flags = 0;

  DNSServiceRegisterReply register_reply = nullptr;
  DNSServiceBrowseReply browse_reply = nullptr;
  DNSServiceResolveReply resolve_reply = nullptr;
  DNSServiceGetAddrInfoReply addr_reply = nullptr;

  // Registration: what is published, under which name right now.
  AvahiSEntryGroup* group = nullptr;
  AvahiIfIndex interface = AVAHI_IF_UNSPEC;
  std::string name, type, domain, host;
  uint16_t port = 0;  // host order, as the core takes it
  AvahiStringList* txt = nullptr;
  bool published = false;
  bool given_up = false;      // a conflict without renaming, or a failure
  uint64_t serial = 0;        // registration order within the core
  std::string reported_name;  // the name of the last success reply

  AvahiSServiceBrowser* browser = nullptr;
  AvahiSServiceResolver* resolver = nullptr;
  AvahiSHostNameResolver* host_resolver = nullptr;
};

struct MdnsCore::State {
  std::recursive_mutex* lock = nullptr;
  AvahiSimplePoll* poll = nullptr;
  AvahiServer* server = nullptr;
  AvahiTimeout* flush_timer = nullptr;
  // Publishes the registrations that wait for a host name, once the core's
  // own call that changed the server state has returned.
  AvahiTimeout* publish_timer = nullptr;
  // Set while a caller's call runs in the core: replies the core makes then
  // are held back until the loop runs, so none arrives inside a call.
  bool in_call = false;
  uint64_t next_serial = 0;
  std::vector<std::pair<DNSServiceOp*, std::function<void()>>> deferred;
  std::set<DNSServiceOp*> ops;

  ~State();
  std::unique_ptr<DNSServiceOp> NewOp(DNSServiceOp::Kind kind, DNSServiceFlags flags,
                                      void* context);
  DNSServiceErrorType Open(std::unique_ptr<DNSServiceOp> op, bool made, DNSServiceRef* sd_ref);
  DNSServiceErrorType FailureCode() const;
  void Deliver(DNSServiceOp* op, std::function<void()> reply);
  void Forget(DNSServiceOp* op);
  void Detach(DNSServiceOp* op);

  DNSServiceErrorType Publish(DNSServiceOp* op);
  bool NameTakenLocally(const DNSServiceOp* op) const;
  void Withdraw(DNSServiceOp* op);
  bool CanPublish() const;
  void PublishWaiting();
  void OnGroupState(DNSServiceOp* op, AvahiEntryGroupState state);
  void ReplyRegister(DNSServiceOp* op, DNSServiceFlags flags, DNSServiceErrorType error);

  static int PollUnlocked(struct pollfd* fds, unsigned int n, int timeout, void* userdata);
  static void FlushDeferred(AvahiTimeout* timer, void* userdata);
  static void PublishDue(AvahiTimeout* timer, void* userdata);
  static void ServerCallback(AvahiServer* server, AvahiServerState state, void* userdata);
  static void GroupCallback(AvahiServer* server, AvahiSEntryGroup* group,
                            AvahiEntryGroupState state, void* userdata);
  static void BrowseCallback(AvahiSServiceBrowser* browser, AvahiIfIndex interface,
                             AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
                             const char* type, const char* domain, AvahiLookupResultFlags flags,
                             void* userdata);
  static void ResolveCallback(AvahiSServiceResolver* resolver, AvahiIfIndex interface,
                              AvahiProtocol protocol, AvahiResolverEvent event, const char* name,
                              const char* type, const char* domain, const char* host_name,
                              const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                              AvahiLookupResultFlags flags, void* userdata);
  static void HostCallback(AvahiSHostNameResolver* resolver, AvahiIfIndex interface,
                           AvahiProtocol protocol, AvahiResolverEvent event,
                           const char* host_name, const AvahiAddress* address,
                           AvahiLookupResultFlags flags, void* userdata);
};

namespace {

// Marks the span of a caller's call; nests for calls made from replies.
class InCall {
 public:
  explicit InCall(MdnsCore::State* s) : s_(s), before_(s->in_call) { s_->in_call = true; }
  ~InCall() { s_->in_call = before_; }

 private:
  MdnsCore::State* s_;
  bool before_;
};

}  // namespace

// ---- loop ----

int MdnsCore::State::PollUnlocked(struct pollfd* fds, unsigned int n, int timeout,
                                  void* userdata) {
  auto* s = static_cast<State*>(userdata);
  if (timeout < 0 || timeout > kMaxWaitMs) timeout = kMaxWaitMs;
  s->lock->unlock();
  const int result = ::poll(fds, n, timeout);
  const int saved = errno;
  s->lock->lock();
  if (result < 0 && saved != EINTR) {
    Log(LogLevel::INFO, "poll() returned %d, error: %s", result, std::strerror(saved));
  }
  errno = saved;
  return result;
}

void MdnsCore::State::FlushDeferred(AvahiTimeout*, void* userdata) {
  auto* s = static_cast<State*>(userdata);
  std::vector<std::pair<DNSServiceOp*, std::function<void()>>> due;
  due.swap(s->deferred);
  for (auto& entry : due) entry.second();
}

void MdnsCore::State::Deliver(DNSServiceOp* op, std::function<void()> reply) {
  if (!in_call) {
    reply();
    return;
  }
  deferred.emplace_back(op, std::move(reply));
  struct timeval now;
  avahi_elapse_time(&now, 0, 0);
  avahi_simple_poll_get(poll)->timeout_update(flush_timer, &now);
}

void MdnsCore::RunOnce(int max_wait_ms) {
  avahi_simple_poll_iterate(state_->poll, max_wait_ms);
  CoreLogLimiter::Get().Flush();
}

// ---- lifetime ----

std::unique_ptr<MdnsCore> MdnsCore::Create(std::recursive_mutex* lock,
                                           DNSServiceErrorType* error) {
  static std::once_flag log_routed;
  std::call_once(log_routed, [] { avahi_set_log_function(RouteCoreLog); });

  auto state = std::make_unique<State>();
  state->lock = lock;
  state->poll = avahi_simple_poll_new();
  if (state->poll == nullptr) {
    *error = kDNSServiceErr_NoMemory;
    return nullptr;
  }
  avahi_simple_poll_set_func(state->poll, &State::PollUnlocked, state.get());
  const AvahiPoll* api = avahi_simple_poll_get(state->poll);
  state->flush_timer = api->timeout_new(api, nullptr, &State::FlushDeferred, state.get());
  state->publish_timer = api->timeout_new(api, nullptr, &State::PublishDue, state.get());
  if (state->flush_timer == nullptr || state->publish_timer == nullptr) {
    *error = kDNSServiceErr_NoMemory;
    return nullptr;
  }

  AvahiServerConfig config;
  avahi_server_config_init(&config);
  config.use_ipv4 = 1;
  config.use_ipv6 = 0;
  config.publish_hinfo = 0;
  config.publish_workstation = 0;
  config.publish_addresses = 1;
  config.publish_aaaa_on_ipv4 = 0;
  config.publish_a_on_ipv6 = 0;
  config.enable_wide_area = 0;
  config.add_service_cookie = 0;
  config.n_cache_entries_max = kCacheEntries;
  int avahi_error = 0;
  {
    InCall in_call(state.get());
    state->server = avahi_server_new(api, &config, &State::ServerCallback, state.get(),
                                     &avahi_error);
  }
  avahi_server_config_free(&config);
  if (state->server == nullptr) {
    Log(LogLevel::VERBOSE, "mDNS core could not start: %s", avahi_strerror(avahi_error));
    *error = MapError(avahi_error) != kDNSServiceErr_NoError ? MapError(avahi_error)
                                                              : kDNSServiceErr_Unknown;
    return nullptr;
  }
  *error = kDNSServiceErr_NoError;
  return std::unique_ptr<MdnsCore>(new MdnsCore(std::move(state)));
}

MdnsCore::MdnsCore(std::unique_ptr<State> state) : state_(std::move(state)) {}

MdnsCore::~MdnsCore() = default;

MdnsCore::State::~State() {
  // The core's objects go before the server that owns them; the references
  // themselves stay with their holders until released.
  std::set<DNSServiceOp*> open;
  open.swap(ops);
  for (DNSServiceOp* op : open) Detach(op);
  deferred.clear();
  if (server != nullptr) avahi_server_free(server);
  if (poll != nullptr) avahi_simple_poll_free(poll);  // frees the timers too
}

void MdnsCore::State::Detach(DNSServiceOp* op) {
  if (op->group != nullptr) avahi_s_entry_group_free(op->group);
  if (op->browser != nullptr) avahi_s_service_browser_free(op->browser);
  if (op->resolver != nullptr) avahi_s_service_resolver_free(op->resolver);
  if (op->host_resolver != nullptr) avahi_s_host_name_resolver_free(op->host_resolver);
  op->group = nullptr;
  op->browser = nullptr;
  op->resolver = nullptr;
  op->host_resolver = nullptr;
  op->core = nullptr;
}

void MdnsCore::State::Forget(DNSServiceOp* op) {
  ops.erase(op);
  for (auto it = deferred.begin(); it != deferred.end();) {
    it = it->first == op ? deferred.erase(it) : it + 1;
  }
  Detach(op);
}

void MdnsCore::Release(DNSServiceRef sd_ref) {
  if (sd_ref == nullptr) return;
  if (sd_ref->core != nullptr) sd_ref->core->Forget(sd_ref);
  if (sd_ref->txt != nullptr) avahi_string_list_free(sd_ref->txt);
  delete sd_ref;
}

std::unique_ptr<DNSServiceOp> MdnsCore::State::NewOp(DNSServiceOp::Kind kind,
                                                     DNSServiceFlags flags, void* context) {
  auto op = std::make_unique<DNSServiceOp>();
  op->kind = kind;
  op->flags = flags;
  op->context = context;
  op->core = this;
  return op;
}

// Hands out the reference when the core made its object, else frees it and
// reports the core's error.
DNSServiceErrorType MdnsCore::State::Open(std::unique_ptr<DNSServiceOp> op, bool made,
                                          DNSServiceRef* sd_ref) {
  if (!made) {
    Release(op.release());
    return MapError(avahi_server_errno(server));
  }
  ops.insert(op.get());
  *sd_ref = op.release();
  avahi_simple_poll_wakeup(poll);
  return kDNSServiceErr_NoError;
}

// The error of a failed lookup, never "no error".
DNSServiceErrorType MdnsCore::State::FailureCode() const {
  const DNSServiceErrorType error = MapError(avahi_server_errno(server));
  return error == kDNSServiceErr_NoError ? kDNSServiceErr_Unknown : error;
}

// ---- host name ----

void MdnsCore::State::ServerCallback(AvahiServer* server, AvahiServerState state,
                                     void* userdata) {
  auto* s = static_cast<State*>(userdata);
  switch (state) {
    case AVAHI_SERVER_COLLISION: {
      // Another responder holds the host name (devices cloned from one image,
      // or sharing the machine's name): the loser of the probe takes the next
      // alternative and probes again, its instances with it.
      for (DNSServiceOp* op : s->ops) s->Withdraw(op);
      char* alternative = avahi_alternative_host_name(avahi_server_get_host_name(server));
      Log(LogLevel::VERBOSE, "Host name %s is taken; trying %s",
          avahi_server_get_host_name(server), alternative);
      avahi_server_set_host_name(server, alternative);
      avahi_free(alternative);
      break;
    }
    case AVAHI_SERVER_REGISTERING:
    case AVAHI_SERVER_RUNNING: {
      // An instance's records probe together with the host name's, as one
      // responder's new records may; waiting for the host name first would
      // double the time to the first advertisement. Instances still pointing
      // at an earlier host name are withdrawn and published anew; the rest
      // is done once the core's call that changed the state has returned.
      if (state == AVAHI_SERVER_REGISTERING) {
        for (DNSServiceOp* op : s->ops) s->Withdraw(op);
      }
      struct timeval now;
      avahi_elapse_time(&now, 0, 0);
      avahi_simple_poll_get(s->poll)->timeout_update(s->publish_timer, &now);
      break;
    }
    case AVAHI_SERVER_FAILURE:
      Log(LogLevel::VERBOSE, "mDNS core failed: %s", avahi_strerror(avahi_server_errno(server)));
      break;
    default:
      break;
  }
}

bool MdnsCore::State::CanPublish() const {
  const AvahiServerState state = avahi_server_get_state(server);
  return state == AVAHI_SERVER_REGISTERING || state == AVAHI_SERVER_RUNNING;
}

void MdnsCore::State::PublishDue(AvahiTimeout*, void* userdata) {
  auto* s = static_cast<State*>(userdata);
  if (s->CanPublish()) s->PublishWaiting();
}

// In registration order, so an earlier registration keeps a contested name.
void MdnsCore::State::PublishWaiting() {
  std::vector<DNSServiceOp*> waiting(ops.begin(), ops.end());
  std::sort(waiting.begin(), waiting.end(),
            [](const DNSServiceOp* a, const DNSServiceOp* b) { return a->serial < b->serial; });
  for (DNSServiceOp* op : waiting) {
    if (op->kind != DNSServiceOp::Kind::kRegister || op->published || op->given_up) continue;
    const DNSServiceErrorType error = Publish(op);
    if (error != kDNSServiceErr_NoError) {
      op->given_up = true;
      ReplyRegister(op, 0, error);
    }
  }
}

// ---- Register ----

void MdnsCore::State::ReplyRegister(DNSServiceOp* op, DNSServiceFlags flags,
                                    DNSServiceErrorType error) {
  const std::string name = op->name;
  const std::string type = WithTrailingDot(op->type.c_str());
  const std::string domain = WithTrailingDot(
      op->domain.empty() ? avahi_server_get_domain_name(server) : op->domain.c_str());
  Deliver(op, [op, flags, error, name, type, domain] {
    op->register_reply(op, flags, error, name.c_str(), type.c_str(), domain.c_str(),
                       op->context);
  });
}

DNSServiceErrorType MdnsCore::State::Publish(DNSServiceOp* op) {
  if (op->group == nullptr) {
    op->group = avahi_s_entry_group_new(server, &State::GroupCallback, op);
    if (op->group == nullptr) return MapError(avahi_server_errno(server));
  }
  AvahiPublishFlags flags = AVAHI_PUBLISH_NO_COOKIE;
  if ((op->flags & kDNSServiceFlagsForceMulticast) != 0) {
    flags = static_cast<AvahiPublishFlags>(flags | AVAHI_PUBLISH_USE_MULTICAST);
  }
  int result = AVAHI_OK;
  for (int attempt = 0; attempt <= kMaxLocalRenames; ++attempt) {
    avahi_s_entry_group_reset(op->group);
    // A name this process already publishes conflicts at once.
    result = NameTakenLocally(op)
                 ? AVAHI_ERR_COLLISION
                 : avahi_server_add_service_strlst(
                       server, op->group, op->interface, AVAHI_PROTO_INET, flags,
                       op->name.c_str(), op->type.c_str(),
                       op->domain.empty() ? nullptr : op->domain.c_str(),
                       op->host.empty() ? nullptr : op->host.c_str(), op->port, op->txt);
    if (result != AVAHI_ERR_COLLISION || (op->flags & kDNSServiceFlagsNoAutoRename) != 0) break;
    char* alternative = avahi_alternative_service_name(op->name.c_str());
    op->name = alternative;
    avahi_free(alternative);
  }
  // Published before the commit: the group may report its state inside it.
  op->published = result == AVAHI_OK;
  if (result == AVAHI_OK) result = avahi_s_entry_group_commit(op->group);
  if (result < 0) {
    op->published = false;
    avahi_s_entry_group_reset(op->group);
    return MapError(result);
  }
  return kDNSServiceErr_NoError;
}

// The core lets two identical instances of one process share a name; DNS-SD
// gives each registration a name of its own, the earlier one keeping it.
bool MdnsCore::State::NameTakenLocally(const DNSServiceOp* op) const {
  for (const DNSServiceOp* other : ops) {
    if (other == op || other->kind != DNSServiceOp::Kind::kRegister || other->given_up) continue;
    if (!other->published && other->serial > op->serial) continue;
    if (strcasecmp(other->name.c_str(), op->name.c_str()) == 0 &&
        strcasecmp(other->type.c_str(), op->type.c_str()) == 0 &&
        strcasecmp(other->domain.c_str(), op->domain.c_str()) == 0) {
      return true;
    }
  }
  return false;
}

void MdnsCore::State::Withdraw(DNSServiceOp* op) {
  if (op->kind != DNSServiceOp::Kind::kRegister || !op->published) return;
  avahi_s_entry_group_reset(op->group);
  op->published = false;
}

void MdnsCore::State::GroupCallback(AvahiServer*, AvahiSEntryGroup* group,
                                    AvahiEntryGroupState state, void* userdata) {
  auto* op = static_cast<DNSServiceOp*>(userdata);
  State* s = op->core;
  if (s == nullptr || op->group != group) return;
  if (state != AVAHI_ENTRY_GROUP_ESTABLISHED && state != AVAHI_ENTRY_GROUP_COLLISION &&
      state != AVAHI_ENTRY_GROUP_FAILURE) {
    return;
  }
  if (s->in_call) {
    // Act on the state once the call has returned; it is read again then.
    s->Deliver(op, [s, op] { s->OnGroupState(op, avahi_s_entry_group_get_state(op->group)); });
    return;
  }
  s->OnGroupState(op, state);
}

void MdnsCore::State::OnGroupState(DNSServiceOp* op, AvahiEntryGroupState state) {
  if (!op->published) return;
  switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      // A host-name change republishes under the same name: no new reply.
      if (op->reported_name == op->name) return;
      op->reported_name = op->name;
      ReplyRegister(op, kDNSServiceFlagsAdd, kDNSServiceErr_NoError);
      return;
    case AVAHI_ENTRY_GROUP_COLLISION: {
      op->published = false;
      if ((op->flags & kDNSServiceFlagsNoAutoRename) != 0) {
        op->given_up = true;
        avahi_s_entry_group_reset(op->group);
        ReplyRegister(op, 0, kDNSServiceErr_NameConflict);
        return;
      }
      char* alternative = avahi_alternative_service_name(op->name.c_str());
      Log(LogLevel::VERBOSE, "Instance name %s is taken; trying %s", op->name.c_str(),
          alternative);
      op->name = alternative;
      avahi_free(alternative);
      const DNSServiceErrorType error = Publish(op);
      if (error != kDNSServiceErr_NoError) {
        op->given_up = true;
        ReplyRegister(op, 0, error);
      }
      return;
    }
    case AVAHI_ENTRY_GROUP_FAILURE:
      op->published = false;
      op->given_up = true;
      ReplyRegister(op, 0, MapError(avahi_server_errno(server)));
      return;
    default:
      return;
  }
}

DNSServiceErrorType MdnsCore::Register(DNSServiceRef* sd_ref, DNSServiceFlags flags,
                                       uint32_t interface_index, const char* name,
                                       const char* regtype, const char* domain,
                                       const char* host, uint16_t port, uint16_t txt_len,
                                       const void* txt_record, DNSServiceRegisterReply callback,
                                       void* context) {
  State* s = state_.get();
  InCall in_call(s);
  if (sd_ref == nullptr || regtype == nullptr || callback == nullptr) {
    return kDNSServiceErr_BadParam;
  }
  auto op = s->NewOp(DNSServiceOp::Kind::kRegister, flags, context);
  op->register_reply = callback;
  op->serial = ++s->next_serial;
  op->interface = ToAvahiInterface(interface_index);
  op->name = name != nullptr && name[0] != '\0' ? name : avahi_server_get_host_name(s->server);
  op->type = WithoutTrailingDot(regtype);
  op->domain = WithoutTrailingDot(domain);
  op->host = WithoutTrailingDot(host);
  op->port = ntohs(port);
  // Checked now, so a bad argument fails the call rather than a later reply.
  if (!avahi_is_valid_service_name(op->name.c_str()) ||
      !avahi_is_valid_service_type_generic(op->type.c_str()) ||
      (!op->domain.empty() && !avahi_is_valid_domain_name(op->domain.c_str())) ||
      (!op->host.empty() && !avahi_is_valid_domain_name(op->host.c_str()))) {
    return kDNSServiceErr_BadParam;
  }
  if (txt_len > 0) {
    if (txt_record == nullptr || avahi_string_list_parse(txt_record, txt_len, &op->txt) < 0) {
      return kDNSServiceErr_BadParam;
    }
  }
  if (s->CanPublish()) {
    const DNSServiceErrorType error = s->Publish(op.get());
    if (error != kDNSServiceErr_NoError) {
      Release(op.release());
      return error;
    }
  }
  return s->Open(std::move(op), true, sd_ref);
}

// ---- Browse ----

void MdnsCore::State::BrowseCallback(AvahiSServiceBrowser*, AvahiIfIndex interface,
                                     AvahiProtocol, AvahiBrowserEvent event, const char* name,
                                     const char* type, const char* domain,
                                     AvahiLookupResultFlags, void* userdata) {
  auto* op = static_cast<DNSServiceOp*>(userdata);
  State* s = op->core;
  if (s == nullptr) return;
  DNSServiceFlags flags = 0;
  DNSServiceErrorType error = kDNSServiceErr_NoError;
  switch (event) {
    case AVAHI_BROWSER_NEW:
      flags = kDNSServiceFlagsAdd;
      break;
    case AVAHI_BROWSER_REMOVE:
      break;
    case AVAHI_BROWSER_FAILURE:
      error = MapError(avahi_server_errno(s->server));
      break;
    default:
      return;  // end-of-cache markers have no DNS-SD counterpart
  }
  const std::string instance = name != nullptr ? name : "";
  const std::string regtype = error == kDNSServiceErr_NoError ? WithTrailingDot(type) : "";
  const std::string reply_domain = error == kDNSServiceErr_NoError ? WithTrailingDot(domain) : "";
  const uint32_t index = FromAvahiInterface(interface);
  s->Deliver(op, [op, flags, index, error, instance, regtype, reply_domain] {
    op->browse_reply(op, flags, index, error, instance.c_str(), regtype.c_str(),
                     reply_domain.c_str(), op->context);
  });
}

DNSServiceErrorType MdnsCore::Browse(DNSServiceRef* sd_ref, DNSServiceFlags flags,
                                     uint32_t interface_index, const char* regtype,
                                     const char* domain, DNSServiceBrowseReply callback,
                                     void* context) {
  State* s = state_.get();
  InCall in_call(s);
  if (sd_ref == nullptr || regtype == nullptr || callback == nullptr) {
    return kDNSServiceErr_BadParam;
  }
  auto op = s->NewOp(DNSServiceOp::Kind::kBrowse, flags, context);
  op->browse_reply = callback;
  const std::string type = WithoutTrailingDot(regtype);
  const std::string dom = WithoutTrailingDot(domain);
  op->browser = avahi_s_service_browser_new(s->server, ToAvahiInterface(interface_index),
                                            AVAHI_PROTO_INET, type.c_str(),
                                            dom.empty() ? nullptr : dom.c_str(),
                                            LookupFlags(flags), &State::BrowseCallback, op.get());
  const bool made = op->browser != nullptr;
  return s->Open(std::move(op), made, sd_ref);
}

// ---- Resolve ----

void MdnsCore::State::ResolveCallback(AvahiSServiceResolver*, AvahiIfIndex interface,
                                      AvahiProtocol, AvahiResolverEvent event, const char* name,
                                      const char* type, const char* domain,
                                      const char* host_name, const AvahiAddress*, uint16_t port,
                                      AvahiStringList* txt, AvahiLookupResultFlags,
                                      void* userdata) {
  auto* op = static_cast<DNSServiceOp*>(userdata);
  State* s = op->core;
  if (s == nullptr) return;
  const uint32_t index = FromAvahiInterface(interface);
  if (event != AVAHI_RESOLVER_FOUND) {
    const DNSServiceErrorType error = s->FailureCode();
    s->Deliver(op, [op, index, error] {
      op->resolve_reply(op, 0, index, error, "", "", 0, 0, nullptr, op->context);
    });
    return;
  }
  char full[AVAHI_DOMAIN_NAME_MAX];
  if (avahi_service_name_join(full, sizeof(full), name, type, domain) < 0) full[0] = '\0';
  const std::string fullname = WithTrailingDot(full);
  const std::string target = WithTrailingDot(host_name);
  size_t size = 0;
  for (AvahiStringList* l = txt; l != nullptr; l = avahi_string_list_get_next(l)) {
    size += 1 + avahi_string_list_get_size(l);
  }
  std::vector<unsigned char> bytes(size > 0 ? size : 1);
  size = avahi_string_list_serialize(txt, bytes.data(), bytes.size());
  bytes.resize(size);
  const uint16_t net_port = htons(port);
  s->Deliver(op, [op, index, fullname, target, net_port, bytes] {
    op->resolve_reply(op, 0, index, kDNSServiceErr_NoError, fullname.c_str(), target.c_str(),
                      net_port, static_cast<uint16_t>(bytes.size()), bytes.data(), op->context);
  });
}

DNSServiceErrorType MdnsCore::Resolve(DNSServiceRef* sd_ref, DNSServiceFlags flags,
                                      uint32_t interface_index, const char* name,
                                      const char* regtype, const char* domain,
                                      DNSServiceResolveReply callback, void* context) {
  State* s = state_.get();
  InCall in_call(s);
  if (sd_ref == nullptr || name == nullptr || regtype == nullptr || callback == nullptr) {
    return kDNSServiceErr_BadParam;
  }
  auto op = s->NewOp(DNSServiceOp::Kind::kResolve, flags, context);
  op->resolve_reply = callback;
  const std::string type = WithoutTrailingDot(regtype);
  const std::string dom = WithoutTrailingDot(domain);
  // The address comes from GetAddrInfo; the resolve waits for SRV and TXT only.
  op->resolver = avahi_s_service_resolver_new(
      s->server, ToAvahiInterface(interface_index), AVAHI_PROTO_INET, name, type.c_str(),
      dom.empty() ? nullptr : dom.c_str(), AVAHI_PROTO_INET,
      static_cast<AvahiLookupFlags>(LookupFlags(flags) | AVAHI_LOOKUP_NO_ADDRESS),
      &State::ResolveCallback, op.get());
  const bool made = op->resolver != nullptr;
  return s->Open(std::move(op), made, sd_ref);
}

// ---- GetAddrInfo ----

void MdnsCore::State::HostCallback(AvahiSHostNameResolver*, AvahiIfIndex interface,
                                   AvahiProtocol, AvahiResolverEvent event, const char*,
                                   const AvahiAddress* address, AvahiLookupResultFlags,
                                   void* userdata) {
  auto* op = static_cast<DNSServiceOp*>(userdata);
  State* s = op->core;
  if (s == nullptr) return;
  const uint32_t index = FromAvahiInterface(interface);
  if (event != AVAHI_RESOLVER_FOUND || address == nullptr || address->proto != AVAHI_PROTO_INET) {
    const DNSServiceErrorType error = s->FailureCode();
    s->Deliver(op, [op, index, error] {
      op->addr_reply(op, 0, index, error, op->host.c_str(), nullptr, 0, op->context);
    });
    return;
  }
  sockaddr_in sin;
  std::memset(&sin, 0, sizeof(sin));
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = address->data.ipv4.address;
  s->Deliver(op, [op, index, sin] {
    op->addr_reply(op, kDNSServiceFlagsAdd, index, kDNSServiceErr_NoError, op->host.c_str(),
                   reinterpret_cast<const sockaddr*>(&sin), kHostRecordTtl, op->context);
  });
}

DNSServiceErrorType MdnsCore::GetAddrInfo(DNSServiceRef* sd_ref, DNSServiceFlags flags,
                                          uint32_t interface_index, DNSServiceProtocol protocol,
                                          const char* hostname,
                                          DNSServiceGetAddrInfoReply callback, void* context) {
  State* s = state_.get();
  InCall in_call(s);
  if (sd_ref == nullptr || hostname == nullptr || callback == nullptr) {
    return kDNSServiceErr_BadParam;
  }
  // The responder runs IPv4 only.
  if ((protocol & kDNSServiceProtocol_IPv6) != 0 && (protocol & kDNSServiceProtocol_IPv4) == 0) {
    return kDNSServiceErr_Unsupported;
  }
  auto op = s->NewOp(DNSServiceOp::Kind::kAddrInfo, flags, context);
  op->addr_reply = callback;
  op->host = hostname;  // replies repeat the name as asked
  const std::string name = WithoutTrailingDot(hostname);
  op->host_resolver = avahi_s_host_name_resolver_new(
      s->server, ToAvahiInterface(interface_index), AVAHI_PROTO_INET, name.c_str(),
      AVAHI_PROTO_INET, LookupFlags(flags), &State::HostCallback, op.get());
  const bool made = op->host_resolver != nullptr;
  return s->Open(std::move(op), made, sd_ref);
}

}  // namespace tovo
