// Device program for the two-device manager tests: managers on one shared
// EmbeddedMdns and one shared MessageService, as the host bridge runs them,
// driven by line commands; callbacks and listener calls come back as lines.
//
// Commands ("-" stands for an empty word; ids are comma-separated):
//   create <client> <device id> <default service id>
//   advertise <client> <name> <service id> <app ids>
//   stopadv <client>
//   discover <client> <service id>          stopdisc <client> <service id>
//   connect <client> <name> <remote> <payload>
//   accept <client> <remote> <payload>      reject <client> <remote>
//   send <client> <remote> <payload>        sendu <client> <remote> <payload>
//   disconnect <client> <remote>
//   stop <client>                           -> "stopped <client>" once Stop returned
//   restart <client> <name> <service id> <app ids>
//                                           Stop, then at once advertise again
//   cbrestart <client> <name> <service id> <app ids>
//                                           advertise; its result callback
//                                           stops, advertises again and stays
//                                           in the callback until the new
//                                           result came -> "cbrestarted <client>"
//   stats                                   -> "stats threads=<n>"
// Events (names come last, as they may hold spaces):
//   advertised <client> <status> <endpoint id> <name>
//   found <client> <endpoint id> <device id> <service id> <name>
//   lost <client> <endpoint id>
//   request <client> <remote> <remote device id> <payload> <name>
//   response <client> <remote> <status> <payload>
//   message <client> <remote> reliable|unreliable <payload>
//   disconnected <client> <remote>
// Emits "ready" first; on EOF stops every manager and both services.
#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "connections/mdns/embedded_mdns.h"
#include "connections/local_connection_manager.h"
#include "connections/peer/message_service.h"
#include "tests/harness/netns.h"

