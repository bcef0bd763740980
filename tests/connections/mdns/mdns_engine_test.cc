// The DNS-SD engine on real multicast links, always inside harness
// namespaces: against itself across devices, against python3-zeroconf, and
// its start/stop rules in this process (run inside a device namespace).

#include <arpa/inet.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connections/mdns/dns_sd.h"
#include "connections/mdns/embedded_mdns.h"
#include "tests/harness/netns.h"

namespace tovo {
namespace {

using orlith_test::DeviceProcess;
using orlith_test::Netns;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The engine takes and reports the type with a trailing dot and the domain apart, and the tests
// compare it exactly. The zeroconf peer is given type and domain as one string,
// "_zemtraorlith._tcp.local.".
constexpr char kType[] = "_zemtraorlith._tcp.";
const auto kWait = seconds(20);  // probing, renames and host-name conflicts included

// Words of a device line "<event> <tag> <ns> <f0> <f1> ..."; Field(i) is f<i>
// and Tail(i) is f<i> and everything after it (names hold spaces).
struct Line {
  // Takes what Expect returned. On a timeout `ok` is false and `raw` and `words` stay empty, so
  // Field and Tail give "" and a test has to check `ok` first to report the missing line itself.
  explicit Line(const std::optional<std::string>& text) : ok(text.has_value()) {
    if (!ok) return;
    raw = *text;
    std::istringstream in(raw);
    std::string w;
    while (in >> w) words.push_back(w);
  }
  // Skips event, tag and ns: in "registered r 12 0 Twin #2" Field(0) is words[3], "0". An index
  // past the end gives "" and so fails a comparison instead of reading out of range.
  std::string Field(size_t i) const { return i + 3 < words.size() ? words[i + 3] : ""; }
  // Works on the raw line, as `words` has lost the spacing. Tail(1) of "registered r 12 0 Twin #2"
  // steps past four spaces and returns "Twin #2". Each single space counts as one separator, so it
  // agrees with Field only while the leading fields are one space apart. Too few fields give "".
  std::string Tail(size_t i) const {
    size_t pos = 0;
    for (size_t n = 0; n < i + 3 && pos != std::string::npos; ++n) {
      pos = raw.find(' ', pos);
      if (pos != std::string::npos) ++pos;
    }
    return pos == std::string::npos ? "" : raw.substr(pos);
  }
  bool ok;
  std::string raw;
  std::vector<std::string> words;
};

std::string Hex(const void* data, size_t len) {
  static const char* digits = "0123456789abcdef";
  // Unsigned bytes keep the shift below in 0 to 15; a signed byte of 0x80 or more would turn into
  // a negative index into `digits`.
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 0xF]);
  }
  return out;
}

// The wire form of key=value entries, in order, as the TXT helpers build it.
std::string TxtHex(const std::vector<std::pair<std::string, std::optional<std::string>>>& entries) {
  TXTRecordRef txt;
  // With no buffer passed in, the TXT helpers allocate and grow their own, which is why
  // TXTRecordDeallocate has to follow.
  TXTRecordCreate(&txt, 0, nullptr);
  for (const auto& e : entries) {
    // An empty value and no value differ on the wire: {"empty", ""} becomes the seven bytes
    // "\x06empty=", while {"flag", nullopt} becomes "\x04flag" with no equals sign. The length is
    // passed as one byte, so a value may have at most 255 bytes.
    if (e.second) {
      TXTRecordSetValue(&txt, e.first.c_str(), static_cast<uint8_t>(e.second->size()),
                        e.second->data());
    } else {
      TXTRecordSetValue(&txt, e.first.c_str(), 0, nullptr);
    }
  }
  // The bytes pointer refers to the record's own buffer, so the hex copy is made before the record
  // is released. {"a", "1"} gives "03613d31": length 3, then "a=1".
  std::string hex = Hex(TXTRecordGetBytesPtr(&txt), TXTRecordGetLength(&txt));
  TXTRecordDeallocate(&txt);
  return hex;
}

