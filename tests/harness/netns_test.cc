#include "tests/harness/netns.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/harness/test_sockets.h"

namespace orlith_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kStep = seconds(10);

// The run's namespaces share the prefix of device 0's name.
std::string RunPrefix(const Netns& net) {
  std::string name = net.Name(0);
  return name.substr(0, name.rfind("-d0"));
}

std::vector<std::string> NamespacesStartingWith(const std::string& prefix) {
  std::vector<std::string> found;
  if (DIR* dir = opendir("/run/netns")) {
    while (dirent* e = readdir(dir)) {
      if (std::string(e->d_name).rfind(prefix, 0) == 0) found.push_back(e->d_name);
    }
    closedir(dir);
  }
  return found;
}

// Gone, or a zombie nobody reaps: either way it runs no more.
bool ProcessGone(pid_t pid) {
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  return paren == std::string::npos || text.compare(paren + 1, 3, " Z ") == 0;
}

// Polls `done` for up to `limit`.
bool Eventually(const std::function<bool()>& done, milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

std::unique_ptr<DeviceProcess> StartReady(Netns& net, int device) {
  auto proc = net.Start(device, {DEVICE_BIN});
  if (proc && !proc->Expect("ready", kStep)) proc.reset();
  return proc;
}

TEST(NetnsTest, DevicesExchangeTcpUdpAndMulticast) {
  ORLITH_REQUIRE_NETNS();
  std::string prefix;
  std::vector<pid_t> pids;
  {
    Netns net(2);
    ASSERT_TRUE(net.ok()) << net.error();
    ASSERT_EQ(net.size(), 2);
    EXPECT_EQ(net.Address(1), "10.77.0.2");
    prefix = RunPrefix(net);
    EXPECT_EQ(NamespacesStartingWith(prefix).size(), 3u);  // two devices and the hub
    auto a = StartReady(net, 0);
    auto b = StartReady(net, 1);
    ASSERT_TRUE(a && b);
    pids = {a->pid(), b->pid()};

    struct Case {
      const char* kind;
      std::string to;     // where device 0 sends
      std::string group;  // what device 1 joins
    } cases[] = {
        {"tcp", net.Address(1), ""},
        {"udp", net.Address(1), ""},
        {"mcast", "224.0.0.251", "224.0.0.251"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.kind);
      ASSERT_TRUE(b->Send(std::string("recv ") + c.kind + " 5353 " + c.group));
      ASSERT_TRUE(b->Expect("listening", kStep));
      ASSERT_TRUE(a->Send(std::string("send ") + c.kind + " " + c.to + " 5353 hello-" + c.kind));
      EXPECT_EQ(a->Expect("sent", kStep), "sent");
      EXPECT_EQ(b->Expect("recv", kStep), "recv hello-" + std::string(c.kind) + " from 10.77.0.1");
    }

    // A test thread inside device 0's namespace reaches device 1 as 10.77.0.1.
    ASSERT_TRUE(b->Send("recv tcp 6000"));
    ASSERT_TRUE(b->Expect("listening", kStep));
    bool sent = false;
    net.RunIn(0, [&] { sent = SendOne(Traffic::kTcp, net.Address(1), 6000, "raw"); });
    EXPECT_TRUE(sent);
    EXPECT_EQ(b->Expect("recv", kStep), "recv raw from 10.77.0.1");
  }
  EXPECT_TRUE(NamespacesStartingWith(prefix).empty());
  for (pid_t pid : pids) EXPECT_TRUE(ProcessGone(pid)) << pid;
}

TEST(NetnsTest, DrivesDeviceByLines) {
  ORLITH_REQUIRE_NETNS();
  Netns net(1);
  ASSERT_TRUE(net.ok()) << net.error();
  EXPECT_EQ(net.Start(0, {"/nonexistent/device"}), nullptr);
  EXPECT_EQ(net.Start(0, {"relative/device"}), nullptr);
  EXPECT_EQ(net.Start(1, {DEVICE_BIN}), nullptr);

  auto dev = StartReady(net, 0);
  ASSERT_TRUE(dev);
  ASSERT_TRUE(dev->Send("echo one"));
  ASSERT_TRUE(dev->Send("echo two"));
  // A later line can be taken first; the skipped one stays for later.
  EXPECT_EQ(dev->Expect("echo two", kStep), "echo two");
  EXPECT_EQ(dev->Expect("echo", kStep), "echo one");
  EXPECT_EQ(dev->Expect("echo", milliseconds(100)), std::nullopt);
  EXPECT_EQ(dev->Lines(), (std::vector<std::string>{"ready", "echo one", "echo two"}));
  EXPECT_EQ(dev->Wait(milliseconds(50)), std::nullopt);

  dev->CloseStdin();
  EXPECT_EQ(dev->Wait(kStep), 0);
  EXPECT_FALSE(dev->Send("echo late"));
  EXPECT_EQ(dev->Expect("anything", kStep), std::nullopt);  // EOF ends the wait at once

  auto other = StartReady(net, 0);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->Kill(SIGTERM));
  EXPECT_EQ(other->Wait(kStep), 128 + SIGTERM);
  EXPECT_FALSE(other->Kill(SIGTERM));
}

