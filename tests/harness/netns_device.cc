// Device program of the harness's own test. Commands, one per line on stdin:
//   echo <text>                        -> "echo <text>"
//   recv tcp|udp|mcast <port> [group]  -> "listening", then "recv <text> from <ip>" or "recv-failed"
//   send tcp|udp|mcast <ip> <port> <text> -> "sent" or "send-failed"
//   spawn <program>    builds a one-device Netns here and starts <program> in it
//                      -> "spawned <namespace> <pid>" or "spawn-failed <why>"
//   hostname           -> "hostname <the host name this process sees>"
//   die exit|kill|abort  ends this process abruptly
// Emits "ready" first; exits on EOF.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <sstream>

#include "tests/harness/netns.h"
#include "tests/harness/test_sockets.h"

namespace {

constexpr int kReceiveTimeoutMs = 10000;

void Receive(std::istringstream& in) {
  std::string kind_word, group;
  int port = 0;
  in >> kind_word >> port >> group;
  auto kind = orlith_test::ParseTraffic(kind_word);
  int fd = kind ? orlith_test::OpenReceiver(*kind, port, group, "orl0") : -1;
  if (fd < 0) {
    orlith_test::EmitLine("recv-failed");
    return;
  }
  orlith_test::EmitLine("listening");
  std::string from;
  auto text = orlith_test::ReceiveOne(*kind, fd, kReceiveTimeoutMs, &from);
  orlith_test::EmitLine(text ? "recv " + *text + " from " + from : "recv-failed");
}

void Send(std::istringstream& in) {
  std::string kind_word, ip, text;
  int port = 0;
  in >> kind_word >> ip >> port >> text;
  auto kind = orlith_test::ParseTraffic(kind_word);
  orlith_test::EmitLine(kind && orlith_test::SendOne(*kind, ip, port, text) ? "sent" : "send-failed");
}

// Kept for the life of the process: only an abrupt end may tear them down.
orlith_test::Netns* g_spawned_net = nullptr;
orlith_test::DeviceProcess* g_spawned_device = nullptr;

void Spawn(std::istringstream& in) {
  std::string program;
  in >> program;
  if (g_spawned_net) {
    orlith_test::EmitLine("spawn-failed already spawned");
    return;
  }
  g_spawned_net = new orlith_test::Netns(1);
  if (!g_spawned_net->ok()) {
    orlith_test::EmitLine("spawn-failed " + g_spawned_net->error());
    return;
  }
  g_spawned_device = g_spawned_net->Start(0, {program}).release();
  if (!g_spawned_device || !g_spawned_device->Expect("ready", std::chrono::seconds(10))) {
    orlith_test::EmitLine("spawn-failed start");
    return;
  }
  orlith_test::EmitLine("spawned " + g_spawned_net->Name(0) + " " +
                        std::to_string(g_spawned_device->pid()));
}

void Die(std::istringstream& in) {
  std::string how;
  in >> how;
  if (how == "kill") raise(SIGKILL);
  if (how == "abort") std::abort();
  _exit(3);
}

}  // namespace

int main() {
  orlith_test::EmitLine("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "echo") {
      orlith_test::EmitLine(line);
    } else if (command == "recv") {
      Receive(in);
    } else if (command == "send") {
      Send(in);
    } else if (command == "spawn") {
      Spawn(in);
    } else if (command == "hostname") {
      char name[256] = {};
      orlith_test::EmitLine(gethostname(name, sizeof(name) - 1) == 0 ? std::string("hostname ") + name
                                                                     : "hostname-failed");
    } else if (command == "die") {
      Die(in);
    } else {
      orlith_test::EmitLine("unknown " + command);
    }
  }
  delete g_spawned_device;
  delete g_spawned_net;
  return 0;
}
