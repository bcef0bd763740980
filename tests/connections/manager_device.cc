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
//   stats                                   -> "stats threads=<n> rss=<kB> hwm=<kB>"
//   logall                                  from now on, lines below warnings too, as
//                                           "verbose <priority> <text>"
//   quiet <client>                          reliable messages to it are counted (from 0 again),
//                                           not shown; their payloads must start "<i>." from 0 on
//   received <client> <remote>              -> "received <client> <remote> <count> <inorder 0|1>"
//   slow <client> <ms>                      each message takes its listener <ms>
//   flood <client> <remote> <size> <n>      n reliable messages of <size> bytes ("<i>." and
//                                           padding), from a thread of the program's own
//                                           -> "flooded <client> <remote> <n>" once the loop returned
//   floodu <client> <remote> <size> <n>     the same, unreliable -> "floodedu <client> <remote> <n>"
//   onmessage <client> <remote> sendstop <payload>
//                                           the next message from <remote> makes its listener send
//                                           <payload> back, then Stop -> "cbstopped <client>"
//   onmessage <client> <remote> flood <size> <n>
//                                           ... makes its listener flood <remote> -> "cbflooded <client>"
//   autoaccept <client> <payload>           from now on, the request callback accepts every
//                                           request at once, with <payload>
//   echo <client>                           from now on, its listener sends every reliable message
//                                           back with "e" before it, unless it is such an echo;
//                                           quiet counts echoes apart ("e<i>." from 0 on)
//   echoed <client> <remote>                -> "echoed <client> <remote> <count> <inorder 0|1>"
// Events (names come last, as they may hold spaces):
//   advertised <client> <status> <endpoint id> <name>
//   found <client> <endpoint id> <device id> <service id> <name>
//   lost <client> <endpoint id>
//   request <client> <remote> <remote device id> <payload> <name>
//   response <client> <remote> <status> <payload>
//   message <client> <remote> reliable|unreliable <payload>
//   disconnected <client> <remote>
//   log <text>                              a warning or error line of the library
// Emits "ready" first; on EOF stops every manager and both services.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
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

// "<i>." and padding to `size` bytes.
std::vector<uint8_t> Numbered(int i, size_t size) {
  const std::string head = std::to_string(i) + ".";
  std::vector<uint8_t> payload(head.begin(), head.end());
  if (payload.size() < size) payload.resize(size, 'x');
  return payload;
}

tovo::LocalConnectionManager* ManagerOf(int64_t client);

class App : public tovo::IEndpointDiscoveryListener, public tovo::IMessageListener {
 public:
  struct Counted {
    int count = 0;
    bool in_order = true;
  };
  using Action = std::function<void(tovo::LocalConnectionManager&)>;

  // Counting starts again at 0.
  void Quiet(int64_t client) {
    std::lock_guard<std::mutex> lock(mutex_);
    quiet_[client] = true;
    for (auto* counts : {&counted_, &echoed_}) {
      for (auto it = counts->begin(); it != counts->end();) {
        it = it->first.first == client ? counts->erase(it) : std::next(it);
      }
    }
  }
  void Slow(int64_t client, int ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    slow_ms_[client] = ms;
  }
  Counted Received(int64_t client, const std::string& remote) {
    std::lock_guard<std::mutex> lock(mutex_);
    return counted_[{client, remote}];
  }
  void Echo(int64_t client) {
    std::lock_guard<std::mutex> lock(mutex_);
    echo_[client] = true;
  }
  Counted Echoed(int64_t client, const std::string& remote) {
    std::lock_guard<std::mutex> lock(mutex_);
    return echoed_[{client, remote}];
  }
  // Runs once, in the listener of the next message from `remote`.
  void OnNextMessage(int64_t client, const std::string& remote, Action action) {
    std::lock_guard<std::mutex> lock(mutex_);
    actions_[{client, remote}] = std::move(action);
  }

