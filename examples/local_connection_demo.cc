// One side of the two-device demo, written against the exported API only.
//
//   orlith_demo advertise <name>   advertises, accepts the first request, answers
//                                  every message, ends when the peer hangs up
//   orlith_demo discover <name>    finds the advertiser, connects with a payload,
//                                  exchanges messages both ways, disconnects
//
// Prints one transcript line per step to stdout and exits 0 on success, 1 on
// a failure or when nothing happened within 45 s. The library's own log goes
// to stderr.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "connections/local_connection_manager.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr auto kDeadline = std::chrono::seconds(45);
constexpr int kRounds = 3;
const char kServiceId[] = "orlith-demo";

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string ToText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Everything the callbacks share with main; the callbacks run on the
// manager's worker thread, main waits for what they report.
class Demo : public tovo::IEndpointDiscoveryListener, public tovo::IMessageListener {
 public:
  explicit Demo(std::string name) : name_(std::move(name)), manager_(1, kServiceId) {}

  void Say(const std::string& line) {
    std::lock_guard<std::mutex> lock(print_mutex_);
    std::printf("[%s] %s\n", name_.c_str(), line.c_str());
    std::fflush(stdout);
  }
  tovo::LocalConnectionManager& manager() { return manager_; }

  // The advertising side: accepts the first request, answers every message,
  // and is done once the peer hangs up.
  bool RunAdvertiser() {
    manager_.StartAdvertising(
        name_, "", {{"org.tovo.orlith.demo"}}, 0,
        [this](int64_t, const tovo::StartAdvertisingResult& result) {
          if (result.status != tovo::StartAdvertisingResult::kRegistered) return Fail("advertising failed");
          Say("advertising as '" + result.local_endpoint_name + "' (endpoint " + result.local_endpoint_id + ")");
        },
        [this](int64_t, const tovo::ConnectionRequest& request) {
          Say("connection request from '" + request.remote_endpoint_name + "' (endpoint " +
              request.remote_endpoint_id + ") with payload '" + ToText(request.payload) + "'");
          const std::string welcome = "welcome, " + request.remote_endpoint_name;
          Say("accepting with payload '" + welcome + "'");
          manager_.AcceptConnectionRequest(request.remote_endpoint_id, ToBytes(welcome), this);
        });
    return WaitFor(kDeadline, [this] { return disconnected_; }, "the peer never hung up");
  }

  // The discovering side: connects to the first endpoint found, sends
  // reliable pings and unreliable ticks, waits for the answers, hangs up.
  bool RunDiscoverer() {
    Say("discovering service '" + std::string(kServiceId) + "'");
    manager_.StartDiscovery(kServiceId, this);
    if (!WaitFor(kDeadline, [this] { return pongs_ == kRounds; }, "the reliable replies did not all arrive")) {
      return false;
    }
    // Unreliable messages may be lost; the demo waits a little, then goes on.
    WaitFor(std::chrono::seconds(3), [this] { return tocks_ == kRounds; }, "");
    std::string peer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (tocks_ < kRounds) {
        Say(std::to_string(tocks_) + " of " + std::to_string(kRounds) +
            " unreliable replies arrived (unreliable messages may be lost)");
      }
      peer = peer_;
    }
    Say("disconnecting from " + peer);
    manager_.Disconnect(peer);
    return true;
  }

  std::string failure() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
  }

  void OnEndpointFound(int64_t, const tovo::EndpointDetails& endpoint) override {
    Say("found '" + endpoint.name + "' (endpoint " + endpoint.endpoint_id + ", device " + endpoint.device_id + ")");
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!peer_.empty()) return;
      peer_ = endpoint.endpoint_id;
    }
    const std::string hello = "hello from " + name_;
    Say("connecting with payload '" + hello + "'");
    manager_.SendConnectionRequest(
        name_, endpoint.endpoint_id, ToBytes(hello),
        [this](int64_t, const tovo::ConnectionResponse& response) { OnResponse(response); }, this);
  }
  void OnEndpointLost(int64_t, const std::string& endpoint_id) override { Say("lost endpoint " + endpoint_id); }

  void OnMessageReceived(int64_t, const std::string& remote, const Bytes& payload, bool reliable) override {
    const std::string text = ToText(payload);
    Say(std::string(reliable ? "reliable" : "unreliable") + " message from " + remote + ": '" + text + "'");
    if (text.rfind("ping ", 0) == 0) {
      Say("answering with reliable 'pong " + text.substr(5) + "'");
      manager_.SendReliableMessage(remote, ToBytes("pong " + text.substr(5)));
    } else if (text.rfind("tick ", 0) == 0) {
      Say("answering with unreliable 'tock " + text.substr(5) + "'");
      manager_.SendUnreliableMessage(remote, ToBytes("tock " + text.substr(5)));
    } else {
      std::lock_guard<std::mutex> lock(mutex_);
      pongs_ += text.rfind("pong ", 0) == 0;
      tocks_ += text.rfind("tock ", 0) == 0;
      cv_.notify_all();
    }
  }
  void OnDisconnected(int64_t, const std::string& remote) override {
    Say(remote + " disconnected");
    std::lock_guard<std::mutex> lock(mutex_);
    disconnected_ = true;
    cv_.notify_all();
  }

 private:
  void OnResponse(const tovo::ConnectionResponse& response) {
    if (response.status != tovo::ConnectionResponse::kAccepted) {
      return Fail("connection not accepted (status " + std::to_string(response.status) + ")");
    }
    Say("connection accepted with payload '" + ToText(response.payload) + "'");
    for (int i = 1; i <= kRounds; ++i) {
      const std::string n = std::to_string(i);
      Say("sending reliable 'ping " + n + "' and unreliable 'tick " + n + "'");
      manager_.SendReliableMessage(response.remote_endpoint_id, ToBytes("ping " + n));
      manager_.SendUnreliableMessage(response.remote_endpoint_id, ToBytes("tick " + n));
    }
  }
  void Fail(const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_.empty()) failure_ = why;
    cv_.notify_all();
  }
  // Waits until `done` holds or a failure is reported; false (with `why`
  // recorded when not empty) on a failure or when `timeout` passed.
  template <typename Done>
  bool WaitFor(std::chrono::seconds timeout, Done done, const std::string& why) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (cv_.wait_for(lock, timeout, [&] { return done() || !failure_.empty(); })) return failure_.empty();
    if (!why.empty() && failure_.empty()) failure_ = why + " within " + std::to_string(timeout.count()) + " s";
    return false;
  }

  const std::string name_;
  std::mutex print_mutex_;
  std::mutex mutex_;  // guards what follows
  std::condition_variable cv_;
  std::string failure_;
  std::string peer_;
  int pongs_ = 0;
  int tocks_ = 0;
  bool disconnected_ = false;
  // Last, so it stops calling back before the members above go.
  tovo::LocalConnectionManager manager_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string role = argc > 1 ? argv[1] : "";
  if (argc != 3 || (role != "advertise" && role != "discover")) {
    std::fprintf(stderr, "usage: %s advertise|discover <name>\n", argv[0]);
    return 2;
  }
  Demo demo(argv[2]);
  demo.Say("device " + demo.manager().GetLocalDeviceId() + ", endpoint " + demo.manager().GetLocalEndpointId());
  const bool ok = role == "advertise" ? demo.RunAdvertiser() : demo.RunDiscoverer();
  demo.manager().Stop();
  if (!ok) {
    demo.Say("FAILED: " + demo.failure());
    return 1;
  }
  demo.Say("stopped; done");
  return 0;
}
