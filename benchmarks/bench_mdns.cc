// Discovery latency of the embedded DNS-SD engine between two namespaces of
// one private link, with python3-zeroconf measured on the same link in the
// same run, and the two mixed pairs. Each side is a device process that
// stamps its lines with the machine's monotonic clock, so the figures span
// processes:
//   first_register_to_add      Register as the first call of a fresh process
//                              -> browse-add on the other device (and
//   first_register_to_address  -> resolved IPv4 address)
//   register_to_add            Register on one device -> browse-add on the other
//   register_to_address        Register -> resolved IPv4 address (browse running)
//   browse_to_add              browse start -> browse-add of an instance
//   browse_to_address          browse start -> resolved address of an instance
//                              registered earlier and not in the browser's cache
// "warm" figures have the browsing core already running; "cold" ones include
// starting it. The engine runs twice: "own_host" with each device its own
// host name, as on a LAN, and "shared_host" with both devices on one name, so
// that a core starting while the other device's runs meets a host-name
// conflict (as every device did when all shared the machine's name). "mixed" pairs an
// engine with a python3-zeroconf peer, advertiser first: engine_to_zeroconf
// is the engine advertising and zeroconf browsing. The measurements run
// first; the benchmarks then report them.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchmarks/bench_support.h"
#include "tests/harness/netns.h"

namespace {

using orlith_test::DeviceProcess;
using orlith_test::Netns;
using orlith_test::StartOptions;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kRounds = 5;
constexpr char kType[] = "_zemtraorlith._tcp.";
constexpr char kZcType[] = "_zemtraorlith._tcp.local.";
const auto kWait = seconds(20);
// Long enough for an instance's announcements to be over, so a browser
// started afterwards has to ask for it.
const auto kAnnouncementsOver = milliseconds(4000);
// Long enough for a freshly started core to settle its host name.
const auto kCoreSettled = milliseconds(3000);

struct Line {
  std::vector<std::string> words;
  std::string raw;
  long long Ns() const { return words.size() > 2 ? std::stoll(words[2]) : 0; }
  std::string Field(size_t i) const { return i + 3 < words.size() ? words[i + 3] : ""; }
  bool Has(const std::string& text) const { return raw.find(text) != std::string::npos; }
};

// The next line with `prefix` that contains `text`; other lines are skipped.
std::optional<Line> ExpectWith(DeviceProcess* dev, const std::string& prefix,
                               const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (true) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline -
                                                               std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto raw = dev->Expect(prefix, left);
    if (!raw) return std::nullopt;
    Line line;
    line.raw = *raw;
    std::istringstream in(*raw);
    std::string w;
    while (in >> w) line.words.push_back(w);
    if (line.Has(text)) return line;
  }
}

std::map<std::string, std::vector<double>> g_figures;  // seconds, by name
std::vector<std::string> g_order;

void Record(const std::string& name, long long from_ns, long long to_ns) {
  if (g_figures.find(name) == g_figures.end()) g_order.push_back(name);
  g_figures[name].push_back(static_cast<double>(to_ns - from_ns) / 1e9);
}

// The host name every engine device takes in the shared-host runs.
constexpr char kSharedHostName[] = "orlith-shared";

class Link {
 public:
  explicit Link(Netns* net) : net_(net) {}
  // Engines started from now on share one host name, or each takes its
  // device's own.
  void ShareHostName(bool shared) { options_.host_name = shared ? kSharedHostName : ""; }
  std::unique_ptr<DeviceProcess> Engine(int device) {
    auto dev = net_->Start(device, {DEVICE_BIN}, options_);
    if (!dev || !dev->Expect("ready", seconds(10))) return nullptr;
    return dev;
  }
  std::unique_ptr<DeviceProcess> Zeroconf(int device) {
    auto dev = net_->Start(device, {"/usr/bin/python3", ZEROCONF_SCRIPT, net_->Address(device)});
    if (!dev || !dev->Expect("ready", seconds(20))) return nullptr;
    return dev;
  }

 private:
  Netns* net_;
  StartOptions options_;
};

// The zeroconf peer's register command for the benchmark's instances.
std::string ZeroconfRegister(const std::string& tag, const std::string& name) {
  return "register " + tag + " " + kZcType + " 37484 zcbench.local. " + name + " id=AbC123xyz0:" +
         tag + " si=bench ac=0";
}

