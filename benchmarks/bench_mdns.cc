// Discovery latency of the embedded DNS-SD engine between two namespaces of
// one private link, with python3-zeroconf measured on the same link in the
// same run. Each side is a device process that stamps its lines with the
// machine's monotonic clock, so the figures span processes:
//   register-to-add      Register on one device -> browse-add on the other
//   register-to-address  Register -> resolved IPv4 address (browse running)
//   browse-to-add        browse start -> browse-add of an instance
//   browse-to-address    browse start -> resolved address of an instance
//                        registered earlier and not in the browser's cache
// "warm" figures have the browsing core already running; "cold" ones include
// starting it. The measurements run first; the benchmarks then report them.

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

#include "tests/harness/netns.h"

namespace {

using orlith_test::DeviceProcess;
using orlith_test::Netns;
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

class Link {
 public:
  explicit Link(Netns* net) : net_(net) {}
  std::unique_ptr<DeviceProcess> Engine(int device) {
    auto dev = net_->Start(device, {DEVICE_BIN});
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
};

bool MeasureEngine(Link& link) {
  auto advertiser = link.Engine(0);
  auto browser = link.Engine(1);
  if (!advertiser || !browser) return false;

  // Both cores running and settled before anything is timed.
  advertiser->Send("register warm 37484 Warmup");
  if (!ExpectWith(advertiser.get(), "registered warm ", "")) return false;
  browser->Send(std::string("find f ") + kType);
  if (!ExpectWith(browser.get(), "found f ", "Warmup")) return false;

  for (int i = 0; i < kRounds; ++i) {
    const std::string tag = "r" + std::to_string(i), name = "Bench" + std::to_string(i);
    advertiser->Send("register " + tag + " 37484 " + name + " id=AbC123xyz0:" +
                     std::to_string(i) + " si=bench ac=0");
    auto sent = ExpectWith(advertiser.get(), "registering " + tag + " ", "");
    auto added = ExpectWith(browser.get(), "add f ", " " + name);
    auto found = ExpectWith(browser.get(), "found f ", " " + name);
    if (!sent || !added || !found) return false;
    Record("engine/register_to_add/warm", sent->Ns(), added->Ns());
    Record("engine/register_to_address/warm", sent->Ns(), found->Ns());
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
    Record("engine/browse_to_add/" + phase, started->Ns(), added->Ns());
    Record("engine/browse_to_address/" + phase, started->Ns(), found->Ns());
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
    advertiser->Send("register " + tag + " " + kZcType + " 37484 zcbench.local. " + name +
                     " id=AbC123xyz0:" + std::to_string(i) + " si=bench ac=0");
    auto sent = ExpectWith(advertiser.get(), "registering " + tag + " ", "");
    auto added = ExpectWith(browser.get(), "add f ", " " + name + ".");
    auto found = ExpectWith(browser.get(), "found f ", " " + name + ".");
    if (!sent || !added || !found) return false;
    Record("zeroconf/register_to_add/warm", sent->Ns(), added->Ns());
    Record("zeroconf/register_to_address/warm", sent->Ns(), found->Ns());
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
  {
    Netns net(2);
    if (!net.ok()) {
      std::fprintf(stderr, "bench_mdns: %s\n", net.error().c_str());
      return 1;
    }
    Link link(&net);
    if (!MeasureEngine(link)) std::fprintf(stderr, "bench_mdns: engine measurement incomplete\n");
    if (!MeasureZeroconf(link)) {
      std::fprintf(stderr, "bench_mdns: zeroconf measurement incomplete\n");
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
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
