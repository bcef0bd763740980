// Speed as the application sees it, between two network namespaces, in one run:
//   1. the host bridge: on each device a real JVM loads liborlith.so and
//      speaks the IPC protocol on the two pipes (bench_bridge.java.in); round
//      trip of a reliable message answered by the other side's Java code, one
//      way reliable and unreliable rates, and the set-up steps;
//   2. the anchors: the same round trip and one-way rate over plain Java
//      sockets between the same JVMs, the same exchanges between two C++
//      processes on the exported LocalConnectionManager, and bench_peer's
//      peer-service and raw TCP round trips (run as a child);
//   3. a table of the figures with their ratios and goals.
// Device 1 serves, device 0 measures. Needs root for the namespaces.
// Arguments "bridge", "native", "peer" run only those parts (default: all).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "benchmarks/bench_support.h"
#include "connections/local_connection_manager.h"
#include "tests/harness/netns.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Samples kept per round-trip measurement. The native chain and the thread-hop loops use it
// directly, and the Java measurer receives it, like the two one-way counts, in the "run" line that
// main builds.
constexpr int kRoundTrips = 10000;
constexpr int kWarmUp = 500;
constexpr int kReliable = 100000;
constexpr int kUnreliable = 50000;
constexpr auto kStall = 60s;  // no single step may take longer
const char kService[] = "bench";
// Must agree with the 2 and "DevB" that NativeServe gives its manager. The measurer reacts to no
// other endpoint id, so a mismatch ends in "the serving device was not found".
const char kServingEndpoint[] = "DevB:2";

using Bytes = std::vector<uint8_t>;
Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string ToText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The host's monotonic clock, the one Java's System.nanoTime reads, so the
// stamps of both devices compare.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The first byte tells the receiver what to do: 'r' is echoed, 'm' is counted, and anything else
// is read as control text. Payload('r') gives "r1234567890123456789". Control words and their
// replies must therefore not begin with 'r', nor requests with 'm'.
Bytes Payload(char kind) {
  Bytes payload = ToBytes("01234567890123456789");  // 20 bytes, as bench_peer's
  payload[0] = static_cast<uint8_t>(kind);
  return payload;
}

// Something the callbacks report to the thread that waits for it.
class Signal {
 public:
  void Set(std::string value) { events_.Push(std::move(value)); }
  // An empty result means that no matching event came in time; callers treat it as a failed step.
  std::optional<std::string> Next(const std::string& prefix) { return events_.Next(prefix, kStall); }

 private:
  bench::EventQueue events_;
};

// --- Native serving device: the Java serving side's protocol in C++ ---------

class NativeServer : public tovo::IMessageListener {
 public:
  // The manager is not owned and has to outlive this listener's use of it.
  explicit NativeServer(tovo::LocalConnectionManager* manager) : manager_(manager) {}

  void OnMessageReceived(int64_t, const std::string& from, const Bytes& payload, bool reliable) override {
    if (payload.empty()) return;
    if (payload[0] == 'r') {
      // The payload goes back unchanged, so its leading 'r' marks it as an answer for the
      // measurer's callback.
      manager_->SendReliableMessage(from, payload);
      return;
    }
    if (payload[0] == 'm') {
      if (reliable) {
        ++reliable_;
      } else {
        // Datagrams are stamped on arrival because some may be lost and none is answered. The
        // sender can then work out a rate that ends at the last arrival instead of at the moment
        // it asks for the tally.
        const int64_t now = NowNs();
        if (unreliable_++ == 0) first_ns_ = now;
        last_ns_ = now;
      }
      return;
    }
    // Control messages are compared whole, and an unknown one is dropped without a reply.
    const std::string control = ToText(payload);
    std::string reply;
    if (control == "last") {
      // Sent after the burst on the same reliable path, "last" asks how many messages were counted
      // before it. The counter restarts at zero, so the next burst gets its own tally.
      reply = "done " + std::to_string(reliable_);
      reliable_ = 0;
    } else if (control == "ureset") {
      // Clearing the count also re-arms the first-arrival stamp, which is taken only while the
      // count is zero.
      unreliable_ = first_ns_ = last_ns_ = 0;
      reply = "cleared";
    } else if (control == "ucount") {
      // The field order is a contract with the sscanf in NativeMeasure: count, first arrival, last
      // arrival, both stamps in nanoseconds.
      reply = "ucount " + std::to_string(unreliable_) + " " + std::to_string(first_ns_) + " " +
              std::to_string(last_ns_);
    } else {
      return;
    }
    manager_->SendReliableMessage(from, ToBytes(reply));
  }
  void OnDisconnected(int64_t, const std::string&) override {}

