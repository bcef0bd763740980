/*
 * Encodes service instances as mDNS resource records and multicasts them from a socket opened
 * inside a test device. WireRecords turns an instance into separate, self-contained records;
 * Announce and Goodbye gather these into one list for SendRecords. That splits the list by size,
 * has Packet add the DNS header, and passes each datagram to Send. The socket is opened once in
 * the constructor and closed in the destructor.
 */
#include "tests/connections/mdns/mdns_wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/harness/netns.h"

namespace orlith_test {
namespace {

constexpr uint16_t kTypeA = 1, kTypePtr = 12, kTypeTxt = 16, kTypeSrv = 33;
// In mDNS the top bit of the class tells receivers to replace what they have cached under that
// name and type. PTR records go out without it, because many instances share one service type
// name.
constexpr uint16_t kClassIn = 1, kCacheFlush = 0x8000;
// Counts the DNS header and records. With 28 bytes of IPv4 and UDP headers a full packet is 1428
// bytes, below the usual 1500-byte MTU.
constexpr size_t kPacketBudget = 1400;  // one Ethernet frame

// Network byte order, high byte first: port 37484 (0x926C) goes out as 0x92, 0x6C.
void Put16(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}

void Put32(std::vector<uint8_t>* out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}

// Dotted name as uncompressed labels; the first label of an instance name
// may hold dots and spaces, so it is passed on its own.
void PutName(std::vector<uint8_t>* out, const std::string& first, const std::string& rest) {
  if (!first.empty()) {
    out->push_back(static_cast<uint8_t>(first.size()));
    out->insert(out->end(), first.begin(), first.end());
  }
  size_t start = 0;
  while (start < rest.size()) {
    size_t dot = rest.find('.', start);
    if (dot == std::string::npos) dot = rest.size();
    // Skips the empty labels that leading, doubled or trailing dots would give; a zero length byte
    // would end the name early. "adv.local" becomes 3 "adv" 5 "local" 0.
    if (dot > start) {
      out->push_back(static_cast<uint8_t>(dot - start));
      out->insert(out->end(), rest.begin() + start, rest.begin() + dot);
    }
    start = dot + 1;
  }
  out->push_back(0);
}

// Names are written in full, without pointers to other offsets, so a finished record can be placed
// anywhere in any packet.
std::vector<uint8_t> Record(const std::string& first, const std::string& rest, uint16_t type,
                            uint16_t klass, uint32_t ttl, const std::vector<uint8_t>& rdata) {
  std::vector<uint8_t> out;
  PutName(&out, first, rest);
  Put16(&out, type);
  Put16(&out, klass);
  Put32(&out, ttl);
  Put16(&out, static_cast<uint16_t>(rdata.size()));
  out.insert(out.end(), rdata.begin(), rdata.end());
  return out;
}

// Takes the half-open range [begin, end) of records. All of them are counted as answers; the
// question, authority and additional counts stay 0.
std::vector<uint8_t> Packet(const std::vector<std::vector<uint8_t>>& records, size_t begin,
                            size_t end) {
  std::vector<uint8_t> out;
  Put16(&out, 0);       // id
  Put16(&out, 0x8400);  // response, authoritative
  Put16(&out, 0);
  Put16(&out, static_cast<uint16_t>(end - begin));
  Put16(&out, 0);
  Put16(&out, 0);
  for (size_t i = begin; i < end; ++i) out.insert(out.end(), records[i].begin(), records[i].end());
  return out;
}

}  // namespace

std::vector<uint8_t> WireTxt(const std::vector<std::string>& entries) {
  std::vector<uint8_t> out;
  for (const std::string& e : entries) {
    out.push_back(static_cast<uint8_t>(e.size()));
    out.insert(out.end(), e.begin(), e.end());
  }
  // TXT rdata must hold at least one string, so an empty list becomes a single zero-length one.
  if (out.empty()) out.push_back(0);
  return out;
}

std::vector<std::vector<uint8_t>> WireRecords(const WireInstance& in, uint32_t ttl,
                                              bool ptr_only) {
  std::vector<std::vector<uint8_t>> records;
  std::vector<uint8_t> target;
  PutName(&target, in.name, in.type);
  records.push_back(Record("", in.type, kTypePtr, kClassIn, ttl, target));
  if (ptr_only) return records;
  std::vector<uint8_t> srv;
  // Priority and weight, both 0, come before the port in SRV rdata.
  Put16(&srv, 0);
  Put16(&srv, 0);
  Put16(&srv, in.port);
  PutName(&srv, "", in.host);
  records.push_back(Record(in.name, in.type, kTypeSrv, kClassIn | kCacheFlush, ttl, srv));
  records.push_back(Record(in.name, in.type, kTypeTxt, kClassIn | kCacheFlush, ttl, in.txt));
  if (!in.address.empty()) {
    in_addr a{};
    inet_pton(AF_INET, in.address.c_str(), &a);
    // inet_pton leaves the address in network order, so its four bytes are copied as they lie in
    // memory.
    const auto* b = reinterpret_cast<const uint8_t*>(&a.s_addr);
    records.push_back(Record("", in.host, kTypeA, kClassIn | kCacheFlush, ttl,
                             std::vector<uint8_t>(b, b + 4)));
  }
  return records;
}

// A socket stays in the network namespace it was created in, so only this setup has to run inside
// the device; Send can be called from outside it.
WireAdvertiser::WireAdvertiser(Netns& net, int device) {
  const std::string address = net.Address(device);
  net.RunIn(device, [&] {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(5353);
    inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    in_addr ifaddr = local.sin_addr;
    // mDNS calls for an IP TTL of 255 on its packets. With loop at 0, the sending namespace gets
    // no copies of its own multicasts.
    unsigned char ttl = 255, loop = 0;
    int sndbuf = 1 << 20;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof(ifaddr)) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0) {
      close(fd);
      return;
    }
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
    // Set only after the bind and the multicast options have succeeded. On the earlier returns fd_
    // stays -1, so ok() is false and the destructor closes nothing.
    fd_ = fd;
  });
}