// Each test first requires namespaces, then calls StartNet, then starts devices with Engine or
// Zeroconf, which use `net_`. The fixture owns the devices, and tests hold plain pointers that
// stay good until TearDown.
class MdnsNetTest : public ::testing::Test {
 protected:
  void StartNet(int devices) {
    net_ = std::make_unique<Netns>(devices);
    ASSERT_TRUE(net_->ok()) << net_->error();
  }
  // Engine devices must end cleanly when told to (every reference released,
  // the core shut down, nothing leaked under the sanitizers).
  void TearDown() override {
    for (auto& dev : engines_) {
      // End of input is the order to quit. Devices are ended one after another, so the later ones
      // are still on the link while the earlier ones leave. Only engine devices have their exit
      // code checked; the zeroconf peers are just dropped.
      dev->CloseStdin();
      EXPECT_EQ(dev->Wait(seconds(20)), std::optional<int>(0)) << "engine device exit";
    }
    engines_.clear();
    peers_.clear();
  }
  // `host_name` empty: the device's own.
  DeviceProcess* Engine(int device, const std::string& host_name = "") {
    // Waits for "ready" before handing the device out, so commands go to a running program. A
    // device that starts but stays silent is a recorded failure and is still returned; only a
    // failed start gives null, which the tests assert on.
    auto dev = net_->Start(device, {DEVICE_BIN}, orlith_test::StartOptions{host_name});
    EXPECT_TRUE(dev && dev->Expect("ready", seconds(10))) << "engine device did not start";
    if (dev == nullptr) return nullptr;
    engines_.push_back(std::move(dev));
    // The vector holds unique_ptrs, so this address survives later push_backs that move the
    // vector's storage.
    return engines_.back().get();
  }
  DeviceProcess* Zeroconf(int device) {
    auto dev = net_->Start(device, {"/usr/bin/python3", ZEROCONF_SCRIPT, net_->Address(device)});
    EXPECT_TRUE(dev && dev->Expect("ready", seconds(20))) << "zeroconf peer did not start";
    if (dev == nullptr) return nullptr;
    peers_.push_back(std::move(dev));
    return peers_.back().get();
  }
  // Declared before the devices so that it is destroyed after them: the namespaces outlast the
  // processes running in them.
  std::unique_ptr<Netns> net_;
  std::vector<std::unique_ptr<DeviceProcess>> engines_, peers_;
};

// Each step feeds the next: the browse yields the name to resolve, the resolve yields the host
// name to look up. The browse stays open throughout, so it is the one to report the removal at the
// end.
TEST_F(MdnsNetTest, AdvertiseBrowseResolveLookupAndRemove) {
  ORLITH_REQUIRE_NETNS();
  StartNet(2);
  auto advertiser = Engine(0);
  auto browser = Engine(1);
  ASSERT_TRUE(advertiser && browser);

  advertiser->Send("register r 37484 OrlithOne id=AbC123xyz0:42 si=svc ac=0 p10=app.one");
  Line reg(advertiser->Expect("registered r ", kWait));
  ASSERT_TRUE(reg.ok);
  EXPECT_EQ(reg.Field(0), "0");
  EXPECT_EQ(reg.Tail(1), "OrlithOne");

  browser->Send(std::string("browse b ") + kType);
  Line add(browser->Expect("add b ", kWait));
  ASSERT_TRUE(add.ok);
  EXPECT_NE(add.Field(0), "0");  // the interface it was seen on
  EXPECT_EQ(add.Field(1), kType);
  EXPECT_EQ(add.Field(2), "local.");
  EXPECT_EQ(add.Tail(3), "OrlithOne");

  browser->Send(std::string("resolve s ") + kType + " local. OrlithOne");
  Line res(browser->Expect("resolved s ", kWait));
  ASSERT_TRUE(res.ok);
  EXPECT_EQ(res.Field(0), "0");
  // The port comes back as the number given to "register", so a byte order slip on either side
  // would show here.
  EXPECT_EQ(res.Field(1), "37484");
  const std::string host = res.Field(2);
  EXPECT_EQ(host, net_->HostName(0) + ".local.");
  // Compared as wire bytes, so the order of the entries counts as well as their content.
  EXPECT_EQ(res.Field(3), TxtHex({{"id", "AbC123xyz0:42"}, {"si", "svc"}, {"ac", "0"},
                                  {"p10", "app.one"}}));
  EXPECT_EQ(res.Tail(4), "OrlithOne._zemtraorlith._tcp.local.");

  browser->Send("addr a " + host);
  Line addr(browser->Expect("address a ", kWait));
  ASSERT_TRUE(addr.ok);
  EXPECT_EQ(addr.Field(0), "0");
  EXPECT_EQ(addr.Field(1), net_->Address(0));
  EXPECT_EQ(addr.Tail(2), host);

  // The withdrawal has to travel over the link to the other device; the browse "b" started above
  // reports it with the same fields as its "add" line.
  advertiser->Send("unregister r");
  Line removed(browser->Expect("remove b ", kWait));
  ASSERT_TRUE(removed.ok);
  EXPECT_EQ(removed.Tail(3), "OrlithOne");
}