 private:
  tovo::LocalConnectionManager* manager_;
  // Touched only on the manager's worker.
  int64_t reliable_ = 0;
  int64_t unreliable_ = 0;
  int64_t first_ns_ = 0;
  int64_t last_ns_ = 0;
};

// Child side of RunPair's dialogue: print "ready", wait for "advertise", report "advertised" with
// the milliseconds it took, then serve until stdin closes. Any other first line, or none, exits
// with 1.
int NativeServe() {
  tovo::LocalConnectionManager manager(2, "DevB", kService);
  NativeServer server(&manager);
  Signal advertised;
  // Printed once the manager exists, so constructing it is not part of the advertising time.
  orlith_test::EmitLine("ready");
  std::string line;
  if (!std::getline(std::cin, line) || line != "advertise") return 1;
  const int64_t start = NowNs();
  manager.StartAdvertising(
      "Bravo", kService, {{"bench.app"}}, 0,
      [&](int64_t, const tovo::StartAdvertisingResult& result) {
        advertised.Set(result.status == tovo::StartAdvertisingResult::kRegistered ? "ok" : "failed");
      },
      [&](int64_t, const tovo::ConnectionRequest& request) {
        // Stamped before the request is accepted. RunPair uses this moment to split the connection
        // set-up into the way there and the way back.
        orlith_test::EmitLine("request-at " + std::to_string(NowNs()));
        manager.AcceptConnectionRequest(request.remote_endpoint_id, {}, &server);
      });
  // The callback reports the outcome from elsewhere, so this thread waits for it. A timeout leaves
  // the optional empty, which never equals "ok" and so takes the failure path too.
  std::optional<std::string> result = advertised.Next("");
  if (result != std::string("ok")) {
    orlith_test::EmitLine("error advertising failed");
    return 1;
  }
  orlith_test::EmitLine("advertised " + std::to_string((NowNs() - start) / 1e6));
  // Messages are handled in the listener's callbacks; this thread only holds the process open
  // until RunPair closes its stdin.
  while (std::getline(std::cin, line)) {
  }
  // Stopped while the listener and the locals captured by the callbacks still exist.
  manager.Stop();
  return 0;
}

// --- Native measuring device -------------------------------------------------

// Runs the round trips as a chain inside the message callback, as the Java
// side runs them on its one reading thread: each answer sends the next ask.
class NativeMeasurer : public tovo::IEndpointDiscoveryListener, public tovo::IMessageListener {
 public:
  explicit NativeMeasurer(tovo::LocalConnectionManager* manager) : manager_(manager) {}

  void OnEndpointFound(int64_t, const tovo::EndpointDetails& endpoint) override {
    // Other endpoints that discovery reports are ignored, so "found" always means the one this
    // program connects to.
    if (endpoint.endpoint_id == kServingEndpoint) events.Set("found");
  }
  void OnEndpointLost(int64_t, const std::string&) override {}

  void OnMessageReceived(int64_t, const std::string&, const Bytes& payload, bool) override {
    if (payload.empty()) return;
    // Only answers to the round-trip chain begin with 'r'. Replies such as "done 100000" or
    // "cleared" go to the main thread as events.
    if (payload[0] != 'r') {
      events.Set(ToText(payload));
      return;
    }
    // The clock is read before any bookkeeping, which keeps the cost of storing the sample out of
    // it.
    const int64_t now = NowNs();
    // next_ is the index of the answer just received. Answers 0 to 499 are warm-up and dropped;
    // 500 to 10499 are kept, which makes 10000 samples. The answer with index 10499 raises next_
    // to 10500 and ends the chain.
    if (next_ >= kWarmUp) round_trips_ns.push_back(now - sent_ns_);
    if (++next_ < kWarmUp + kRoundTrips) {
      Ask();
    } else {
      events.Set("round trips done");
    }
  }
  void OnDisconnected(int64_t, const std::string&) override { events.Set("disconnected"); }