  void OnEndpointFound(int64_t client, const tovo::EndpointDetails& d) override {
    EmitLine("found " + std::to_string(client) + " " + d.endpoint_id + " " + Word(d.device_id) + " " +
             Word(d.service_id) + " " + d.name);
  }
  void OnEndpointLost(int64_t client, const std::string& id) override {
    EmitLine("lost " + std::to_string(client) + " " + id);
  }
  void OnMessageReceived(int64_t client, const std::string& remote, const std::vector<uint8_t>& payload,
                         bool reliable) override {
    Action action;
    bool quiet = false;
    int slow = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slow = slow_ms_[client];
      auto armed = actions_.find({client, remote});
      if (armed != actions_.end()) {
        action = std::move(armed->second);
        actions_.erase(armed);
      }
      const bool is_echo = !payload.empty() && payload[0] == 'e';
      if (reliable && quiet_[client]) {
        quiet = true;
        Counted& counted = is_echo ? echoed_[{client, remote}] : counted_[{client, remote}];
        const std::string text(payload.begin(), payload.end());
        if (text.rfind((is_echo ? "e" : "") + std::to_string(counted.count) + ".", 0) != 0) counted.in_order = false;
        ++counted.count;
      }
      if (reliable && !is_echo && echo_[client] && !action) {
        action = [remote, payload](tovo::LocalConnectionManager& m) {
          std::vector<uint8_t> echo(payload.size() + 1, 'e');
          std::copy(payload.begin(), payload.end(), echo.begin() + 1);
          m.SendReliableMessage(remote, echo);
        };
      }
    }
    if (slow > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow));
    if (!quiet) {
      EmitLine("message " + std::to_string(client) + " " + remote + (reliable ? " reliable " : " unreliable ") +
               Word(payload));
    }
    if (action) {
      if (tovo::LocalConnectionManager* manager = ManagerOf(client)) action(*manager);
    }
  }
  void OnDisconnected(int64_t client, const std::string& remote) override {
    EmitLine("disconnected " + std::to_string(client) + " " + remote);
  }

 private:
  std::mutex mutex_;
  std::map<int64_t, bool> quiet_;
  std::map<int64_t, int> slow_ms_;
  std::map<std::pair<int64_t, std::string>, Counted> counted_;
  std::map<int64_t, bool> echo_;
  std::map<std::pair<int64_t, std::string>, Counted> echoed_;
  std::map<std::pair<int64_t, std::string>, Action> actions_;
};

App g_app;

std::mutex g_managers_mutex;
std::map<int64_t, std::unique_ptr<tovo::LocalConnectionManager>> g_managers;

tovo::LocalConnectionManager* ManagerOf(int64_t client) {
  std::lock_guard<std::mutex> lock(g_managers_mutex);
  auto found = g_managers.find(client);
  return found == g_managers.end() ? nullptr : found->second.get();
}

std::atomic<bool> g_log_all{false};

// The library's warnings and errors become lines; everything goes to
// standard error as without an Android log.
extern "C" __attribute__((visibility("default"))) int __android_log_write(int priority, const char* /*tag*/,
                                                                          const char* text) {
  std::fprintf(stderr, "%d: %s\n", priority, text);
  if (priority >= 5) {
    EmitLine(std::string("log ") + text);
  } else if (g_log_all.load()) {
    EmitLine("verbose " + std::to_string(priority) + " " + text);
  }
  return 1;
}

void OnAdvertised(int64_t client, const tovo::StartAdvertisingResult& r) {
  EmitLine("advertised " + std::to_string(client) + " " + std::to_string(r.status) + " " +
           Word(r.local_endpoint_id) + " " + r.local_endpoint_name);
}

std::mutex g_accept_mutex;
std::map<int64_t, std::vector<uint8_t>> g_auto_accept;  // client -> acceptance payload

