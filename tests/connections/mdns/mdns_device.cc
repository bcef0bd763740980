// Device program for the DNS-SD engine tests and benchmark: one EmbeddedMdns
// driven by line commands on stdin, replies reported as lines on stdout.
//
// Commands (a <tag> names one operation; names come last and may hold spaces):
//   register <tag> <port> <name|-> [key=value|key ...]   (TXT entries; "-" = default name)
//   browse <tag> <regtype>
//   resolve <tag> <regtype> <domain> <name>
//   addr <tag> <hostname>
//   find <tag> <regtype>          browse; resolve each new instance; look up its address
//   release <tag>                 release with a completion function
//   unregister <tag>              plain release
//   shutdown
// Lines: "<event> <tag> <monotonic ns> <fields...>", e.g.
//   registered <tag> <ns> <error> <name>
//   add|remove <tag> <ns> <interface> <regtype> <domain> <name>
//   resolved <tag> <ns> <error> <port> <host> <txt hex|-> <fullname>
//   address <tag> <ns> <error> <ip|-> <hostname>
//   found <tag> <ns> <ip> <port> <host> <name>      (from find)
//   released <tag> <ns> <on loop thread: 0|1>
//   failed <tag> <ns> <error>                       (immediate error of a call)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "connections/mdns/dns_sd.h"
#include "connections/mdns/embedded_mdns.h"
#include "tests/harness/netns.h"

namespace {

using orlith_test::EmitLine;

std::string Now() {
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count());
}

void Emit(const std::string& event, const std::string& tag, const std::string& rest) {
  EmitLine(event + " " + tag + " " + Now() + " " + rest);
}

std::string Hex(const unsigned char* data, size_t len) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0xF]);
  }
  return out.empty() ? "-" : out;
}

std::string Ip(const sockaddr* address) {
  if (address == nullptr || address->sa_family != AF_INET) return "-";
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof(text));
  return text;
}

// Reply context of one operation; lives until the program ends.
struct Op {
  std::string tag;
  bool find = false;  // part of a find chain
  uint16_t port = 0;  // find: the resolved port (network order)
  std::string host, name;
};

std::shared_ptr<tovo::EmbeddedMdns> g_mdns;
std::mutex g_mu;  // guards g_refs, g_open and g_ops
std::map<std::string, tovo::DNSServiceRef> g_refs;
std::set<tovo::DNSServiceRef> g_open;  // every reference not yet released
std::vector<std::unique_ptr<Op>> g_ops;
std::atomic<bool> g_have_loop{false};
pthread_t g_loop_thread;

Op* NewOp(const std::string& tag) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_ops.push_back(std::make_unique<Op>());
  g_ops.back()->tag = tag;
  return g_ops.back().get();
}

void Opened(tovo::DNSServiceRef ref) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_open.insert(ref);
}

void Close(tovo::DNSServiceRef ref) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_open.erase(ref);
  }
  g_mdns->DeallocateRef(ref);
}

void NoteLoopThread() {
  if (!g_have_loop.exchange(true)) g_loop_thread = pthread_self();
}

void OnRegister(tovo::DNSServiceRef, tovo::DNSServiceFlags, tovo::DNSServiceErrorType error,
                const char* name, const char*, const char*, void* context) {
  NoteLoopThread();
  Emit("registered", static_cast<Op*>(context)->tag, std::to_string(error) + " " + name);
}

void OnAddress(tovo::DNSServiceRef ref, tovo::DNSServiceFlags, uint32_t,
               tovo::DNSServiceErrorType error, const char* hostname, const sockaddr* address,
               uint32_t, void* context) {
  NoteLoopThread();
  auto* op = static_cast<Op*>(context);
  if (op->find) {
    if (error == tovo::kDNSServiceErr_NoError) {
      Emit("found", op->tag,
           Ip(address) + " " + std::to_string(ntohs(op->port)) + " " + op->host + " " + op->name);
    }
    Close(ref);
    return;
  }
  Emit("address", op->tag, std::to_string(error) + " " + Ip(address) + " " + hostname);
}

void OnResolve(tovo::DNSServiceRef ref, tovo::DNSServiceFlags, uint32_t interface_index,
               tovo::DNSServiceErrorType error, const char* fullname, const char* host,
               uint16_t port, uint16_t txt_len, const unsigned char* txt, void* context) {
  NoteLoopThread();
  auto* op = static_cast<Op*>(context);
  Emit("resolved", op->tag,
       std::to_string(error) + " " + std::to_string(ntohs(port)) + " " + host + " " +
           Hex(txt, txt_len) + " " + fullname);
  if (op->find) {
    // Next step from inside the reply, as the registry does on the loop thread.
    Close(ref);
    if (error != tovo::kDNSServiceErr_NoError) return;
    Op* next = NewOp(op->tag);
    next->find = true;
    next->port = port;
    next->host = host;
    next->name = op->name;
    tovo::DNSServiceRef addr_ref = nullptr;
    if (g_mdns->GetAddrInfo(&addr_ref, tovo::kDNSServiceFlagsForceMulticast, interface_index,
                            tovo::kDNSServiceProtocol_IPv4, host, OnAddress,
                            next) != tovo::kDNSServiceErr_NoError) {
      Emit("failed", op->tag, "addr");
      return;
    }
    Opened(addr_ref);
  }
}

