// Discovery as the application meets it on a busy or hostile network: a
// LocalConnectionManager discovers in one namespace (manager_device), and in
// another a hand-written advertiser (mdns_wire.h) writes every mDNS byte:
// many instances, other services' records, withdrawals at awkward moments,
// one id under several names, unusable addresses and ids, garbage.

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/connections/mdns/mdns_wire.h"
#include "tests/harness/netns.h"

namespace {

using namespace std::chrono_literals;
using orlith_test::DeviceProcess;
using orlith_test::Netns;
using orlith_test::WireAdvertiser;
using orlith_test::WireInstance;
using orlith_test::WireTxt;

constexpr char kOurType[] = "_zemtraorlith._tcp.local";
constexpr char kAdvertiserHost[] = "adv.local";

// Lines of the discoverer: found/lost per endpoint id, and log lines.
struct Seen {
  std::map<std::string, int> found, lost;
  std::vector<std::string> events;  // "found <id>" / "lost <id>" in order
  std::vector<std::string> logs;
};

int Count(const std::map<std::string, int>& counts, const std::string& id) {
  auto found = counts.find(id);
  return found == counts.end() ? 0 : found->second;
}

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORLITH_REQUIRE_NETNS();
    net_ = std::make_unique<Netns>(2);
    ASSERT_TRUE(net_->ok()) << net_->error();
    discoverer_ = net_->Start(0, {DEVICE_BIN});
    ASSERT_TRUE(discoverer_ && discoverer_->Expect("ready", 10s));
    advertiser_ = std::make_unique<WireAdvertiser>(*net_, 1);
    ASSERT_TRUE(advertiser_->ok());
    discoverer_->Send("create 1 Disc000000 svc");
    discoverer_->Send("discover 1 svc");
    // The browse is running once its first query went out; let it settle.
    std::this_thread::sleep_for(1500ms);
  }

  void TearDown() override {
    advertiser_.reset();
    if (discoverer_) {
      discoverer_->CloseStdin();
      EXPECT_EQ(discoverer_->Wait(30s), std::optional<int>(0)) << "discoverer exit";
    }
  }

  Seen Read() const {
    Seen seen;
    for (const std::string& line : discoverer_->Lines()) {
      std::istringstream in(line);
      std::string event, client, id;
      in >> event >> client >> id;
      if (event == "found" || event == "lost") {
        (event == "found" ? seen.found : seen.lost)[id]++;
        seen.events.push_back(event + " " + id);
      } else if (event == "log") {
        seen.logs.push_back(line.substr(4));
      }
    }
    return seen;
  }

  // Polls the discoverer's lines until `done` holds or `limit` passes.
  template <typename Done>
  bool WaitUntil(Done done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done(Read())) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  // Waits `quiet` and returns what was seen by then (for "nothing more").
  Seen After(std::chrono::milliseconds quiet) {
    std::this_thread::sleep_for(quiet);
    return Read();
  }

  static WireInstance Ours(const std::string& name, const std::string& id,
                           const std::string& address = "10.77.0.2") {
    WireInstance in;
    in.name = name;
    in.type = kOurType;
    in.host = kAdvertiserHost;
    in.txt = WireTxt({"id=" + id, "si=svc", "ac=0"});
    in.address = address;
    return in;
  }

  std::unique_ptr<Netns> net_;
  std::unique_ptr<DeviceProcess> discoverer_;
  std::unique_ptr<WireAdvertiser> advertiser_;
};

std::vector<WireInstance> Many(const std::string& type, const std::string& prefix, int n) {
  std::vector<WireInstance> out;
  for (int i = 0; i < n; ++i) {
    WireInstance in;
    in.name = prefix + std::to_string(i);
    in.type = type;
    in.host = prefix + std::to_string(i) + ".local";
    in.txt = WireTxt({"id=" + prefix + std::to_string(i) + ":1", "si=svc", "ac=0"});
    in.address = "10.77.0.2";
    out.push_back(in);
  }
  return out;
}