// Two devices on one host name. The second starts its core with two
// registrations, one under a name of its own and one under the first
// device's instance name, so its host name and both instances probe
// together: the host name conflicts (both instances must follow it to the
// new name) and so does one instance (it must take a new name as well).
TEST_F(MdnsNetTest, SameHostAndInstanceNameOnTwoDevicesEndAsNamesOfTheirOwn) {
  ORLITH_REQUIRE_NETNS();
  StartNet(3);
  auto first = Engine(0, "twin");
  auto second = Engine(1, "twin");
  auto observer = Engine(2);
  ASSERT_TRUE(first && second && observer);

  first->Send("register r 37484 Twin id=a:1");
  // Waiting here settles that the first device owns both "Twin" and the host name "twin" before
  // the second one starts probing for them.
  Line twin0(first->Expect("registered r ", kWait));
  ASSERT_TRUE(twin0.ok);
  EXPECT_EQ(twin0.Field(0), "0");
  EXPECT_EQ(twin0.Tail(1), "Twin");
  second->Send("register s 37484 Solo id=b:2");
  second->Send("register r 37484 Twin id=b:1");
  Line solo(second->Expect("registered s ", kWait));
  Line twin1(second->Expect("registered r ", kWait));
  ASSERT_TRUE(solo.ok && twin1.ok);
  EXPECT_EQ(solo.Field(0), "0");
  EXPECT_EQ(solo.Tail(1), "Solo");
  EXPECT_EQ(twin1.Field(0), "0");
  EXPECT_EQ(twin1.Tail(1), "Twin #2");

  observer->Send(std::string("find f ") + kType);
  std::map<std::string, std::pair<std::string, std::string>> seen;  // name -> host, address
  for (int i = 0; i < 3; ++i) {
    Line found(observer->Expect("found f ", kWait));
    ASSERT_TRUE(found.ok) << "found " << seen.size() << " of 3";
    // Keyed by name because the three may arrive in any order. A name reported twice would use up
    // one of the three turns, and the name left out would then compare as a pair of empty strings
    // and fail.
    seen[found.Tail(3)] = {found.Field(2), found.Field(0)};
  }
  using Seen = std::pair<std::string, std::string>;
  EXPECT_EQ(seen["Twin"], Seen("twin.local.", net_->Address(0)));
  // The two kinds of name are renamed differently: a host gets "-2", an instance gets " #2".
  // "Solo" keeps its name but must point at the renamed host too.
  EXPECT_EQ(seen["Twin #2"], Seen("twin-2.local.", net_->Address(1)));
  EXPECT_EQ(seen["Solo"], Seen("twin-2.local.", net_->Address(1)));
}