WireAdvertiser::~WireAdvertiser() {
  if (fd_ >= 0) close(fd_);
}

// True means that the whole datagram was handed to the socket, not that anyone received it.
bool WireAdvertiser::Send(const std::vector<uint8_t>& packet) {
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(5353);
  inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
  return sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&group),
                sizeof(group)) == static_cast<ssize_t>(packet.size());
}

void WireAdvertiser::SendRecords(const std::vector<std::vector<uint8_t>>& records, int gap_us) {
  size_t begin = 0, bytes = 12;
  // Runs one step past the last record so that the final packet is flushed by the same branch.
  // Records of 700, 600 and 200 bytes count up to 712, then 1312; the third would make 1512, so
  // the first two go out and it starts the next packet at 212.
  for (size_t i = 0; i <= records.size(); ++i) {
    // The i > begin test lets a record larger than the budget go out alone; without it, an empty
    // packet range would be closed first.
    if (i == records.size() || (i > begin && bytes + records[i].size() > kPacketBudget)) {
      if (i > begin) {
        Send(Packet(records, begin, i));
        std::this_thread::sleep_for(std::chrono::microseconds(gap_us));
      }
      begin = i;
      bytes = 12;
    }
    if (i < records.size()) bytes += records[i].size();
  }
}

void WireAdvertiser::Announce(const std::vector<WireInstance>& instances, uint32_t ttl,
                              int gap_us) {
  std::vector<std::vector<uint8_t>> records;
  for (const WireInstance& in : instances) {
    // Records are flattened in order, so one instance's records may end up in two packets.
    auto r = WireRecords(in, ttl, false);
    records.insert(records.end(), r.begin(), r.end());
  }
  SendRecords(records, gap_us);
}

void WireAdvertiser::Goodbye(const std::vector<WireInstance>& instances, int gap_us) {
  std::vector<std::vector<uint8_t>> records;
  for (const WireInstance& in : instances) {
    // TTL 0 on the PTR alone withdraws the instance from browsing; its SRV, TXT and A records are
    // not withdrawn.
    auto r = WireRecords(in, 0, true);
    records.insert(records.end(), r.begin(), r.end());
  }
  SendRecords(records, gap_us);
}

}  // namespace orlith_test