TEST_F(DiscoveryTest, AThousandInstancesAreAllFoundThenAllLostAfterTheirGoodbyes) {
  const std::vector<WireInstance> instances = Many(kOurType, "many", 1000);
  // Paced, and announced (or withdrawn) again while some are missing, as a
  // responder repeats its announcements and answers queries: a receiver
  // slowed down (by a sanitizer, say) drops the tail of a burst. Repeats
  // must not report anything twice.
  auto missing = [&](const std::map<std::string, int>& seen) {
    std::vector<WireInstance> out;
    for (const WireInstance& in : instances) {
      if (seen.count(in.name + ":1") == 0) out.push_back(in);
    }
    return out;
  };
  bool all_found = false;
  for (int round = 0; round < 4 && !all_found; ++round) {
    advertiser_->Announce(missing(Read().found), 120, 8000);
    all_found = WaitUntil([](const Seen& s) { return s.found.size() == 1000; }, 10s);
  }
  Seen seen = Read();
  EXPECT_TRUE(all_found) << seen.found.size() << " of 1000 found";
  bool all_lost = false;
  for (int round = 0; round < 4 && !all_lost; ++round) {
    advertiser_->Goodbye(missing(Read().lost), 8000);
    all_lost = WaitUntil([](const Seen& s) { return s.lost.size() == 1000; }, 10s);
  }
  seen = After(1s);
  EXPECT_TRUE(all_lost) << seen.lost.size() << " of 1000 lost";
  for (const auto& [id, n] : seen.found) EXPECT_EQ(n, 1) << "found " << id;
  for (const auto& [id, n] : seen.lost) EXPECT_EQ(n, 1) << "lost " << id;
}

// Thousands of other services' records with long TTLs arrive first, as on a
// busy office network; ours still gets into the cache and is found. A cache
// then filled past its size keeps what it holds: our instance's goodbye is
// still seen.
TEST_F(DiscoveryTest, OtherServicesRecordsDoNotKeepOursOutAndAFullCacheKeepsWhatItFound) {
  advertiser_->Announce(Many("_printer._tcp.local", "prn", 3000), 4500, 1000);
  std::this_thread::sleep_for(500ms);
  advertiser_->Announce({Ours("Alice", "Alice00000:1")}, 120);
  ASSERT_TRUE(WaitUntil([](const Seen& s) { return s.found.count("Alice00000:1") == 1; }, 20s));

  advertiser_->Announce(Many("_speaker._tcp.local", "spk", 12000), 4500, 1000);
  for (int i = 0; i < 2; ++i) {  // a second time, should the flood have crowded out the first
    std::this_thread::sleep_for(1s);
    advertiser_->Goodbye({Ours("Alice", "Alice00000:1")});
  }
  EXPECT_TRUE(WaitUntil([](const Seen& s) { return s.lost.count("Alice00000:1") == 1; }, 20s));
}

