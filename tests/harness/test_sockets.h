// Minimal IPv4 traffic for the harness's own test and device program: one
// message per call, every wait bounded. Not thread-affine; owns no state.
#pragma once

#include <optional>
#include <string>

namespace orlith_test {

enum class Traffic { kTcp, kUdp, kMulticast };

// Parses "tcp", "udp" or "mcast".
std::optional<Traffic> ParseTraffic(const std::string& word);

// Binds 0.0.0.0:port (listening for TCP; for multicast also joining `group`
// on interface `ifname`). Returns the descriptor or -1.
int OpenReceiver(Traffic kind, int port, const std::string& group, const std::string& ifname);

// Takes one message (for TCP: one connection, up to newline or EOF) within
// `timeout_ms`, closes `fd`, and sets `from` to the sender's address.
std::optional<std::string> ReceiveOne(Traffic kind, int fd, int timeout_ms, std::string* from);

// Sends `text` to ip:port (a group for multicast, routed by the routing table).
bool SendOne(Traffic kind, const std::string& ip, int port, const std::string& text);

}  // namespace orlith_test
