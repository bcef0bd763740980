// Device program for the two-device peer tests: one MessageService in this
// namespace, driven like a manager's state machine would drive it. Commands
// run one at a time on a worker thread, in order; listener events are
// reported as they happen, on the service's threads.
//
// Commands (one per line; ids and payloads are single words):
//   listen <local>                          -> "listen-result 0|1"
//   addr <remote> <ip>                      (port 37484) -> "addr-done"
//   connect <local> <remote> <name> <payload> -> "connect-result 0|1"
//   accept <local> <remote> <payload>       -> "accept-result 0|1"
//   reject <local> <remote>                 -> "reject-result 0|1 <ms>"
//   send <local> <remote> <payload>         -> "send-result 0|1"
//   sendn <local> <remote> <prefix> <n>     sends <prefix>-0 .. -> "sendn-result <accepted>"
//   sendu <local> <remote>[,<remote>...] <payload> -> "sendu-done"
//   disconnect <local> <remote> 0|1         -> "disconnect-result 0|1"
//   disconnectall <local>                   -> "disconnectall-result 0|1"
//   isconnected <local> <remote>            -> "isconnected 0|1"
//   stop                                    -> "stop-done"
//   stats                                   -> "stats threads=<n> fds=<n>"
//   fdlist                                  -> "fdlist <fd>=<target> ..."
//   holdport / freeport                     listen on TCP 37484 with a plain
//                                           socket, or close it -> "<command>-done"
//   flood <local> <remote> <prefix> <size> <n>  sends up to n messages of
//                                           <size> bytes, "<prefix>-<i>." and
//                                           padding, until one is refused
//                                           -> "flood-result <accepted> <most unsent bytes>"
//   waiting <local> <remote>                -> "waiting <most deliveries that waited>"
//   slow <ms>                               reliable messages reach the "app"
//                                           on its own thread, <ms> each -> "slow-done"
//   pingdelay <ms>                          ping answers take <ms> -> "pingdelay-done"
//   fdlimit <n>                             descriptor limit -> "fdlimit-done"
// Events:
//   request <local> <requester> <name> <payload>
//   accepted <local> <remote> <payload> | rejected <local> <remote>
//   message <local> <remote> reliable|unreliable <payload up to its first '.'>
//   disconnected <local> <remote>
// A rejection disconnects the pair without notice on the listener thread, and
// a disconnect event queues the same on the worker, as the registry does.
// Emits "ready" first; stops the service and exits on EOF.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connections/peer/message_service.h"
#include "runtime/log.h"
#include "runtime/simple_operation_queue.h"
#include "tests/harness/netns.h"