void OnBrowse(tovo::DNSServiceRef, tovo::DNSServiceFlags flags, uint32_t interface_index,
              tovo::DNSServiceErrorType error, const char* name, const char* regtype,
              const char* domain, void* context) {
  NoteLoopThread();
  auto* op = static_cast<Op*>(context);
  if (error != tovo::kDNSServiceErr_NoError) {
    Emit("browse-error", op->tag, std::to_string(error));
    return;
  }
  const bool add = (flags & tovo::kDNSServiceFlagsAdd) != 0;
  Emit(add ? "add" : "remove", op->tag,
       std::to_string(interface_index) + " " + regtype + " " + domain + " " + name);
  if (op->find && add) {
    Op* next = NewOp(op->tag);
    next->find = true;
    next->name = name;
    tovo::DNSServiceRef ref = nullptr;
    if (g_mdns->Resolve(&ref, tovo::kDNSServiceFlagsForceMulticast, interface_index, name,
                        regtype, domain, OnResolve, next) != tovo::kDNSServiceErr_NoError) {
      Emit("failed", op->tag, "resolve");
      return;
    }
    Opened(ref);
  }
}

std::string Rest(std::istringstream& in) {
  std::string rest;
  std::getline(in, rest);
  if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  return rest;
}

void Keep(const std::string& tag, tovo::DNSServiceErrorType error, tovo::DNSServiceRef ref) {
  if (error != tovo::kDNSServiceErr_NoError) {
    Emit("failed", tag, std::to_string(error));
    return;
  }
  std::lock_guard<std::mutex> lock(g_mu);
  g_refs[tag] = ref;
  g_open.insert(ref);
}

tovo::DNSServiceRef Take(const std::string& tag) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_refs.find(tag);
  if (it == g_refs.end()) return nullptr;
  tovo::DNSServiceRef ref = it->second;
  g_refs.erase(it);
  g_open.erase(ref);
  return ref;
}

void Handle(const std::string& line) {
  std::istringstream in(line);
  std::string command, tag;
  in >> command >> tag;
  tovo::DNSServiceRef ref = nullptr;
  const tovo::DNSServiceFlags flags = tovo::kDNSServiceFlagsForceMulticast;
  if (command == "register") {
    int port = 0;
    std::string name;
    in >> port >> name;
    tovo::TXTRecordRef txt;
    tovo::TXTRecordCreate(&txt, 0, nullptr);
    std::string entry;
    while (in >> entry) {
      const size_t eq = entry.find('=');
      if (eq == std::string::npos) {
        tovo::TXTRecordSetValue(&txt, entry.c_str(), 0, nullptr);
      } else {
        const std::string value = entry.substr(eq + 1);
        tovo::TXTRecordSetValue(&txt, entry.substr(0, eq).c_str(),
                                static_cast<uint8_t>(value.size()), value.data());
      }
    }
    Emit("registering", tag, "");
    const auto error = g_mdns->Register(
        &ref, flags, tovo::kDNSServiceInterfaceIndexAny, name == "-" ? "" : name.c_str(),
        "_zemtraorlith._tcp.", "local.", nullptr, htons(static_cast<uint16_t>(port)),
        tovo::TXTRecordGetLength(&txt), tovo::TXTRecordGetBytesPtr(&txt), OnRegister,
        NewOp(tag));
    tovo::TXTRecordDeallocate(&txt);
    Keep(tag, error, ref);
  } else if (command == "browse" || command == "find") {
    std::string regtype;
    in >> regtype;
    Op* op = NewOp(tag);
    op->find = command == "find";
    Emit("browsing", tag, "");
    const auto error = g_mdns->Browse(&ref, flags, tovo::kDNSServiceInterfaceIndexAny,
                                      regtype.c_str(), "local.", OnBrowse, op);
    Keep(tag, error, ref);
  } else if (command == "resolve") {
    std::string regtype, domain;
    in >> regtype >> domain;
    const std::string name = Rest(in);
    const auto error = g_mdns->Resolve(&ref, flags, tovo::kDNSServiceInterfaceIndexAny,
                                       name.c_str(), regtype.c_str(), domain.c_str(), OnResolve,
                                       NewOp(tag));
    Keep(tag, error, ref);
  } else if (command == "addr") {
    std::string host;
    in >> host;
    const auto error = g_mdns->GetAddrInfo(&ref, flags, tovo::kDNSServiceInterfaceIndexAny,
                                           tovo::kDNSServiceProtocol_IPv4, host.c_str(),
                                           OnAddress, NewOp(tag));
    Keep(tag, error, ref);
  } else if (command == "release") {
    ref = Take(tag);
    if (ref == nullptr) return Emit("failed", tag, "unknown");
    g_mdns->DeallocateRefWithCallback(ref, [tag] {
      const bool on_loop = g_have_loop.load() && pthread_equal(pthread_self(), g_loop_thread);
      Emit("released", tag, on_loop ? "1" : "0");
    });
  } else if (command == "unregister") {
    ref = Take(tag);
    if (ref == nullptr) return Emit("failed", tag, "unknown");
    g_mdns->DeallocateRef(ref);
    Emit("unregistered", tag, "");
  } else if (command == "shutdown") {
    g_mdns->Shutdown();
    g_have_loop.store(false);
    Emit("shutdown-done", tag, "");
  } else {
    Emit("unknown-command", command, "");
  }
}

}  // namespace

int main() {
  g_mdns = std::make_shared<tovo::EmbeddedMdns>();
  EmitLine("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty()) Handle(line);
  }
  {
    std::lock_guard<std::mutex> lock(g_mu);
    for (tovo::DNSServiceRef ref : g_open) g_mdns->DeallocateRef(ref);
    g_open.clear();
    g_refs.clear();
  }
  g_mdns->Shutdown();
  g_mdns.reset();
  return 0;
}