TEST_F(MdnsNetTest, ReleasedReferenceGetsNoFurtherReplies) {
  ORLITH_REQUIRE_NETNS();
  StartNet(2);
  auto advertiser = Engine(0);
  auto browser = Engine(1);
  ASSERT_TRUE(advertiser && browser);

  // Two browses of one type: "c" keeps running and shows that the events a
  // reply of "b" would report did happen.
  browser->Send(std::string("browse b ") + kType);
  browser->Send(std::string("browse c ") + kType);
  advertiser->Send("register r1 37484 First");
  ASSERT_TRUE(browser->Expect("add b ", kWait));
  ASSERT_TRUE(browser->Expect("add c ", kWait));

  browser->Send("release b");
  // Field 0 says whether the completion ran on the engine's loop thread, "1" for yes.
  Line released(browser->Expect("released b ", kWait));
  ASSERT_TRUE(released.ok) << ::testing::PrintToString(browser->Lines());
  EXPECT_EQ(released.Field(0), "1") << "completion ran off the loop thread";

  advertiser->Send("register r2 37484 Second");
  ASSERT_TRUE(advertiser->Expect("registered r2 ", kWait));
  // The first service goes only after the second is registered, so "c" sees one add and one remove
  // after the release. Both kinds of event are thus known to have occurred when the lines of "b"
  // are checked.
  advertiser->Send("unregister r1");
  Line second_added(browser->Expect("add c ", kWait));
  ASSERT_TRUE(second_added.ok);
  EXPECT_EQ(second_added.Tail(3), "Second");
  ASSERT_TRUE(browser->Expect("remove c ", kWait));

  // Lines of "b" from before its release are legitimate, such as the add of "First", so the check
  // starts at the "released b" line.
  bool after_release = false;
  for (const std::string& line : browser->Lines()) {
    if (line.rfind("released b ", 0) == 0) after_release = true;
    if (after_release) {
      EXPECT_NE(line.rfind("add b ", 0), 0u) << line;
      EXPECT_NE(line.rfind("remove b ", 0), 0u) << line;
    }
  }
}

TEST_F(MdnsNetTest, ZeroconfSeesOurAdvertisement) {
  ORLITH_REQUIRE_NETNS();
  StartNet(2);
  auto ours = Engine(0);
  auto theirs = Zeroconf(1);
  ASSERT_TRUE(ours && theirs);

  ours->Send("register r 37484 OrlithZc id=AbC123xyz0:7 si=svc ac=-3 p10=app.one p11=app.two");
  ASSERT_TRUE(ours->Expect("registered r ", kWait));
  theirs->Send("find f _zemtraorlith._tcp.local.");
  Line found(theirs->Expect("found f ", kWait));
  ASSERT_TRUE(found.ok);
  // The zeroconf peer orders its fields as port, host, address, TXT, name, whereas the engine
  // device's "found" line starts with the address.
  EXPECT_EQ(found.Field(0), "37484");
  EXPECT_EQ(found.Field(1), net_->HostName(0) + ".local.");
  EXPECT_EQ(found.Field(2), net_->Address(0));
  EXPECT_EQ(found.Field(3), "id=AbC123xyz0:7;si=svc;ac=-3;p10=app.one;p11=app.two");
  EXPECT_EQ(found.Tail(4), "OrlithZc._zemtraorlith._tcp.local.");
}

TEST_F(MdnsNetTest, WeBrowseResolveAndLookUpAZeroconfService) {
  ORLITH_REQUIRE_NETNS();
  StartNet(2);
  auto ours = Engine(0);
  auto theirs = Zeroconf(1);
  ASSERT_TRUE(ours && theirs);

  // The entries cover the three TXT forms: a value, an empty value and a bare key. The resolve
  // below must keep "empty=" and "flag" apart.
  theirs->Send("register z _zemtraorlith._tcp.local. 4242 zcpeer.local. ZcPeer a=1 empty= flag");
  ASSERT_TRUE(theirs->Expect("registered z ", kWait));
  ours->Send(std::string("find f ") + kType);
  Line found(ours->Expect("found f ", kWait));
  ASSERT_TRUE(found.ok);
  EXPECT_EQ(found.Field(0), net_->Address(1));
  EXPECT_EQ(found.Field(1), "4242");
  EXPECT_EQ(found.Field(2), "zcpeer.local.");
  EXPECT_EQ(found.Tail(3), "ZcPeer");

  ours->Send(std::string("resolve s ") + kType + " local. ZcPeer");
  Line res(ours->Expect("resolved s ", kWait));
  ASSERT_TRUE(res.ok);
  EXPECT_EQ(res.Field(0), "0");
  EXPECT_EQ(res.Field(3), TxtHex({{"a", "1"}, {"empty", ""}, {"flag", std::nullopt}}));
  EXPECT_EQ(res.Tail(4), "ZcPeer._zemtraorlith._tcp.local.");
}