namespace {

using tovo::MessageService;
using Payload = std::vector<uint8_t>;

std::shared_ptr<MessageService> g_service;
std::shared_ptr<tovo::SimpleOperationQueue> g_worker;
// The "application" that slow reliable messages are handed to, as a manager
// hands them to its state machine.
std::shared_ptr<tovo::SimpleOperationQueue> g_app;
std::atomic<int> g_slow_ms{0};

std::string Shown(const std::string& payload) { return payload.substr(0, payload.find('.')); }

Payload Bytes(const std::string& text) { return Payload(text.begin(), text.end()); }

std::vector<std::string> Entries(const char* dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

class DeviceListener : public tovo::IMessageService::IMessageListener {
 public:
  explicit DeviceListener(std::string local) : local_(std::move(local)) {}

  void OnConnectionRequest(const tovo::proto::LocalConnectionRequest& request) override {
    orlith_test::EmitLine("request " + local_ + " " + request.requester_endpoint_id() + " " +
                          request.name() + " " + request.payload());
  }
  void OnConnectionAccepted(const std::string& local, const std::string& remote,
                            const tovo::proto::AcceptConnectionRequest& request) override {
    orlith_test::EmitLine("accepted " + local + " " + remote + " " + request.payload());
  }
  void OnConnectionRejected(const std::string& local, const std::string& remote) override {
    orlith_test::EmitLine("rejected " + local + " " + remote);
    g_service->Disconnect(local, remote, false);
  }
  void OnReliableMessage(const std::string& local, const std::string& remote,
                         const tovo::proto::ReliableMessageRequest& message) override {
    orlith_test::EmitLine("message " + local + " " + remote + " reliable " + Shown(message.payload()));
  }
  void OnReliableDelivery(const std::string& local, const std::string& remote,
                          const tovo::proto::ReliableMessageRequest& message,
                          tovo::IMessageService::DeliveryToken token) override {
    const int slow = g_slow_ms.load();
    if (slow == 0) return OnReliableMessage(local, remote, message);
    std::string line = "message " + local + " " + remote + " reliable " + Shown(message.payload());
    g_app->AddOperation([line, slow, token = std::move(token)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(slow));
      orlith_test::EmitLine(line);
    });
  }
  void OnUnreliableMessage(const std::string& local, const std::string& remote,
                           const tovo::proto::UnreliableMessageRequest& message) override {
    orlith_test::EmitLine("message " + local + " " + remote + " unreliable " + message.payload());
  }
  void OnDisconnect(const std::string& local, const std::string& remote) override {
    // Queued before the event is reported, so later commands find it done.
    g_worker->AddOperation([local, remote] { g_service->Disconnect(local, remote, false); });
    orlith_test::EmitLine("disconnected " + local + " " + remote);
  }

 private:
  std::string local_;
};

// One listener per local endpoint, kept for the life of the process.
DeviceListener* ListenerFor(const std::string& local) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<DeviceListener>> listeners;
  std::lock_guard<std::mutex> lock(mutex);
  auto& listener = listeners[local];
  if (!listener) listener = std::make_unique<DeviceListener>(local);
  return listener.get();
}

std::string Flag(bool b) { return b ? "1" : "0"; }

int g_held_port = -1;