std::string HostNameHere() {
  char name[256] = {};
  return gethostname(name, sizeof(name) - 1) == 0 ? name : "?";
}

// Each device has its own host name, seen alike by its programs and by test
// threads inside it; a program may be given another one, and nothing of this
// reaches the test process itself.
TEST(NetnsTest, EachDeviceHasItsOwnHostName) {
  ORLITH_REQUIRE_NETNS();
  const std::string ours = HostNameHere();
  Netns net(2);
  ASSERT_TRUE(net.ok()) << net.error();
  EXPECT_EQ(net.HostName(1), "dev1");
  auto a = StartReady(net, 0);
  auto a_again = StartReady(net, 0);
  auto b = StartReady(net, 1);
  auto twin_a = net.Start(0, {DEVICE_BIN}, StartOptions{"twin"});
  auto twin_b = net.Start(1, {DEVICE_BIN}, StartOptions{"twin"});
  ASSERT_TRUE(a && a_again && b && twin_a && twin_b);
  const std::pair<DeviceProcess*, std::string> cases[] = {
      {a.get(), "dev0"}, {a_again.get(), "dev0"}, {b.get(), "dev1"},
      {twin_a.get(), "twin"}, {twin_b.get(), "twin"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(c.first->Send("hostname"));
    EXPECT_EQ(c.first->Expect("hostname", kStep), "hostname " + c.second);
  }
  std::string inside;
  net.RunIn(1, [&] { inside = HostNameHere(); });
  EXPECT_EQ(inside, "dev1");
  EXPECT_EQ(HostNameHere(), ours);

  // A name the kernel refuses fails the start instead of running the program
  // under the wrong name.
  EXPECT_EQ(net.Start(0, {DEVICE_BIN}, StartOptions{std::string(100, 'x')}), nullptr);
}

TEST(NetnsTest, TeardownKillsProcessesThatOutliveIt) {
  ORLITH_REQUIRE_NETNS();
  std::unique_ptr<DeviceProcess> survivor;
  std::string prefix;
  {
    Netns net(3);
    ASSERT_TRUE(net.ok()) << net.error();
    prefix = RunPrefix(net);
    survivor = StartReady(net, 2);
    ASSERT_TRUE(survivor);
  }
  EXPECT_EQ(survivor->Wait(milliseconds(0)), 128 + SIGKILL);
  EXPECT_TRUE(NamespacesStartingWith(prefix).empty());
}

// The "test process" here is a device program that builds a Netns of its
// own, starts a device in it and then dies without cleaning up. Its orphans
// (guard and device) are reparented to this process, so they are reaped here
// even where init does not reap.
class DeadOwnerTest : public ::testing::TestWithParam<std::pair<std::string, int>> {
 protected:
  void SetUp() override { prctl(PR_SET_CHILD_SUBREAPER, 1); }
  void TearDown() override {
    // Every Netns of the test is gone by now, so any child left is an orphan.
    EXPECT_TRUE(Eventually(
        [] {
          int status;
          pid_t r;
          while ((r = waitpid(-1, &status, WNOHANG)) > 0) {
          }
          return r < 0 && errno == ECHILD;
        },
        seconds(5)))
        << "orphans of the dead owner still run";
    prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
};

TEST_P(DeadOwnerTest, LeavesNothingBehind) {
  ORLITH_REQUIRE_NETNS();
  Netns outer(1);
  ASSERT_TRUE(outer.ok()) << outer.error();
  auto owner = StartReady(outer, 0);
  ASSERT_TRUE(owner);
  ASSERT_TRUE(owner->Send(std::string("spawn ") + DEVICE_BIN));
  auto spawned = owner->Expect("spawn", seconds(20));
  ASSERT_TRUE(spawned && spawned->rfind("spawned ", 0) == 0) << spawned.value_or("time-out");
  std::istringstream in(*spawned);
  std::string word, name;
  pid_t pid = 0;
  in >> word >> name >> pid;
  std::string prefix = name.substr(0, name.rfind("-d0"));
  ASSERT_EQ(NamespacesStartingWith(prefix).size(), 2u);
  ASSERT_FALSE(ProcessGone(pid));

  ASSERT_TRUE(owner->Send("die " + GetParam().first));
  EXPECT_EQ(owner->Wait(kStep), GetParam().second);
  EXPECT_TRUE(Eventually([&] { return NamespacesStartingWith(prefix).empty(); }, seconds(5)));
  EXPECT_TRUE(Eventually([&] { return ProcessGone(pid); }, seconds(5)));
}

INSTANTIATE_TEST_SUITE_P(Endings, DeadOwnerTest,
                         ::testing::Values(std::make_pair(std::string("exit"), 3),
                                           std::make_pair(std::string("kill"), 128 + SIGKILL),
                                           std::make_pair(std::string("abort"), 128 + SIGABRT)),
                         [](const auto& info) { return info.param.first; });

}  // namespace
}  // namespace orlith_test