// ---- the engine in this process, inside a device namespace ----

// Collects the replies of one operation for the test thread.
struct Replies {
  // Guards the fields that Add changes, since replies arrive on the engine's thread while the test
  // thread waits.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<DNSServiceErrorType> errors;
  std::vector<std::string> names;
  // Starts true and is cleared by a single reply on the caller's thread. It is also true when
  // nothing has arrived, so it means something only after WaitFor has succeeded.
  bool off_caller_thread = true;
  // The thread that builds the object counts as the caller, so build it on the thread that starts
  // the operation.
  pthread_t caller = pthread_self();

  void Add(DNSServiceErrorType error, const char* name) {
    std::lock_guard<std::mutex> lock(mu);
    if (pthread_equal(pthread_self(), caller)) off_caller_thread = false;
    errors.push_back(error);
    names.push_back(name != nullptr ? name : "");
    cv.notify_all();
  }
  // Counts replies since construction, not since this call: replies that came earlier satisfy it
  // at once. False means the time ran out with fewer than `n`.
  bool WaitFor(size_t n, milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, timeout, [&] { return errors.size() >= n; });
  }
};

void OnRegistered(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error, const char* name,
                  const char*, const char*, void* context) {
  // `context` is the Replies given when the operation was started; it has to outlive that
  // operation, as the engine holds only this plain pointer.
  static_cast<Replies*>(context)->Add(error, name);
}

void OnBrowsed(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType error,
               const char* name, const char*, const char*, void* context) {
  static_cast<Replies*>(context)->Add(error, name);
}

// Starts the same advertisement in each test, so the name in the reply tells whether "Lifecycle"
// was free. The port goes in network byte order here, unlike the device's text command. No host
// and no TXT data are given.
DNSServiceErrorType RegisterOn(EmbeddedMdns& mdns, DNSServiceRef* ref, Replies* replies) {
  return mdns.Register(ref, kDNSServiceFlagsForceMulticast, kDNSServiceInterfaceIndexAny,
                       "Lifecycle", kType, "local.", nullptr, htons(37484), 0, nullptr,
                       OnRegistered, replies);
}

// The namespace lives only for this call, so whatever `body` starts in it has to be stopped before
// `body` returns.
void RunInDevice(const std::function<void()>& body) {
  Netns net(1);
  ASSERT_TRUE(net.ok()) << net.error();
  net.RunIn(0, body);
}

TEST(EmbeddedMdnsLifecycle, ShutdownBeforeStartTwiceAndRestart) {
  EmbeddedMdns mdns;
  // This part stands before the namespace requirement because nothing is started: stopping an idle
  // engine, even twice, must simply return.
  mdns.Shutdown();
  mdns.Shutdown();
  DNSServiceRef ref = nullptr;
  // Resolve does not start the core by itself, whereas the Register call below does so on an idle
  // engine.
  EXPECT_EQ(mdns.Resolve(&ref, 0, 0, "x", kType, "local.", nullptr, nullptr),
            kDNSServiceErr_ServiceNotRunning);

  ORLITH_REQUIRE_NETNS();
  RunInDevice([&] {
    // The second round shows that a stopped engine can start again. Getting the plain "Lifecycle"
    // back, and not "Lifecycle #2", also shows that the first round's registration is gone.
    // Replies is new each round, so errors[0] belongs to that round.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      Replies replies;
      ASSERT_EQ(RegisterOn(mdns, &ref, &replies), kDNSServiceErr_NoError);
      ASSERT_TRUE(replies.WaitFor(1, kWait));
      EXPECT_EQ(replies.errors[0], kDNSServiceErr_NoError);
      EXPECT_EQ(replies.names[0], "Lifecycle");
      EXPECT_TRUE(replies.off_caller_thread);
      mdns.DeallocateRef(ref);
      mdns.Shutdown();
      mdns.Shutdown();
    }
  });
}