void HoldPort() {
  g_held_port = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(static_cast<uint16_t>(tovo::message_service_port));
  bool ok = bind(g_held_port, reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0 && listen(g_held_port, 1) == 0;
  orlith_test::EmitLine(ok ? "holdport-done" : "holdport-failed");
}

void Run(const std::string& line) {
  std::istringstream in(line);
  std::string command, local, remote, word;
  in >> command >> local;
  if (command == "listen") {
    orlith_test::EmitLine("listen-result " + Flag(g_service->AddServerListener(local, ListenerFor(local))));
  } else if (command == "addr") {
    std::string ip;
    in >> ip;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(tovo::message_service_port));
    inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    g_service->AddInstanceAddress(local, reinterpret_cast<sockaddr*>(&address));
    orlith_test::EmitLine("addr-done");
  } else if (command == "connect") {
    std::string name, payload;
    in >> remote >> name >> payload;
    bool ok = g_service->SendConnectionRequest(local, name, remote, Bytes(payload), ListenerFor(local));
    orlith_test::EmitLine("connect-result " + Flag(ok));
  } else if (command == "accept") {
    in >> remote >> word;
    bool ok = g_service->AcceptConnection(local, remote, Bytes(word), ListenerFor(local));
    orlith_test::EmitLine("accept-result " + Flag(ok));
  } else if (command == "reject") {
    in >> remote;
    auto start = std::chrono::steady_clock::now();
    bool ok = g_service->RejectConnection(local, remote);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    orlith_test::EmitLine("reject-result " + Flag(ok) + " " + std::to_string(ms.count()));
  } else if (command == "send") {
    in >> remote >> word;
    orlith_test::EmitLine("send-result " + Flag(g_service->SendReliableMessage(local, remote, Bytes(word))));
  } else if (command == "sendn") {
    int n = 0;
    in >> remote >> word >> n;
    int accepted = 0;
    for (int i = 0; i < n; ++i) {
      accepted += g_service->SendReliableMessage(local, remote, Bytes(word + "-" + std::to_string(i)));
    }
    orlith_test::EmitLine("sendn-result " + std::to_string(accepted));
  } else if (command == "sendu") {
    std::string list;
    in >> list >> word;
    std::vector<std::string> remotes;
    std::istringstream ids(list);
    for (std::string id; std::getline(ids, id, ',');) remotes.push_back(id);
    g_service->SendUnreliableMessage(local, remotes, Bytes(word));
    orlith_test::EmitLine("sendu-done");
  } else if (command == "disconnect") {
    int notify = 0;
    in >> remote >> notify;
    orlith_test::EmitLine("disconnect-result " + Flag(g_service->Disconnect(local, remote, notify != 0)));
  } else if (command == "disconnectall") {
    orlith_test::EmitLine("disconnectall-result " + Flag(g_service->DisconnectAll(local)));
  } else if (command == "isconnected") {
    in >> remote;
    orlith_test::EmitLine("isconnected " + Flag(g_service->IsConnected(local, remote)));
  } else if (command == "stop") {
    g_service->Stop();
    orlith_test::EmitLine("stop-done");
  } else if (command == "holdport") {
    HoldPort();
  } else if (command == "freeport") {
    close(g_held_port);
    orlith_test::EmitLine("freeport-done");
  } else if (command == "flood") {
    std::string prefix;
    size_t size = 0;
    int n = 0;
    in >> remote >> prefix >> size >> n;
    int accepted = 0;
    size_t most = 0;
    for (int i = 0; i < n; ++i) {
      std::string text = prefix + "-" + std::to_string(i) + ".";
      Payload payload = Bytes(text);
      payload.resize(std::max(size, payload.size()), 'x');
      if (!g_service->SendReliableMessage(local, remote, payload)) break;
      ++accepted;
      most = std::max(most, g_service->UnsentBytes(local, remote));
    }
    orlith_test::EmitLine("flood-result " + std::to_string(accepted) + " " + std::to_string(most));
  } else if (command == "waiting") {
    in >> remote;
    orlith_test::EmitLine("waiting " + std::to_string(g_service->MostWaitingDeliveries(local, remote)));
  } else if (command == "slow") {
    g_slow_ms = std::stoi(local);
    orlith_test::EmitLine("slow-done");
  } else if (command == "pingdelay") {
    tovo::RequestMessageHandler::SetPingAnswerDelay(std::chrono::milliseconds(std::stoi(local)));
    orlith_test::EmitLine("pingdelay-done");
  } else if (command == "fdlimit") {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(std::stoul(local));
    orlith_test::EmitLine(setrlimit(RLIMIT_NOFILE, &limit) == 0 ? "fdlimit-done" : "fdlimit-failed");
  } else if (command == "fdlist") {
    std::string all;
    for (const std::string& fd : Entries("/proc/self/fd")) {
      char target[256];
      const ssize_t n = readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof(target));
      all += " " + fd + "=" + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    orlith_test::EmitLine("fdlist" + all);
  } else if (command == "stats") {
    orlith_test::EmitLine("stats threads=" + std::to_string(Entries("/proc/self/task").size()) +
                          " fds=" + std::to_string(Entries("/proc/self/fd").size()));
  } else {
    orlith_test::EmitLine("unknown " + command);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* name = argc > 1 ? argv[1] : "device";
  tovo::Log(tovo::LogLevel::INFO, "peer device %s", name);
  g_service = std::make_shared<MessageService>(name);
  g_worker = std::make_shared<tovo::SimpleOperationQueue>("Device");
  g_worker->Start();
  g_app = std::make_shared<tovo::SimpleOperationQueue>("App");
  g_app->Start();
  orlith_test::EmitLine("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    g_worker->AddOperation([line] { Run(line); });
  }
  std::promise<void> stopped;
  g_worker->AddOperation([&stopped] {
    g_service->Stop();
    stopped.set_value();
  });
  stopped.get_future().wait();
  return 0;
}