namespace {

using orlith_test::EmitLine;

std::string Word(const std::string& text) { return text.empty() ? "-" : text; }
std::string Word(const std::vector<uint8_t>& bytes) { return Word(std::string(bytes.begin(), bytes.end())); }
std::string Arg(const std::string& word) { return word == "-" ? "" : word; }
std::vector<uint8_t> Payload(const std::string& word) {
  const std::string text = Arg(word);
  return std::vector<uint8_t>(text.begin(), text.end());
}

class App : public tovo::IEndpointDiscoveryListener, public tovo::IMessageListener {
 public:
  void OnEndpointFound(int64_t client, const tovo::EndpointDetails& d) override {
    EmitLine("found " + std::to_string(client) + " " + d.endpoint_id + " " + Word(d.device_id) + " " +
             Word(d.service_id) + " " + d.name);
  }
  void OnEndpointLost(int64_t client, const std::string& id) override {
    EmitLine("lost " + std::to_string(client) + " " + id);
  }
  void OnMessageReceived(int64_t client, const std::string& remote, const std::vector<uint8_t>& payload,
                         bool reliable) override {
    EmitLine("message " + std::to_string(client) + " " + remote + (reliable ? " reliable " : " unreliable ") +
             Word(payload));
  }
  void OnDisconnected(int64_t client, const std::string& remote) override {
    EmitLine("disconnected " + std::to_string(client) + " " + remote);
  }
};

App g_app;

void OnAdvertised(int64_t client, const tovo::StartAdvertisingResult& r) {
  EmitLine("advertised " + std::to_string(client) + " " + std::to_string(r.status) + " " +
           Word(r.local_endpoint_id) + " " + r.local_endpoint_name);
}

void OnRequest(int64_t client, const tovo::ConnectionRequest& r) {
  EmitLine("request " + std::to_string(client) + " " + r.remote_endpoint_id + " " + Word(r.remote_device_id) +
           " " + Word(r.payload) + " " + r.remote_endpoint_name);
}

void OnResponse(int64_t client, const tovo::ConnectionResponse& r) {
  EmitLine("response " + std::to_string(client) + " " + r.remote_endpoint_id + " " + std::to_string(r.status) +
           " " + Word(r.payload));
}

int CountThreads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Opened once; Wait gives up after a bound so a fault cannot hang the device.
class Signal {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

std::vector<tovo::AppIdentifier> AppIds(const std::string& word) {
  std::vector<tovo::AppIdentifier> ids;
  std::istringstream in(Arg(word));
  for (std::string id; std::getline(in, id, ',');) ids.push_back({id});
  return ids;
}

}  // namespace

int main() {
  std::shared_ptr<tovo::IMdnsService> mdns = std::make_shared<tovo::EmbeddedMdns>();
  std::shared_ptr<tovo::IMessageService> service;
  std::map<int64_t, std::unique_ptr<tovo::LocalConnectionManager>> managers;
  EmitLine("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command, a, b, c, d;
    int64_t client = 0;
    in >> command;
    if (command == "stats") {
      EmitLine("stats threads=" + std::to_string(CountThreads()));
      continue;
    }
    in >> client >> a >> b >> c >> d;
    if (command == "create") {
      // The first manager names the shared peer service, as the host bridge does.
      if (!service) service = std::make_shared<tovo::MessageService>(a);
      managers[client] = std::make_unique<tovo::LocalConnectionManager>(client, a, Arg(b), mdns, service);
      continue;
    }
    auto found = managers.find(client);
    if (found == managers.end()) {
      EmitLine("unknown-client " + std::to_string(client));
      continue;
    }
    tovo::LocalConnectionManager& manager = *found->second;
    if (command == "advertise") {
      manager.StartAdvertising(Arg(a), Arg(b), AppIds(c), 0, OnAdvertised, OnRequest);
    } else if (command == "stopadv") {
      manager.StopAdvertising();
    } else if (command == "discover") {
      manager.StartDiscovery(Arg(a), &g_app);
    } else if (command == "stopdisc") {
      manager.StopDiscovery(Arg(a));
    } else if (command == "connect") {
      manager.SendConnectionRequest(Arg(a), b, Payload(c), OnResponse, &g_app);
    } else if (command == "accept") {
      manager.AcceptConnectionRequest(a, Payload(b), &g_app);
    } else if (command == "reject") {
      manager.RejectConnectionRequest(a);
    } else if (command == "send") {
      manager.SendReliableMessage(a, Payload(b));
    } else if (command == "sendu") {
      manager.SendUnreliableMessage(a, Payload(b));
    } else if (command == "disconnect") {
      manager.Disconnect(a);
    } else if (command == "restart") {
      manager.Stop();
      manager.StartAdvertising(Arg(a), Arg(b), AppIds(c), 0, OnAdvertised, OnRequest);
    } else if (command == "cbrestart") {
      // The first result's callback restarts the manager from inside it and
      // holds its (old) worker until the new registration has been reported.
      auto first = std::make_shared<bool>(true);
      tovo::LocalConnectionManager* m = &manager;
      const std::string name = Arg(a), service_id = Arg(b);
      const std::vector<tovo::AppIdentifier> ids = AppIds(c);
      manager.StartAdvertising(
          name, service_id, ids, 0,
          [first, m, name, service_id, ids](int64_t id, const tovo::StartAdvertisingResult& r) {
            OnAdvertised(id, r);
            if (!*first) return;
            *first = false;
            m->Stop();
            auto again = std::make_shared<Signal>();
            m->StartAdvertising(name, service_id, ids, 0,
                                [again](int64_t id2, const tovo::StartAdvertisingResult& r2) {
                                  OnAdvertised(id2, r2);
                                  again->Open();
                                },
                                OnRequest);
            EmitLine(std::string(again->Wait() ? "cbrestarted " : "cbrestart-timeout ") +
                     std::to_string(id));
          },
          OnRequest);
    } else if (command == "stop") {
      manager.Stop();
      EmitLine("stopped " + std::to_string(client));
    } else {
      EmitLine("unknown " + command);
    }
  }
  for (auto& manager : managers) manager.second->Stop();
  managers.clear();
  if (service) service->Stop();
  mdns->Shutdown();
  return 0;
}
