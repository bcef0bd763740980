/*
 * Carries single text messages over IPv4 TCP, UDP or multicast. OpenReceiver hands out a bound
 * descriptor; ReceiveOne waits on it, takes one message and closes it, so a descriptor serves one
 * ReceiveOne call. SendOne is the other end and opens and closes a socket of its own. Over TCP a
 * message ends at the newline that SendOne adds and ReceiveOne strips; otherwise one datagram is
 * one message.
 */
#include "tests/harness/test_sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace orlith_test {
namespace {

constexpr int kConnectTimeoutMs = 5000;

bool ToAddress(const std::string& ip, int port, sockaddr_in* addr) {
  *addr = sockaddr_in{};
  addr->sin_family = AF_INET;
  addr->sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, ip.c_str(), &addr->sin_addr) == 1;
}

// Also true on hang-up or socket error, which poll reports unasked; the read that follows tells
// them apart.
bool WaitReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

int SocketType(Traffic kind) { return kind == Traffic::kTcp ? SOCK_STREAM : SOCK_DGRAM; }

}  // namespace

std::optional<Traffic> ParseTraffic(const std::string& word) {
  if (word == "tcp") return Traffic::kTcp;
  if (word == "udp") return Traffic::kUdp;
  if (word == "mcast") return Traffic::kMulticast;
  return std::nullopt;
}

int OpenReceiver(Traffic kind, int port, const std::string& group, const std::string& ifname) {
  int fd = socket(AF_INET, SocketType(kind) | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  // Lets a TCP port be bound again while connections of an earlier receiver linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr;
  ToAddress("0.0.0.0", port, &addr);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  if (ok && kind == Traffic::kTcp) ok = listen(fd, 4) == 0;
  if (ok && kind == Traffic::kMulticast) {
    ip_mreqn req{};
    ok = inet_pton(AF_INET, group.c_str(), &req.imr_multiaddr) == 1;
    req.imr_ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
    // if_nametoindex gives 0 for an unknown link, and the kernel would take index 0 as leave to
    // pick an interface itself, so 0 is refused.
    ok = ok && req.imr_ifindex > 0 &&
         setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof(req)) == 0;
  }
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

std::optional<std::string> ReceiveOne(Traffic kind, int fd, int timeout_ms, std::string* from) {
  std::optional<std::string> result;
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  char buf[1024];
  if (kind == Traffic::kTcp) {
    int conn = WaitReadable(fd, timeout_ms)
                   ? accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC)
                   : -1;
    if (conn >= 0) {
      std::string text;
      // TCP may deliver the line in pieces, so reading goes on until a newline, EOF, an error,
      // timeout_ms without data, or 1024 bytes.
      while (text.find('\n') == std::string::npos && text.size() < sizeof(buf) &&
             WaitReadable(conn, timeout_ms)) {
        ssize_t n = recv(conn, buf, sizeof(buf), 0);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
      }
      close(conn);
      result = text.substr(0, text.find('\n'));
    }
  } else if (WaitReadable(fd, timeout_ms)) {
    ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&peer), &len);
    // An empty datagram has n == 0 and yields an empty string, not nullopt.
    if (n >= 0) result = std::string(buf, static_cast<size_t>(n));
  }
  close(fd);
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof(ip));
  if (from) *from = ip;
  return result;
}

bool SendOne(Traffic kind, const std::string& ip, int port, const std::string& text) {
  sockaddr_in addr;
  if (!ToAddress(ip, port, &addr)) return false;
  int fd = socket(AF_INET, SocketType(kind) | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok;
  if (kind == Traffic::kTcp) {
    // Makes connect return at once with EINPROGRESS, so that poll can cap the wait at
    // kConnectTimeoutMs.
    fcntl(fd, F_SETFL, O_NONBLOCK);
    int r = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t elen = sizeof(err);
    // A refused connection also ends the poll, so SO_ERROR decides whether it succeeded.
    ok = (r == 0 || (errno == EINPROGRESS && poll(&p, 1, kConnectTimeoutMs) > 0 &&
                     getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0));
    std::string line = text + "\n";
    // Without MSG_NOSIGNAL, a peer that has already closed could end this process by SIGPIPE.
    ok = ok && send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  } else {
    ok = sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) ==
         static_cast<ssize_t>(text.size());
  }
  close(fd);
  return ok;
}

}  // namespace orlith_test
