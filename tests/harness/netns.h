// Multi-device test harness: every "device" is a process in a network
// namespace of its own (the peer port is fixed and DNS-SD needs multicast).
//
// A Netns of N devices creates N namespaces, each joined by a veth pair to a
// bridge that lives in a private hub namespace; device i has 10.77.0.<i+1>/24,
// loopback up and a 224.0.0.0/4 route on its link. Nothing reaches the host's
// interfaces. Device i also has a UTS namespace of its own with host name
// "dev<i>" (Netns::HostName), so its mDNS responder starts without a
// host-name conflict, as a real device on a LAN does; StartOptions can give a
// program another host name (e.g. one shared by two devices, to make them
// conflict). Names derive from the pid, a counter and a random suffix, so
// parallel test jobs never collide. Everything the Netns made (processes by
// pid, namespaces, links) is removed by its destructor, and by a guard process
// when the test process dies (failed assertion, abort, SIGKILL).
//
// Writing a device program: a plain main() (no gtest) built with
// orlith_device_program() from tests/harness/harness.cmake. It reads one
// command per line from stdin and answers with event lines through
// EmitLine() only (so lines never interleave); by convention it emits "ready"
// once it has set itself up, and exits on EOF of stdin. Its link is
// Netns::Interface() ("orl0"); bind multicast there. stderr goes to the
// test's stderr. tests/harness/netns_device.cc is a small example.
//
// Driving it from a test:
//   TEST(Peers, Talk) {
//     ORLITH_REQUIRE_NETNS();
//     orlith_test::Netns net(2);
//     ASSERT_TRUE(net.ok()) << net.error();
//     auto dev = net.Start(0, {DEVICE_BIN, "--flag"});
//     ASSERT_TRUE(dev && dev->Expect("ready", std::chrono::seconds(5)));
//     dev->Send("connect " + net.Address(1));
//     auto line = dev->Expect("connected", std::chrono::seconds(5));
//   }
// DEVICE_BIN comes from the test's CMake file, see harness.cmake.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orlith_test {

// True when namespaces can be made (root, ip available); else false and `why`
// says what is missing. The answer is computed once per process.
bool NetnsSupported(std::string* why);

// Put at the top of every test that uses Netns: skips the test with a clear
// message when namespaces cannot be made here.
#define ORLITH_REQUIRE_NETNS()                                                 \
  do {                                                                         \
    std::string orlith_netns_why_;                                             \
    if (!::orlith_test::NetnsSupported(&orlith_netns_why_)) {                  \
      GTEST_SKIP() << "network namespaces unavailable: " << orlith_netns_why_; \
    }                                                                          \
  } while (0)

class Netns;

// How Netns::Start runs a program; the defaults are those of the two-argument
// Start.
struct StartOptions {
  // The host name the program sees. Empty: its device's own (Netns::HostName),
  // shared with every other program and RunIn thread of that device.
  // Otherwise the program gets a UTS namespace of its own with this name;
  // giving two devices' programs the same name makes them meet a host-name
  // conflict, as every device did when all shared the machine's name.
  std::string host_name;
};

// One program running in one device namespace; owned by the test, made by
// Netns::Start, and may outlive its Netns (which then kills it). Callable
// from any thread; stdout is collected by a reader thread of its own.
class DeviceProcess {
 public:
  DeviceProcess(const DeviceProcess&) = delete;
  DeviceProcess& operator=(const DeviceProcess&) = delete;
  ~DeviceProcess();  // SIGKILL if still running, reap

  pid_t pid() const;
  // Writes line + '\n' to its stdin; false once stdin is closed or broken.
  bool Send(const std::string& line);
  // Closes its stdin (the conventional "exit now" for a device program).
  void CloseStdin();
  // Waits up to `timeout` for the next unread stdout line that starts with
  // `prefix` (lines that do not match are kept for later Expects); returns it,
  // or nullopt on time-out or EOF.
  std::optional<std::string> Expect(const std::string& prefix,
                                    std::chrono::milliseconds timeout);
  std::vector<std::string> Lines() const;  // every stdout line so far
  bool Kill(int sig);                      // signal this process only
  // Exit status (or 128+signal); nullopt if still running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  friend class Netns;
  struct State;
  explicit DeviceProcess(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// N device namespaces on one private link; owned by the test. Start and
// RunIn may be called from any thread.
class Netns {
 public:
  // On failure ok() is false and error() says why; what was made is removed.
  explicit Netns(int devices);
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  // Kills every process started by it, deletes every namespace and link.
  ~Netns();

  bool ok() const;
  const std::string& error() const;
  int size() const;
  const std::string& Name(int device) const;  // namespace name
  std::string Address(int device) const;      // "10.77.0.<device+1>"
  // Name of the device's link inside its namespace (for binding/joining).
  std::string Interface(int device) const;
  // The device's own host name, "dev<device>".
  std::string HostName(int device) const;

  // Starts argv[0] (absolute path) with its args inside the device's
  // namespace, stdin/stdout piped, stderr passed through to the test's stderr
  // (so sanitizer reports show up). Environment inherited. nullptr on failure.
  // Its stdin is a stream socket, so writing to a dead device never raises
  // SIGPIPE in the test.
  // The process is also SIGKILLed when the calling thread ends, so start
  // devices from the test's thread or a thread that outlives them.
  std::unique_ptr<DeviceProcess> Start(int device,
                                       const std::vector<std::string>& argv);
  std::unique_ptr<DeviceProcess> Start(int device, const std::vector<std::string>& argv,
                                       const StartOptions& options);
  // Runs fn on a new thread that has entered the device's namespaces, network
  // and UTS (setns affects only that thread), and joins it. Lets a test act
  // as a raw client inside a device. fn is not run if a namespace cannot be
  // entered (that is reported as a test failure).
  void RunIn(int device, const std::function<void()>& fn);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// For device programs: writes one line to stdout and flushes. Thread-safe.
void EmitLine(const std::string& line);

}  // namespace orlith_test