// Each endpoint id is found once, and lost once when its last instance is
// gone; a withdrawal before the instance was reported reports nothing.
TEST_F(DiscoveryTest, EachEndpointIsFoundOnceAndLostOnceWhateverTheRecordsDo) {
  // Withdrawn while its resolve waits: only the PTR came, then its goodbye,
  // then (too late) the SRV, TXT and A records the resolve was waiting for.
  const WireInstance pending = Ours("Pending", "Pend000000:1");
  const auto records = orlith_test::WireRecords(pending, 120, false);
  advertiser_->SendRecords({records[0]});
  std::this_thread::sleep_for(300ms);
  advertiser_->Goodbye({pending});
  std::this_thread::sleep_for(1500ms);
  advertiser_->SendRecords({records.begin() + 1, records.end()});

  // Withdrawn and announced again, three times over.
  const WireInstance flap = Ours("Flap", "Flap000000:1");
  for (int round = 0; round < 3; ++round) {
    advertiser_->Announce({flap}, 120);
    ASSERT_TRUE(WaitUntil([&](const Seen& s) { return Count(s.found, "Flap000000:1") == round + 1; }, 20s))
        << "round " << round;
    advertiser_->Goodbye({flap});
    ASSERT_TRUE(WaitUntil([&](const Seen& s) { return Count(s.lost, "Flap000000:1") == round + 1; }, 20s))
        << "round " << round;
  }

  // One endpoint id under two names (one device renamed, or two hosts of one
  // name): found once, lost only when the second name goes too.
  const WireInstance first = Ours("Twin", "Twin000000:1");
  const WireInstance second = Ours("Twin (2)", "Twin000000:1");
  advertiser_->Announce({first}, 120);
  ASSERT_TRUE(WaitUntil([](const Seen& s) { return s.found.count("Twin000000:1") == 1; }, 20s));
  advertiser_->Announce({second}, 120);
  std::this_thread::sleep_for(2s);
  advertiser_->Goodbye({first});
  Seen seen = After(3s);
  EXPECT_EQ(seen.found["Twin000000:1"], 1);
  EXPECT_EQ(seen.lost.count("Twin000000:1"), 0u) << "lost while its second name stays";
  advertiser_->Goodbye({second});
  EXPECT_TRUE(WaitUntil([](const Seen& s) { return s.lost.count("Twin000000:1") == 1; }, 20s));

  seen = After(1s);
  EXPECT_EQ(seen.found.count("Pend000000:1"), 0u) << "withdrawn during its resolve";
  EXPECT_EQ(seen.lost.count("Pend000000:1"), 0u) << "never found, so never lost";
  EXPECT_EQ(seen.found["Twin000000:1"], 1);
  EXPECT_EQ(seen.lost["Twin000000:1"], 1);
  std::vector<std::string> flaps;
  for (const std::string& e : seen.events) {
    if (e.find("Flap000000:1") != std::string::npos) flaps.push_back(e.substr(0, e.find(' ')));
  }
  EXPECT_EQ(flaps, (std::vector<std::string>{"found", "lost", "found", "lost", "found", "lost"}));
}

// Addresses no peer can be reached at, port 0 and ids our advertisers never
// publish are not reported, each with one log line; link-local and ordinary
// addresses are.
TEST_F(DiscoveryTest, UnusableAddressesPortsAndIdsAreNotReported) {
  struct Case {
    std::string name, address, id;
    uint16_t port;
    bool reported;
  };
  const std::vector<Case> cases = {
      {"ThisNet0", "0.0.0.0", "ThisNet0xx:1", 37484, false},
      {"ThisNet1", "0.0.0.1", "ThisNet1xx:1", 37484, false},
      {"Loop1", "127.0.0.1", "Loop1xxxxx:1", 37484, false},
      {"Loop2", "127.0.0.2", "Loop2xxxxx:1", 37484, false},
      {"LoopTop", "127.255.255.254", "LoopTopxxx:1", 37484, false},
      {"Mdns", "224.0.0.251", "Mdnsxxxxxx:1", 37484, false},
      {"McastTop", "239.255.255.255", "McastTopxx:1", 37484, false},
      {"Reserved", "240.0.0.1", "Reservedxx:1", 37484, false},
      {"Broadcast", "255.255.255.255", "Broadcastx:1", 37484, false},
      {"PortZero", "10.77.0.2", "PortZeroxx:1", 0, false},
      {"NotUtf8", "10.77.0.2", "Bad\xff\xfe" "xxxxx:1", 37484, false},
      {"Overlong", "10.77.0.2", "Bad\xc0\xafxxxxx:1", 37484, false},
      {"NotAClient", "10.77.0.2", "NotClient0:x1", 37484, false},
      {"NoClient", "10.77.0.2", "NoClient00:", 37484, false},
      {"LinkLocal", "169.254.7.9", "LinkLocalx:1", 37484, true},
      {"Plain", "10.77.0.2", "Plainxxxxx:1", 37484, true},
      {"Accented", "10.77.0.2", "Acc\xc3\xa9ntxxx:42", 37484, true},
  };
  std::vector<WireInstance> instances;
  for (const Case& c : cases) {
    WireInstance in = Ours(c.name, c.id, c.address);
    in.host = c.name + ".local";  // an address record of its own
    in.port = c.port;
    instances.push_back(in);
  }
  advertiser_->Announce(instances, 120);
  ASSERT_TRUE(WaitUntil(
      [](const Seen& s) {
        return s.found.count("LinkLocalx:1") && s.found.count("Plainxxxxx:1") &&
               s.found.count("Acc\xc3\xa9ntxxx:42");
      },
      20s));
  const Seen seen = After(2s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(seen.found.count(c.id), c.reported ? 1u : 0u);
    if (c.reported) continue;
    const auto lines = std::count_if(seen.logs.begin(), seen.logs.end(), [&](const std::string& l) {
      return l.find("_zemtraorlith._tcp.:" + c.name + " ") != std::string::npos;
    });
    EXPECT_EQ(lines, 1) << "log lines naming the instance";
  }
}