TEST(EmbeddedMdnsLifecycle, SecondInstanceRefusedWhileFirstHoldsTheCore) {
  ORLITH_REQUIRE_NETNS();
  RunInDevice([] {
    EmbeddedMdns first, second;
    Replies browsed, registered, later;
    DNSServiceRef browse_ref = nullptr, register_ref = nullptr, ref = nullptr;
    ASSERT_EQ(first.Browse(&browse_ref, kDNSServiceFlagsForceMulticast, 0, kType, "local.",
                           OnBrowsed, &browsed),
              kDNSServiceErr_NoError);
    // Both calls that could start a core are refused while `first` runs one. They leave nothing to
    // release, and `later` stays empty for its real use further down.
    EXPECT_EQ(RegisterOn(second, &ref, &later), kDNSServiceErr_Refused);
    EXPECT_EQ(second.Browse(&ref, 0, 0, kType, "local.", OnBrowsed, &later),
              kDNSServiceErr_Refused);

    // The running core is untouched: it still registers, and a second
    // instance of the same name in this process takes the next name.
    DNSServiceRef twin_ref = nullptr;
    Replies twin;
    ASSERT_EQ(RegisterOn(first, &register_ref, &registered), kDNSServiceErr_NoError);
    ASSERT_EQ(RegisterOn(first, &twin_ref, &twin), kDNSServiceErr_NoError);
    ASSERT_TRUE(registered.WaitFor(1, kWait));
    ASSERT_TRUE(twin.WaitFor(1, kWait));
    EXPECT_EQ(registered.errors[0], kDNSServiceErr_NoError);
    EXPECT_EQ(registered.names[0], "Lifecycle");
    EXPECT_EQ(twin.errors[0], kDNSServiceErr_NoError);
    EXPECT_EQ(twin.names[0], "Lifecycle #2");
    first.DeallocateRef(register_ref);
    first.DeallocateRef(twin_ref);
    first.DeallocateRef(browse_ref);
    first.Shutdown();

    // The same call that was refused above now succeeds, because Shutdown gave up the core.
    // `later` has had no reply so far, so its first one belongs to this registration.
    ASSERT_EQ(RegisterOn(second, &ref, &later), kDNSServiceErr_NoError);
    ASSERT_TRUE(later.WaitFor(1, kWait));
    EXPECT_EQ(later.errors[0], kDNSServiceErr_NoError);
    second.DeallocateRef(ref);
  });
}

// With nothing to receive and the core's next timer a second or more away,
// queued releases are still carried out pass by pass.
TEST(EmbeddedMdnsLifecycle, LoopKeepsPassingWhileTheNetworkIsSilent) {
  ORLITH_REQUIRE_NETNS();
  RunInDevice([] {
    EmbeddedMdns mdns;
    Replies replies;
    std::vector<DNSServiceRef> refs(8, nullptr);
    for (size_t i = 0; i < refs.size(); ++i) {
      // Eight different types that nobody advertises, "_silent0._tcp." to "_silent7._tcp.", so no
      // browse gets an answer that would wake the loop.
      const std::string type = "_silent" + std::to_string(i) + "._tcp.";
      ASSERT_EQ(mdns.Browse(&refs[i], 0, 0, type.c_str(), "local.", OnBrowsed, &replies),
                kDNSServiceErr_NoError);
    }
    std::this_thread::sleep_for(milliseconds(1500));  // past the first queries
    // Released one at a time, each awaited before the next, so every release has to be picked up
    // by a pass of its own. At 30 ms a pass, the 400 ms bound allows about 13 passes, yet is well
    // short of a core timer a second away.
    for (DNSServiceRef ref : refs) {
      // Shared with the completion function, so that one running after a failed wait has ended the
      // test body still finds its object.
      auto released = std::make_shared<Replies>();
      released->caller = pthread_self();
      const auto start = std::chrono::steady_clock::now();
      mdns.DeallocateRefWithCallback(ref, [released] {
        released->Add(kDNSServiceErr_NoError, "released");
      });
      // One pass is 30 ms; the bound leaves room for loaded and sanitized runs
      // but not for waiting on the core's own timers.
      ASSERT_TRUE(released->WaitFor(1, milliseconds(400)))
          << "release still pending after "
          << std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start)
                 .count()
          << " ms";
      EXPECT_TRUE(released->off_caller_thread);
    }
    EXPECT_TRUE(replies.errors.empty());
    mdns.Shutdown();
  });
}