void OnRequest(int64_t client, const tovo::ConnectionRequest& r) {
  EmitLine("request " + std::to_string(client) + " " + r.remote_endpoint_id + " " + Word(r.remote_device_id) +
           " " + Word(r.payload) + " " + r.remote_endpoint_name);
  std::vector<uint8_t> payload;
  {
    std::lock_guard<std::mutex> lock(g_accept_mutex);
    auto found = g_auto_accept.find(client);
    if (found == g_auto_accept.end()) return;
    payload = found->second;
  }
  if (tovo::LocalConnectionManager* manager = ManagerOf(client)) {
    manager->AcceptConnectionRequest(r.remote_endpoint_id, payload, &g_app);
  }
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

// VmRSS and VmHWM (the peak) in kB.
std::string MemoryStats() {
  std::ifstream status("/proc/self/status");
  std::string rss = "0", hwm = "0";
  for (std::string line; std::getline(status, line);) {
    std::istringstream words(line);
    std::string key, value;
    words >> key >> value;
    if (key == "VmRSS:") rss = value;
    if (key == "VmHWM:") hwm = value;
  }
  return "rss=" + rss + " hwm=" + hwm;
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
  std::vector<std::thread> senders;
  EmitLine("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command, a, b, c, d;
    int64_t client = 0;
    in >> command;
    if (command == "logall") {
      g_log_all.store(true);
      continue;
    }
    if (command == "stats") {
      EmitLine("stats threads=" + std::to_string(CountThreads()) + " " + MemoryStats());
      continue;
    }
    in >> client >> a >> b >> c >> d;
    if (command == "create") {
      // The first manager names the shared peer service, as the host bridge does.
      if (!service) service = std::make_shared<tovo::MessageService>(a);
      auto manager = std::make_unique<tovo::LocalConnectionManager>(client, a, Arg(b), mdns, service);
      std::lock_guard<std::mutex> lock(g_managers_mutex);
      g_managers[client] = std::move(manager);
      continue;
    }
    tovo::LocalConnectionManager* found = ManagerOf(client);
    if (!found) {
      EmitLine("unknown-client " + std::to_string(client));
      continue;
    }
    tovo::LocalConnectionManager& manager = *found;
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
    } else if (command == "autoaccept") {
      std::lock_guard<std::mutex> lock(g_accept_mutex);
      g_auto_accept[client] = Payload(a);
    } else if (command == "quiet") {
      g_app.Quiet(client);
    } else if (command == "slow") {
      g_app.Slow(client, std::stoi(a));
    } else if (command == "received" || command == "echoed") {
      App::Counted counted = command == "received" ? g_app.Received(client, a) : g_app.Echoed(client, a);
      EmitLine(command + " " + std::to_string(client) + " " + a + " " + std::to_string(counted.count) + " " +
               (counted.in_order ? "1" : "0"));
    } else if (command == "echo") {
      g_app.Echo(client);
    } else if (command == "flood" || command == "floodu") {
      const bool reliable = command == "flood";
      const std::string remote = a;
      const size_t size = std::stoul(b);
      const int n = std::stoi(c);
      tovo::LocalConnectionManager* m = &manager;
      senders.emplace_back([m, client, remote, size, n, reliable] {
        for (int i = 0; i < n; ++i) {
          if (reliable) {
            m->SendReliableMessage(remote, Numbered(i, size));
          } else {
            m->SendUnreliableMessage(remote, Numbered(i, size));
          }
        }
        EmitLine(std::string(reliable ? "flooded " : "floodedu ") + std::to_string(client) + " " + remote + " " +
                 std::to_string(n));
      });
    } else if (command == "onmessage") {
      const std::string remote = a;
      if (b == "sendstop") {
        const std::vector<uint8_t> payload = Payload(c);
        g_app.OnNextMessage(client, remote, [client, remote, payload](tovo::LocalConnectionManager& m) {
          m.SendReliableMessage(remote, payload);
          m.Stop();
          EmitLine("cbstopped " + std::to_string(client));
        });
      } else if (b == "flood") {
        const size_t size = std::stoul(c);
        const int n = std::stoi(d);
        g_app.OnNextMessage(client, remote, [client, remote, size, n](tovo::LocalConnectionManager& m) {
          for (int i = 0; i < n; ++i) m.SendReliableMessage(remote, Numbered(i, size));
          EmitLine("cbflooded " + std::to_string(client));
        });
      } else {
        EmitLine("unknown onmessage " + b);
      }
    } else {
      EmitLine("unknown " + command);
    }
  }
  std::map<int64_t, std::unique_ptr<tovo::LocalConnectionManager>> managers;
  {
    std::lock_guard<std::mutex> lock(g_managers_mutex);
    managers.swap(g_managers);
  }
  // Stop releases a sender waiting for room.
  for (auto& manager : managers) manager.second->Stop();
  for (std::thread& sender : senders) sender.join();
  managers.clear();
  if (service) service->Stop();
  mdns->Shutdown();
  return 0;
}