// Sends `command` (a register of `tag`) to the advertiser and records the
// time from its "registering" line to the browser's add and found lines of
// the instance, which the browser prints as `seen`, as `figure` + "/..._to_add"
// and "/..._to_address" + `phase`.
bool TimeRegistration(DeviceProcess* advertiser, DeviceProcess* browser,
                      const std::string& command, const std::string& tag, const std::string& seen,
                      const std::string& figure, const std::string& phase) {
  advertiser->Send(command);
  auto sent = ExpectWith(advertiser, "registering " + tag + " ", "");
  auto added = ExpectWith(browser, "add f ", " " + seen);
  auto found = ExpectWith(browser, "found f ", " " + seen);
  if (!sent || !added || !found) return false;
  Record(figure + "_to_add" + phase, sent->Ns(), added->Ns());
  Record(figure + "_to_address" + phase, sent->Ns(), found->Ns());
  return true;
}

// Ends a device program the conventional way: EOF on stdin, then it exits
// (an engine sends its goodbyes first).
void Finish(std::unique_ptr<DeviceProcess>& dev) {
  if (!dev) return;
  dev->CloseStdin();
  dev->Wait(seconds(20));
  dev.reset();
}

// `prefix` names the figures, e.g. "engine/own_host".
bool MeasureEngine(Link& link, const std::string& prefix) {
  auto browser = link.Engine(1);
  if (!browser) return false;
  browser->Send(std::string("find f ") + kType);
  std::this_thread::sleep_for(kCoreSettled);
  for (int i = 0; i < kRounds; ++i) {
    // A fresh process each round: its core starts with this Register.
    auto fresh = link.Engine(0);
    if (!fresh) return false;
    const std::string tag = "n" + std::to_string(i), name = "First" + std::to_string(i);
    if (!TimeRegistration(fresh.get(), browser.get(),
                          "register " + tag + " 37484 " + name + " id=AbC123xyz0:" +
                              std::to_string(i),
                          tag, name, prefix + "/first_register", "")) {
      return false;
    }
    Finish(fresh);
    if (!ExpectWith(browser.get(), "remove f ", " " + name)) return false;
  }
  Finish(browser);

  // The advertiser's core starts first, so with a shared host name it keeps
  // the name and every start of the browser's core below meets the conflict.
  auto advertiser = link.Engine(0);
  if (!advertiser) return false;
  advertiser->Send("register warm 37484 Warmup");
  if (!ExpectWith(advertiser.get(), "registered warm ", "")) return false;
  browser = link.Engine(1);
  if (!browser) return false;
  browser->Send(std::string("find f ") + kType);
  // Both cores running and settled before the warm figures are timed.
  if (!ExpectWith(browser.get(), "found f ", "Warmup")) return false;
  std::this_thread::sleep_for(kCoreSettled);

  for (int i = 0; i < kRounds; ++i) {
    const std::string tag = "r" + std::to_string(i), name = "Bench" + std::to_string(i);
    if (!TimeRegistration(advertiser.get(), browser.get(),
                          "register " + tag + " 37484 " + name + " id=AbC123xyz0:" +
                              std::to_string(i) + " si=bench ac=0",
                          tag, name, prefix + "/register", "/warm")) {
      return false;
    }
  }

  for (int i = 0; i < 2 * kRounds; ++i) {
    const bool cold = i % 2 == 1;
    const std::string tag = "e" + std::to_string(i), name = "Early" + std::to_string(i);
    // The browser's core is down while the instance is announced, so its
    // cache cannot hold it.
    browser->Send("shutdown x");
    if (!ExpectWith(browser.get(), "shutdown-done ", "")) return false;
    advertiser->Send("register " + tag + " 37484 " + name);
    if (!ExpectWith(advertiser.get(), "registered " + tag + " ", "")) return false;
    std::this_thread::sleep_for(kAnnouncementsOver);
    if (!cold) {
      browser->Send("browse idle" + tag + " _orlithidle._tcp.");
      std::this_thread::sleep_for(kCoreSettled);
    }
    browser->Send("find w" + tag + " " + kType);
    auto started = ExpectWith(browser.get(), "browsing w" + tag + " ", "");
    auto added = ExpectWith(browser.get(), "add w" + tag + " ", " " + name);
    auto found = ExpectWith(browser.get(), "found w" + tag + " ", " " + name);
    if (!started || !added || !found) return false;
    const std::string phase = cold ? "cold" : "warm";
    Record(prefix + "/browse_to_add/" + phase, started->Ns(), added->Ns());
    Record(prefix + "/browse_to_address/" + phase, started->Ns(), found->Ns());
  }
  return true;
}