// Callers on several threads start and release operations while replies run
// on the loop thread, and replies themselves start and release further ones;
// every completion function runs once, and Shutdown leaves nothing behind.
struct Churn {
  // Set before the first browse starts, since OnChurnBrowsed calls back into the engine through
  // it.
  EmbeddedMdns* mdns = nullptr;
  // Atomic because the engine's thread counts up while the test thread reads.
  std::atomic<int> completions{0};
  std::atomic<int> replies{0};
};

void OnChurnResolved(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType, const char*,
                     const char*, uint16_t, uint16_t, const unsigned char*, void* context) {
  ++static_cast<Churn*>(context)->replies;
}

void OnChurnBrowsed(DNSServiceRef, DNSServiceFlags flags, uint32_t interface_index,
                    DNSServiceErrorType error, const char* name, const char* regtype,
                    const char* domain, void* context) {
  auto* churn = static_cast<Churn*>(context);
  ++churn->replies;
  // Only an add without error carries an instance to resolve; removals and errors are counted and
  // then left.
  if (error != kDNSServiceErr_NoError || (flags & kDNSServiceFlagsAdd) == 0) return;
  DNSServiceRef resolve = nullptr;
  if (churn->mdns->Resolve(&resolve, 0, interface_index, name, regtype, domain, OnChurnResolved,
                           churn) == kDNSServiceErr_NoError) {
    // Released at once, on the loop thread and from inside a reply, so the resolve may or may not
    // deliver its own reply first. Either outcome is acceptable, as the test sets no exact number
    // of replies.
    churn->mdns->DeallocateRef(resolve);
  }
}

TEST(EmbeddedMdnsLifecycle, ConcurrentCallersAndReleasesFromReplies) {
  ORLITH_REQUIRE_NETNS();
  RunInDevice([] {
    EmbeddedMdns mdns;
    Churn churn;
    churn.mdns = &mdns;
    Replies registered;
    DNSServiceRef advert = nullptr;
    // The browses below need something to find, so the advertisement is confirmed before the
    // threads start.
    ASSERT_EQ(RegisterOn(mdns, &advert, &registered), kDNSServiceErr_NoError);
    ASSERT_TRUE(registered.WaitFor(1, kWait));
    constexpr int kThreads = 4;
    constexpr int kRounds = 60;
    // Expected number of completions. Only odd rounds queue one: 30 of 60 per thread, 120 over
    // four threads if every browse starts.
    std::atomic<int> queued{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          DNSServiceRef ref = nullptr;
          if (mdns.Browse(&ref, kDNSServiceFlagsForceMulticast, 0, kType, "local.", OnChurnBrowsed,
                          &churn) != kDNSServiceErr_NoError) {
            continue;
          }
          // Pauses of 0 to 6 ms, shifted by thread: round 5 waits 5 ms on thread 0 and 1 ms on
          // thread 3. Releases therefore fall at varying points relative to the replies.
          std::this_thread::sleep_for(milliseconds((i + t) % 7));
          if (i % 2 == 0) {
            mdns.DeallocateRef(ref);
          } else {
            ++queued;
            mdns.DeallocateRefWithCallback(ref, [&churn] { ++churn.completions; });
          }
        }
      });
    }
    // The order matters: joining first means no caller starts anything during Shutdown, and
    // Shutdown must carry out the releases still queued before the counts are compared. It also
    // comes before `churn` goes out of scope, which happens ahead of `mdns`.
    for (auto& thread : threads) thread.join();
    mdns.DeallocateRef(advert);
    mdns.Shutdown();
    EXPECT_EQ(churn.completions.load(), queued.load());
    // Without a single reply the threads would have raced against nothing, and the equality above
    // would prove little.
    EXPECT_GT(churn.replies.load(), 0);
  });
}

}  // namespace
}  // namespace tovo
