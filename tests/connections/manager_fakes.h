#pragma once

// Stand-ins for the DNS-SD engine and the peer service under a manager: they
// record every call as a line, hold on to what a reply needs, and let a test
// play the replies and the release queue itself, in the order it chooses.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "connections/mdns/i_mdns_service.h"
#include "connections/peer/i_message_service.h"

namespace manager_test {

inline std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
inline std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// A TXT record from "key=value" entries, as a peer would publish it.
inline std::vector<uint8_t> Txt(const std::vector<std::string>& entries) {
  std::vector<uint8_t> txt;
  for (const std::string& entry : entries) {
    txt.push_back(static_cast<uint8_t>(entry.size()));
    txt.insert(txt.end(), entry.begin(), entry.end());
  }
  return txt;
}

// Lines from any thread; a test waits (bounded) for the ones it expects.
class Lines {
 public:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
    cv_.notify_all();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }
  std::vector<std::string> All() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  int Count(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(prefix);
  }
  // Waits up to 10 s until `n` lines start with `prefix`.
  bool WaitFor(const std::string& prefix, int n = 1) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return CountLocked(prefix) >= n; });
  }
  // The last line that starts with `prefix`, or "".
  std::string Last(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
      if (it->compare(0, prefix.size(), prefix) == 0) return *it;
    }
    return "";
  }

 private:
  int CountLocked(const std::string& prefix) const {
    int n = 0;
    for (const std::string& line : lines_) n += line.compare(0, prefix.size(), prefix) == 0;
    return n;
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Every operation succeeds unless named in `fail`; releases wait in a queue
// until ProcessReleases, as they would for the engine's loop thread, and
// are carried out at the latest when the fake goes.
class FakeMdns : public tovo::IMdnsService {
 public:
  ~FakeMdns() override { ProcessReleases(); }

  struct Op {
    std::string kind;
    void* callback = nullptr;
    void* context = nullptr;
    std::vector<uint8_t> txt;  // Register
  };

  Lines calls;
  std::set<std::string> fail;  // kinds whose start fails; set before use

  tovo::DNSServiceErrorType Register(tovo::DNSServiceRef* ref, tovo::DNSServiceFlags flags, uint32_t,
                                     const char* name, const char* regtype, const char* domain,
                                     const char*, uint16_t port, uint16_t txt_len, const void* txt,
                                     tovo::DNSServiceRegisterReply callback, void* context) override {
    const auto* bytes = static_cast<const uint8_t*>(txt);
    return Start("Register", ref, reinterpret_cast<void*>(callback), context,
                 "Register " + std::string(name) + " " + regtype + " " + domain + " flags=" +
                     std::to_string(flags) + " port=" + std::to_string(ntohs(port)),
                 std::vector<uint8_t>(bytes, bytes + txt_len));
  }
  tovo::DNSServiceErrorType Browse(tovo::DNSServiceRef* ref, tovo::DNSServiceFlags, uint32_t,
                                   const char* regtype, const char* domain,
                                   tovo::DNSServiceBrowseReply callback, void* context) override {
    return Start("Browse", ref, reinterpret_cast<void*>(callback), context,
                 "Browse " + std::string(regtype) + " " + domain);
  }
  tovo::DNSServiceErrorType Resolve(tovo::DNSServiceRef* ref, tovo::DNSServiceFlags, uint32_t,
                                    const char* name, const char* regtype, const char*,
                                    tovo::DNSServiceResolveReply callback, void* context) override {
    return Start("Resolve", ref, reinterpret_cast<void*>(callback), context,
                 "Resolve " + std::string(name) + " " + regtype);
  }
  tovo::DNSServiceErrorType GetAddrInfo(tovo::DNSServiceRef* ref, tovo::DNSServiceFlags, uint32_t,
                                        tovo::DNSServiceProtocol protocol, const char* host,
                                        tovo::DNSServiceGetAddrInfoReply callback,
                                        void* context) override {
    return Start("GetAddrInfo", ref, reinterpret_cast<void*>(callback), context,
                 "GetAddrInfo " + std::string(host) + " protocol=" + std::to_string(protocol));
  }
  void DeallocateRef(tovo::DNSServiceRef ref) override { DeallocateRefWithCallback(ref, nullptr); }
  void DeallocateRefWithCallback(tovo::DNSServiceRef ref, std::function<void()> on_released) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++release_count_[ref];
    pending_.emplace_back(ref, std::move(on_released));
  }
  void Shutdown() override { calls.Add("Shutdown"); }

  // Runs the queued completions and forgets their operations.
  void ProcessReleases() {
    std::vector<std::pair<tovo::DNSServiceRef, std::function<void()>>> pending;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending.swap(pending_);
    }
    for (auto& release : pending) {
      if (release.second) release.second();
      std::lock_guard<std::mutex> lock(mutex_);
      ops_.erase(release.first);
    }
  }
  // How often `ref` was queued for release.
  int Releases(tovo::DNSServiceRef ref) {
    std::lock_guard<std::mutex> lock(mutex_);
    return release_count_[ref];
  }
  // True when every operation started so far was queued for release exactly once.
  bool AllReleasedOnce() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (tovo::DNSServiceRef ref : started_) {
      if (release_count_[ref] != 1) return false;
    }
    return true;
  }
  // The latest started operation of `kind` (null if none).
  tovo::DNSServiceRef Latest(const std::string& kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = started_.rbegin(); it != started_.rend(); ++it) {
      if (kinds_[*it] == kind) return *it;
    }
    return nullptr;
  }
  std::vector<uint8_t> TxtOf(tovo::DNSServiceRef ref) { return OpOf(ref).txt; }

  // Replies, as the engine's loop thread would make them.
  void ReplyRegister(tovo::DNSServiceRef ref, tovo::DNSServiceErrorType error, const std::string& name) {
    Op op = OpOf(ref);
    reinterpret_cast<tovo::DNSServiceRegisterReply>(op.callback)(ref, 0, error, name.c_str(),
                                                                 "_zemtraorlith._tcp.", "local.", op.context);
  }
  void ReplyBrowse(tovo::DNSServiceRef ref, bool add, const std::string& name,
                   tovo::DNSServiceErrorType error = 0) {
    Op op = OpOf(ref);
    reinterpret_cast<tovo::DNSServiceBrowseReply>(op.callback)(
        ref, add ? tovo::DNSServiceFlags{tovo::kDNSServiceFlagsAdd} : tovo::DNSServiceFlags{0}, 3, error, name.c_str(), "_zemtraorlith._tcp.",
        "local.", op.context);
  }
  void ReplyResolve(tovo::DNSServiceRef ref, const std::vector<uint8_t>& txt, tovo::DNSServiceErrorType error = 0) {
    Op op = OpOf(ref);
    reinterpret_cast<tovo::DNSServiceResolveReply>(op.callback)(
        ref, 0, 3, error, "full.name.", "peer-host.local.", htons(37484),
        static_cast<uint16_t>(txt.size()), txt.data(), op.context);
  }
  void ReplyAddress(tovo::DNSServiceRef ref, const std::string& ip, tovo::DNSServiceErrorType error = 0) {
    Op op = OpOf(ref);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    reinterpret_cast<tovo::DNSServiceGetAddrInfoReply>(op.callback)(
        ref, tovo::kDNSServiceFlagsAdd, 3, error, "peer-host.local.",
        reinterpret_cast<const sockaddr*>(&address), 120, op.context);
  }

 private:
  // The call is recorded only once its operation exists, so a test that waits
  // for the call can reply to it at once.
  tovo::DNSServiceErrorType Start(const std::string& kind, tovo::DNSServiceRef* ref, void* callback,
                                  void* context, const std::string& call,
                                  std::vector<uint8_t> txt = {}) {
    if (fail.count(kind) != 0) {
      calls.Add(call);
      return tovo::kDNSServiceErr_Unknown;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      *ref = reinterpret_cast<tovo::DNSServiceRef>(++next_ref_);
      ops_[*ref] = Op{kind, callback, context, std::move(txt)};
      kinds_[*ref] = kind;
      started_.push_back(*ref);
    }
    calls.Add(call);
    return tovo::kDNSServiceErr_NoError;
  }
  Op OpOf(tovo::DNSServiceRef ref) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ops_.at(ref);  // a reply for a released operation would be a bug of the test
  }

  std::mutex mutex_;
  uintptr_t next_ref_ = 0x100;
  std::map<tovo::DNSServiceRef, Op> ops_;  // started and not yet released
  std::map<tovo::DNSServiceRef, std::string> kinds_;
  std::vector<tovo::DNSServiceRef> started_;
  std::map<tovo::DNSServiceRef, int> release_count_;
  std::vector<std::pair<tovo::DNSServiceRef, std::function<void()>>> pending_;
};