  void Ask() {
    // The stamp has to be stored before the send, since the answer may reach the callback before
    // the send returns. One message is outstanding at a time, so the main thread's first call and
    // the later ones from the callback do not overlap on sent_ns_.
    sent_ns_ = NowNs();
    manager_->SendReliableMessage(kServingEndpoint, ask_);
  }

  Signal events;
  std::vector<int64_t> round_trips_ns;  // filled on the worker, read after "round trips done"

 private:
  tovo::LocalConnectionManager* manager_;
  const Bytes ask_ = Payload('r');
  int next_ = 0;
  int64_t sent_ns_ = 0;
};

void Result(const std::string& name, const std::string& values) {
  orlith_test::EmitLine("result " + name + " " + values);
}

// Takes a copy, since sorting reorders the samples, and needs at least one. With 10000 samples the
// median is element 5000 and the p99 element 9900 after sorting; both are converted from
// nanoseconds to microseconds.
void LatencyResult(const std::string& name, std::vector<int64_t> ns) {
  std::sort(ns.begin(), ns.end());
  Result(name, std::to_string(ns[ns.size() / 2] / 1e3) + " " + std::to_string(ns[ns.size() * 99 / 100] / 1e3));
}

// Runs the steps in a fixed order: discover, connect, round trips, reliable burst, unreliable
// burst. Each waits for its closing event before the next starts, so no step's traffic loads
// another's timing.
int NativeMeasure() {
  tovo::LocalConnectionManager manager(1, "DevA", kService);
  NativeMeasurer measurer(&manager);
  orlith_test::EmitLine("ready");
  std::string line;
  if (!std::getline(std::cin, line) || line != "run") return 1;
  // The "error" line makes RunPair stop reading and print the reason. The value returned is the
  // process's exit code.
  auto fail = [&](const std::string& why) {
    orlith_test::EmitLine("error " + why);
    manager.Stop();
    return 1;
  };

  int64_t start = NowNs();
  manager.StartDiscovery(kService, &measurer);
  if (!measurer.events.Next("found")) return fail("the serving device was not found");
  Result("setup_discover", std::to_string((NowNs() - start) / 1e6));
  orlith_test::EmitLine("connect-at " + std::to_string(NowNs()));
  manager.SendConnectionRequest(
      "Alpha", kServingEndpoint, {},
      [&](int64_t, const tovo::ConnectionResponse& response) {
        measurer.events.Set(response.status == tovo::ConnectionResponse::kAccepted ? "accepted" : "refused");
      },
      &measurer);
  if (!measurer.events.Next("accepted")) return fail("the connection was not accepted");
  orlith_test::EmitLine("accepted-at " + std::to_string(NowNs()));

  // Sends only the first ask; the callback sends the rest. The wait covers the whole chain, so
  // 10500 round trips must fit in kStall, about 5.7 ms each on average.
  measurer.Ask();
  if (!measurer.events.Next("round trips done")) return fail("a round trip stalled");
  LatencyResult("native_rtt", measurer.round_trips_ns);

  const Bytes one = Payload('m');
  // The time runs from the first send until the reply to "last" is back, so it covers delivery of
  // the burst and not just queueing it, plus one short reply.
  start = NowNs();
  for (int i = 0; i < kReliable; ++i) manager.SendReliableMessage(kServingEndpoint, one);
  manager.SendReliableMessage(kServingEndpoint, ToBytes("last"));
  std::optional<std::string> done = measurer.events.Next("done ");
  if (!done) return fail("the reliable messages stalled");
  const double seconds = (NowNs() - start) / 1e9;
  // Skips the five characters of "done ". If 100000 messages arrive in 0.5 s, the line reports
  // 200000 per second and a loss of 0.
  const long arrived = std::stol(done->substr(5));
  Result("native_reliable", std::to_string(arrived / seconds) + " " + std::to_string(1.0 - arrived / double(kReliable)));

  manager.SendReliableMessage(kServingEndpoint, ToBytes("ureset"));
  // The burst must not start before the counters are cleared, or the reset could wipe out its
  // first datagrams.
  if (!measurer.events.Next("cleared")) return fail("no answer to ureset");
  start = NowNs();
  for (int i = 0; i < kUnreliable; ++i) manager.SendUnreliableMessage(kServingEndpoint, one);
  // This pause does not lower the rate, which ends at the last arrival's stamp.
  std::this_thread::sleep_for(300ms);  // the last datagrams land
  manager.SendReliableMessage(kServingEndpoint, ToBytes("ucount"));
  std::optional<std::string> tally = measurer.events.Next("ucount ");
  long count = 0, first = 0, last = 0;
  if (!tally || std::sscanf(tally->c_str(), "ucount %ld %ld %ld", &count, &first, &last) != 3) {
    return fail("no datagram tally");
  }
  // The start is this process's stamp and the end the server's, which works because both read the
  // same host clock. With 49500 of 50000 arrived and the last one 0.25 s after the start, this
  // gives 198000 per second and a loss of 0.01. With none arrived there is no last stamp, so the
  // rate is set to 0.
  Result("native_unreliable", std::to_string(count > 0 ? count / ((last - start) / 1e9) : 0.0) + " " +
                                  std::to_string(1.0 - count / double(kUnreliable)));
  // Ends RunPair's reading loop; the process then stays up until its stdin is closed.
  orlith_test::EmitLine("done");
  while (std::getline(std::cin, line)) {
  }
  manager.Stop();
  return 0;
}