// Garbage from one device for a while: the engine's lines about bad packets
// stay within one a second per kind, and a real advertiser is found meanwhile.
TEST_F(DiscoveryTest, GarbagePacketsKeepTheLogWithinItsRateAndDiscoveryWorking) {
  discoverer_->Send("logall");
  std::this_thread::sleep_for(200ms);
  std::mt19937 random(21);
  const auto start = std::chrono::steady_clock::now();
  const auto duration = 6s;
  int announced = 0;  // twice, a second apart, as a responder announces
  int sent = 0;
  while (std::chrono::steady_clock::now() - start < duration) {
    std::vector<uint8_t> packet(12 + random() % 200);
    for (auto& b : packet) b = static_cast<uint8_t>(random());
    switch (sent % 3) {
      case 0:  // a response whose record runs past the packet's end
        packet[2] = 0x84, packet[3] = 0, packet[4] = 0, packet[5] = 0, packet[6] = 0, packet[7] = 9;
        break;
      case 1:  // a query with an impossible question count
        packet[2] = 0, packet[3] = 0, packet[4] = 0xff, packet[5] = 0xff;
        break;
      default:  // shorter than a header
        packet.resize(random() % 12);
        break;
    }
    advertiser_->Send(packet);
    if (++sent % 20 == 0) std::this_thread::sleep_for(10ms);  // about 2000 a second
    if (announced < 2 && std::chrono::steady_clock::now() - start > 2s + announced * 1s) {
      advertiser_->Announce({Ours("Real", "Realxxxxxx:1")}, 120);
      ++announced;
    }
  }
  const Seen during = Read();
  EXPECT_EQ(during.found.count("Realxxxxxx:1"), 1u) << "found while the garbage came";
  std::this_thread::sleep_for(1500ms);
  // The engine logs at VERBOSE; its lines by kind (numbers left out).
  std::map<std::string, size_t> kinds;
  size_t engine_lines = 0;
  for (const std::string& line : discoverer_->Lines()) {
    if (line.rfind("verbose 2 ", 0) != 0) continue;
    ++engine_lines;
    std::string kind = line.substr(line.find(": ") == std::string::npos ? 10 : line.find(": ") + 2);
    kind.erase(std::remove_if(kind.begin(), kind.end(), [](char c) { return c >= '0' && c <= '9'; }),
               kind.end());
    kinds[kind]++;
  }
  EXPECT_GT(sent, 5000);
  EXPECT_LT(engine_lines, 100u) << engine_lines << " engine lines for " << sent << " packets";
  // Each kind: its first line, then at most one count a second.
  const size_t seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count() + 2;
  for (const auto& [kind, n] : kinds) EXPECT_LE(n, seconds + 1) << kind;
}

}  // namespace