// Records every call; keeps the endpoint listener it is handed so that a test
// can play peer events.
class FakeMessageService : public tovo::IMessageService {
 public:
  Lines calls;
  bool send_request_result = true;  // set before use
  std::set<std::string> connected;  // remote ids IsConnected reports
  // Runs after DisconnectAll has been recorded; set before use.
  std::function<void()> on_disconnect_all;

  IMessageListener* listener() {
    std::lock_guard<std::mutex> lock(mutex_);
    return listener_;
  }
  // The listener filed for incoming requests to `local`, or null.
  IMessageListener* server_listener(const std::string& local) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = server_listeners_.find(local);
    return found == server_listeners_.end() ? nullptr : found->second;
  }

  int GetPort() override { return 37484; }
  bool AddServerListener(const std::string& local, IMessageListener* listener) override {
    Keep(listener);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      server_listeners_[local] = listener;
    }
    calls.Add("AddServerListener " + local);
    return true;
  }
  bool RemoveServerListener(const std::string& local) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      server_listeners_.erase(local);
    }
    calls.Add("RemoveServerListener " + local);
    return true;
  }
  void AddInstanceAddress(const std::string& endpoint_id, const sockaddr* address) override {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    calls.Add("AddInstanceAddress " + endpoint_id + " " + text + ":" + std::to_string(ntohs(in->sin_port)));
  }
  bool SendConnectionRequest(const std::string& local, const std::string& name, const std::string& remote,
                             const std::vector<uint8_t>& payload, IMessageListener* listener) override {
    Keep(listener);
    calls.Add("SendConnectionRequest " + local + " " + name + " " + remote + " " + Text(payload));
    return send_request_result;
  }
  bool AcceptConnection(const std::string& local, const std::string& remote,
                        const std::vector<uint8_t>& payload, IMessageListener* listener) override {
    Keep(listener);
    calls.Add("AcceptConnection " + local + " " + remote + " " + Text(payload));
    return true;
  }
  bool SendReliableMessage(const std::string& local, const std::string& remote,
                           const std::vector<uint8_t>& payload) override {
    calls.Add("SendReliableMessage " + local + " " + remote + " " + Text(payload));
    return true;
  }
  // With `hold_written` set (before use), counted messages are never written:
  // their tokens are kept, as by a peer that takes nothing.
  bool hold_written = false;
  bool SendCountedReliableMessage(const std::string& local, const std::string& remote,
                                  const std::vector<uint8_t>& payload, std::shared_ptr<const void> written) override {
    if (hold_written) {
      std::lock_guard<std::mutex> lock(mutex_);
      held_.push_back(std::move(written));
    }
    return SendReliableMessage(local, remote, payload.size() > 64 ? std::vector<uint8_t>{} : payload);
  }
  void SendUnreliableMessage(const std::string& local, const std::vector<std::string>& remotes,
                             const std::vector<uint8_t>& payload) override {
    std::string ids;
    for (const std::string& id : remotes) ids += (ids.empty() ? "" : ",") + id;
    calls.Add("SendUnreliableMessage " + local + " [" + ids + "] " + Text(payload));
  }
  bool RejectConnection(const std::string& local, const std::string& remote) override {
    calls.Add("RejectConnection " + local + " " + remote);
    return true;
  }
  bool IsConnected(const std::string&, const std::string& remote) override {
    return connected.count(remote) != 0;
  }
  bool Disconnect(const std::string& local, const std::string& remote, bool notify) override {
    calls.Add("Disconnect " + local + " " + remote + (notify ? " notify" : " quiet"));
    return true;
  }
  bool DisconnectAll(const std::string& local) override {
    calls.Add("DisconnectAll " + local);
    if (on_disconnect_all) on_disconnect_all();
    return true;
  }
  std::string ReserveEndpointName(const std::string& name) override {
    calls.Add("ReserveEndpointName " + name);
    return name.empty() ? name : name + "#";
  }
  void ReleaseEndpointName(const std::string& name) override { calls.Add("ReleaseEndpointName " + name); }
  void Stop() override { calls.Add("Stop"); }

 private:
  void Keep(IMessageListener* listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = listener;
  }

  std::mutex mutex_;
  IMessageListener* listener_ = nullptr;
  std::map<std::string, IMessageListener*> server_listeners_;
  std::vector<std::shared_ptr<const void>> held_;
};

}  // namespace manager_test