// --- Orchestration -------------------------------------------------------------

// The figures of one run by name ("bridge_rtt" -> median, p99).
using Figures = std::map<std::string, std::vector<double>>;

// Turns "result native_rtt 85.2 140.6" into native_rtt -> {85.2, 140.6}. Lines with another first
// word, and empty ones, are ignored, so callers may pass in any output. A repeated name appends to
// the values it already has.
void Parse(const std::string& line, Figures* figures) {
  std::istringstream words(line);
  std::string tag, name;
  words >> tag >> name;
  if (tag != "result") return;
  std::vector<double>& values = (*figures)[name];
  for (double v; words >> v;) values.push_back(v);
}

// What one wake-up of another thread costs on this machine now: the median
// of half a round trip between two threads, through a condition variable
// (as a post to a worker) and through a pipe (as a frame to a reading thread).
double MedianHalfRoundTripUs(const std::function<void()>& there_and_back) {
  std::vector<double> us;
  // Negative indexes are the warm-up rounds: they run the same code but store nothing.
  for (int i = -kWarmUp; i < kRoundTrips; ++i) {
    const auto start = Clock::now();
    there_and_back();
    if (i >= 0) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / 2);
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

void MeasureHops(Figures* figures) {
  {
    std::mutex mutex;
    std::condition_variable changed;
    int turn = 0;  // 1: the other thread's, 0: ours, -1: end
    std::thread other([&] {
      std::unique_lock<std::mutex> lock(mutex);
      for (;;) {
        // Both threads share one condition variable, and their predicates never hold together, so
        // each wake-up lets exactly one side go on. The wait releases the mutex, which gives the
        // measuring thread its turn.
        changed.wait(lock, [&] { return turn != 0; });
        if (turn < 0) return;
        turn = 0;
        changed.notify_all();
      }
    });
    (*figures)["hop_condvar"] = {MedianHalfRoundTripUs([&] {
      std::unique_lock<std::mutex> lock(mutex);
      turn = 1;
      changed.notify_all();
      changed.wait(lock, [&] { return turn == 0; });
    })};
    {
      // The end mark is set under the mutex. Otherwise the other thread could test the old value,
      // miss the notification and sleep on, and join would never return.
      std::lock_guard<std::mutex> lock(mutex);
      turn = -1;
    }
    changed.notify_all();
    other.join();
  }
  int there[2], back[2];
  // If a pipe cannot be made, hop_pipe stays out of the figures and the table shows "n/a".
  if (pipe(there) != 0) return;
  if (pipe(back) != 0) {
    close(there[0]);
    close(there[1]);
    return;
  }
  std::thread other([&] {
    char byte;
    // Echoes byte by byte until it reads 'q' or a call fails.
    while (read(there[0], &byte, 1) == 1 && byte != 'q' && write(back[1], &byte, 1) == 1) {
    }
  });
  (*figures)["hop_pipe"] = {MedianHalfRoundTripUs([&] {
    char byte = 'x';
    if (write(there[1], &byte, 1) == 1) (void)!read(back[0], &byte, 1);
  })};
  (void)!write(there[1], "q", 1);
  // The descriptors may be closed only after the echo thread is done with them.
  other.join();
  for (int fd : {there[0], there[1], back[0], back[1]}) close(fd);
}

// Runs one serving and one measuring program (argv without the mode) and
// gathers their figures under `prefix` ("bridge", "native").
bool RunPair(orlith_test::Netns& net, const std::string& prefix, const std::vector<std::string>& serve,
             const std::vector<std::string>& measure, const std::string& run, Figures* figures) {
  auto server = net.Start(1, serve);
  auto measurer = net.Start(0, measure);
  if (!server || !measurer || !server->Expect("ready", kStall) || !measurer->Expect("ready", kStall)) {
    std::printf("bench_bridge: the %s programs did not start\n", prefix.c_str());
    return false;
  }
  // Advertising is confirmed before the measurer is told to run, so the discovery time does not
  // include waiting for the service to appear.
  server->Send("advertise");
  std::optional<std::string> advertised = server->Expect("advertised ", kStall);
  if (!advertised) {
    std::printf("bench_bridge: %s: advertising failed\n", prefix.c_str());
    return false;
  }
  (*figures)[prefix + "_setup_advertise"] = {std::stod(advertised->substr(11))};
  measurer->Send(run);
  int64_t connect_at = 0, accepted_at = 0;
  std::optional<std::string> line;
  // Waits three times as long as a native child waits for one of its own steps, so the child's
  // "error" line with the reason comes before this timeout. The loop ends on "done", on an error,
  // or with an empty line on a timeout.
  while ((line = measurer->Expect("", 3 * kStall)) && *line != "done") {
    if (line->rfind("error", 0) == 0) break;
    if (line->rfind("connect-at ", 0) == 0) connect_at = std::stoll(line->substr(11));
    if (line->rfind("accepted-at ", 0) == 0) accepted_at = std::stoll(line->substr(12));
    // Set-up names come without a prefix, since both kinds of measurer use the same ones. In the
    // native run "result setup_discover 12.5" is stored as native_setup_discover.
    if (line->rfind("result setup_", 0) == 0) {
      Parse("result " + prefix + "_" + line->substr(7), figures);
    } else {
      // Keeps this pair's own results and the plain Java socket ones; any other line becomes an
      // empty string, which Parse skips.
      Parse(line->rfind("result java_", 0) == 0 || line->rfind("result " + prefix, 0) == 0 ? *line : "", figures);
    }
  }
  std::optional<std::string> request = server->Expect("request-at ", 1s);
  // With connect-at at 1000 ms, request-at at 1003 ms and accepted-at at 1004.5 ms, connect is 3
  // ms and accepted 1.5 ms. If a stamp is missing, both figures are left out.
  if (request && connect_at > 0 && accepted_at > 0) {
    const int64_t request_at = std::stoll(request->substr(11));
    (*figures)[prefix + "_setup_connect"] = {(request_at - connect_at) / 1e6};
    (*figures)[prefix + "_setup_accepted"] = {(accepted_at - request_at) / 1e6};
  }
  const bool ok = line && *line == "done";
  if (!ok) std::printf("bench_bridge: %s: %s\n", prefix.c_str(), line ? line->c_str() : "stalled");
  // Both children block on stdin after their work, so it has to be closed before waiting for them
  // to exit.
  server->CloseStdin();
  measurer->CloseStdin();
  server->Wait(20s);
  measurer->Wait(20s);
  return ok;
}

// bench_peer's round trips (peer service and raw TCP) from a child run, which
// logs to this program's log.
void RunBenchPeer(Figures* figures) {
  FILE* child = popen(BENCH_PEER " --round-trips", "r");
  if (child == nullptr) return;
  char text[512];
  while (std::fgets(text, sizeof(text), child) != nullptr) Parse(text, figures);
  pclose(child);
}

using bench::Fixed;

class Table {
 public:
  explicit Table(const Figures& figures) : figures_(figures) {}

  // Returns 0 for a missing figure. Where a real zero matters, such as a loss of 0, ask Has first.
  double Get(const std::string& name, size_t i = 0) const {
    auto it = figures_.find(name);
    return it != figures_.end() && it->second.size() > i ? it->second[i] : 0;
  }
  bool Has(const std::string& name, size_t i = 0) const {
    auto it = figures_.find(name);
    return it != figures_.end() && it->second.size() > i;
  }
  std::string Value(const std::string& name, size_t i = 0, double scale = 1, int decimals = 1) const {
    return Has(name, i) ? Fixed(Get(name, i) * scale, decimals) : "n/a";
  }
  std::string Ratio(const std::string& ours, const std::string& theirs, size_t i = 0) const {
    // A zero or missing figure on either side gives "n/a", which also rules out a division by
    // zero.
    const double a = Get(ours, i), b = Get(theirs, i);
    return a > 0 && b > 0 ? Fixed(a / b, 2) : "n/a";
  }
  // Whether a/b meets the goal: at most `goal`, or at least when `at_least`.
  std::string Verdict(const std::string& ours, const std::string& theirs, double goal, bool at_least) const {
    const double a = Get(ours), b = Get(theirs);
    // An empty verdict means there was nothing to compare, which Print tells apart from a missed
    // goal.
    if (a <= 0 || b <= 0) return "";
    return (at_least ? a / b >= goal : a / b <= goal) ? "  met" : "  MISSED";
  }

 private:
  const Figures& figures_;
};

void Print(const Figures& figures) {
  Table t(figures);
  auto row = [](const std::string& what, const std::string& a, const std::string& b, const std::string& c = "") {
    std::printf("  %-40s %10s %10s %s\n", what.c_str(), a.c_str(), b.c_str(), c.c_str());
  };
  std::printf("Host bridge between two network namespaces (one veth link), 20-byte messages\n");
  std::printf("1. round trip, %d times (reliable message there, answered by a reliable message back)\n",
              kRoundTrips);
  row("", "median us", "p99 us");
  row("bridge: Java -> IPC -> ... -> Java -> back", t.Value("bridge_rtt"), t.Value("bridge_rtt", 1));
  row("plain Java sockets, one frame per write", t.Value("java_rtt"), t.Value("java_rtt", 1));
  row("native LocalConnectionManager (C++)", t.Value("native_rtt"), t.Value("native_rtt", 1));
  row("peer service request/response (bench_peer)", t.Value("peer_rtt"), t.Value("peer_rtt", 1));
  row("raw TCP, same frame bytes (bench_peer)", t.Value("tcp_rtt"), t.Value("tcp_rtt", 1));
  std::printf("  ratios of the medians:\n");
  row("bridge / plain Java", t.Ratio("bridge_rtt", "java_rtt"), "goal <= 2.50 (aim 2.00)",
      t.Verdict("bridge_rtt", "java_rtt", 2.5, false));
  row("native manager / peer service", t.Ratio("native_rtt", "peer_rtt"), "goal <= 1.50",
      t.Verdict("native_rtt", "peer_rtt", 1.5, false));
  row("peer service / raw TCP", t.Ratio("peer_rtt", "tcp_rtt"), "goal <= 1.30",
      t.Verdict("peer_rtt", "tcp_rtt", 1.3, false));
  row("bridge / native manager", t.Ratio("bridge_rtt", "native_rtt"), "(the bridge's share)");

  std::printf("  one thread hop now (half a round trip between two threads): condition variable %s us, pipe %s us\n",
              t.Value("hop_condvar").c_str(), t.Value("hop_pipe").c_str());
  std::printf("  per direction the bridge makes 5 hops (pipe, worker post, network, worker post, pipe),\n"
              "  the native managers 2 (network, worker post), plain Java sockets 1 (network)\n");

  std::printf("2. one way: %d reliable, %d unreliable messages\n", kReliable, kUnreliable);
  row("", "thousand/s", "loss %");
  // Scales turn messages per second into thousands and the loss fraction into percent: 200000
  // prints as 200.0 and 0.0123 as 1.23.
  row("bridge, reliable", t.Value("bridge_reliable", 0, 1e-3), t.Value("bridge_reliable", 1, 100, 2));
  row("bridge, unreliable", t.Value("bridge_unreliable", 0, 1e-3), t.Value("bridge_unreliable", 1, 100, 2));
  row("plain Java sockets, one frame per write", t.Value("java_oneway", 0, 1e-3), "");
  row("native manager, reliable", t.Value("native_reliable", 0, 1e-3), t.Value("native_reliable", 1, 100, 2));
  row("native manager, unreliable", t.Value("native_unreliable", 0, 1e-3),
      t.Value("native_unreliable", 1, 100, 2));
  std::printf("  ratios to plain Java:\n");
  row("bridge reliable", t.Ratio("bridge_reliable", "java_oneway"), "goal >= 1.00",
      t.Verdict("bridge_reliable", "java_oneway", 1.0, true));
  // A loss figure must exist and be zero; a missing one does not count as lossless.
  const bool lossless = t.Has("bridge_unreliable", 1) && t.Get("bridge_unreliable", 1) <= 0;
  std::string unreliable = t.Verdict("bridge_unreliable", "java_oneway", 0.75, true);
  // Loss overrides a rate that met its goal, while an unmeasured run keeps its empty verdict.
  if (!lossless && !unreliable.empty()) unreliable = "  MISSED (loss)";
  row("bridge unreliable", t.Ratio("bridge_unreliable", "java_oneway"), "goal >= 0.75, no loss", unreliable);

  std::printf("3. set-up, ms\n");
  row("", "bridge", "native");
  // These words complete the keys stored by RunPair, for example bridge_setup_connect, so they
  // must match its spelling.
  for (const char* step : {"advertise", "discover", "connect", "accepted"}) {
    const std::string name = std::string("_setup_") + step;
    row(step, t.Value("bridge" + name), t.Value("native" + name));
  }
  std::printf("  advertise: request to its result on B; discover: request to the endpoint found on A\n"
              "  connect: request on A to the request event on B; accepted: that to the response on A\n");
}

std::vector<std::string> Java(const std::string& mode) {
  // The JVM options have to come before the class name; what follows it is passed to the Java
  // program, here just the mode.
  return {JAVA_BIN, "-Xmx256m", "-XX:+UseSerialGC", "-Djava.library.path=" ORLITH_LIBRARY_DIR, "-cp", JAVA_CLASSES,
          "orlithbench.BridgeBench", mode};
}

}  // namespace