bool MeasureZeroconf(Link& link) {
  auto advertiser = link.Zeroconf(0);
  auto browser = link.Zeroconf(1);
  if (!advertiser || !browser) return false;
  browser->Send(std::string("find f ") + kZcType);
  for (int i = 0; i < kRounds; ++i) {
    const std::string tag = "r" + std::to_string(i), name = "ZBench" + std::to_string(i);
    if (!TimeRegistration(advertiser.get(), browser.get(), ZeroconfRegister(tag, name), tag,
                          name + ".", "zeroconf/register", "/warm")) {
      return false;
    }
  }
  browser.reset();
  for (int i = 0; i < kRounds; ++i) {
    const std::string tag = "e" + std::to_string(i), name = "ZEarly" + std::to_string(i);
    advertiser->Send("register " + tag + " " + kZcType + " 37484 zcbench.local. " + name);
    if (!ExpectWith(advertiser.get(), "registered " + tag + " ", "")) return false;
    std::this_thread::sleep_for(kAnnouncementsOver);
    // A new process: an empty cache, running before the browse starts.
    auto fresh = link.Zeroconf(1);
    if (!fresh) return false;
    std::this_thread::sleep_for(kCoreSettled);
    fresh->Send("find w " + std::string(kZcType));
    auto started = ExpectWith(fresh.get(), "browsing w ", "");
    auto found = ExpectWith(fresh.get(), "found w ", " " + name + ".");
    if (!started || !found) return false;
    Record("zeroconf/browse_to_address/warm", started->Ns(), found->Ns());
  }
  return true;
}

// The engine on one device and python3-zeroconf on the other, each way round:
// a browse running on one side, instances registered on the other.
bool MeasureMixed(Link& link) {
  {
    auto ours = link.Engine(0);
    auto theirs = link.Zeroconf(1);
    if (!ours || !theirs) return false;
    ours->Send("register warm 37484 MixWarmup");
    if (!ExpectWith(ours.get(), "registered warm ", "")) return false;
    theirs->Send(std::string("find f ") + kZcType);
    if (!ExpectWith(theirs.get(), "found f ", " MixWarmup.")) return false;
    for (int i = 0; i < kRounds; ++i) {
      const std::string tag = "r" + std::to_string(i), name = "MixE" + std::to_string(i);
      if (!TimeRegistration(ours.get(), theirs.get(),
                            "register " + tag + " 37484 " + name + " id=AbC123xyz0:" +
                                std::to_string(i) + " si=bench ac=0",
                            tag, name + ".", "mixed/engine_to_zeroconf/register", "/warm")) {
        return false;
      }
    }
    Finish(ours);
  }
  auto theirs = link.Zeroconf(0);
  auto ours = link.Engine(1);
  if (!theirs || !ours) return false;
  ours->Send(std::string("find f ") + kType);
  std::this_thread::sleep_for(kCoreSettled);
  for (int i = 0; i < kRounds; ++i) {
    const std::string tag = "r" + std::to_string(i), name = "MixZ" + std::to_string(i);
    if (!TimeRegistration(theirs.get(), ours.get(), ZeroconfRegister(tag, name), tag, name,
                          "mixed/zeroconf_to_engine/register", "/warm")) {
      return false;
    }
  }
  Finish(ours);
  return true;
}

void Report(benchmark::State& state, const std::vector<double>& samples) {
  size_t i = 0;
  for (auto _ : state) state.SetIterationTime(samples[i++ % samples.size()]);
  std::vector<double> sorted = samples;
  std::sort(sorted.begin(), sorted.end());
  state.counters["min_ms"] = sorted.front() * 1e3;
  state.counters["median_ms"] = sorted[sorted.size() / 2] * 1e3;
  state.counters["max_ms"] = sorted.back() * 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string why;
  if (!orlith_test::NetnsSupported(&why)) {
    std::printf("bench_mdns skipped: network namespaces unavailable: %s\n", why.c_str());
    return 0;
  }
  bench::SendLibraryLogToFile();
  {
    Netns net(2);
    if (!net.ok()) {
      bench::Terminal() << "bench_mdns: " << net.error() << '\n';
      return 1;
    }
    Link link(&net);
    if (!MeasureEngine(link, "engine/own_host")) {
      bench::Terminal() << "bench_mdns: engine measurement incomplete (own host names)\n";
    }
    link.ShareHostName(true);
    if (!MeasureEngine(link, "engine/shared_host")) {
      bench::Terminal() << "bench_mdns: engine measurement incomplete (shared host name)\n";
    }
    link.ShareHostName(false);
    if (!MeasureMixed(link)) bench::Terminal() << "bench_mdns: mixed measurement incomplete\n";
    if (!MeasureZeroconf(link)) {
      bench::Terminal() << "bench_mdns: zeroconf measurement incomplete\n";
    }
  }
  for (const std::string& name : g_order) {
    const std::vector<double> samples = g_figures[name];
    benchmark::RegisterBenchmark(name.c_str(),
                                 [samples](benchmark::State& state) { Report(state, samples); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(static_cast<benchmark::IterationCount>(samples.size()));
  }
  benchmark::RunSpecifiedBenchmarks(bench::WithTerminalErrors(benchmark::CreateDefaultDisplayReporter()));
  benchmark::Shutdown();
  return 0;
}