int main(int argc, char** argv) {
  // The native pair is this same binary started again inside the namespaces, so the child modes
  // branch off before any namespace or log set-up.
  if (argc > 1 && std::string(argv[1]) == "--native-serve") return NativeServe();
  if (argc > 1 && std::string(argv[1]) == "--native-measure") return NativeMeasure();

  // Without namespaces the benchmark counts as skipped and exits with 0, not as a failure.
  if (!bench::NamespacesAvailable("bench_bridge")) return 0;
  bench::SendLibraryLogToFile();
  // Parts to run, all by default: bridge, native, peer (for profiling one).
  auto wanted = [&](const char* part) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i) {
      if (std::string(argv[i]) == part) return true;
    }
    return false;
  };
  Figures figures;
  bool ok = true;
  MeasureHops(&figures);
  {
    // The inner block ends the life of these namespaces before bench_peer is started below.
    orlith_test::Netns net(2);
    if (!net.ok()) {
      std::printf("bench_bridge: %s\n", net.error().c_str());
      return 1;
    }
    const std::string run = "run " + net.Address(1) + " " + std::to_string(kRoundTrips) + " " +
                            std::to_string(kReliable) + " " + std::to_string(kUnreliable);
    // RunPair stands on the left of && so that it runs whatever ok holds, while an earlier failure
    // is still remembered.
    if (wanted("bridge")) ok = RunPair(net, "bridge", Java("serve"), Java("measure"), run, &figures) && ok;
    const std::string self = bench::SelfPath();
    if (wanted("native")) {
      ok = RunPair(net, "native", {self, "--native-serve"}, {self, "--native-measure"}, "run", &figures) && ok;
    }
  }
  if (wanted("peer")) RunBenchPeer(&figures);
  // Printed even after a failed part; its figures then show as "n/a" and the exit code carries the
  // failure.
  Print(figures);
  return ok ? 0 : 1;
}
