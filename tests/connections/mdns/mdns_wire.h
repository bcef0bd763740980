// A hand-written mDNS advertiser for discovery tests: builds response
// packets byte by byte (PTR, SRV, TXT and A records, goodbyes with TTL 0,
// odd addresses and ports, garbage) and multicasts them from a socket made
// inside one harness device, so nothing reaches the host's interfaces.
// Owned by one test; Send and the helpers may be called from any one thread
// at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orlith_test {

class Netns;

struct WireInstance {
  std::string name;           // instance label, e.g. "Alice"
  std::string type;           // "_zemtraorlith._tcp.local"
  std::string host;           // "adv.local"
  uint16_t port = 37484;      // host order
  std::vector<uint8_t> txt;   // TXT rdata as sent (length-prefixed entries)
  std::string address;        // dotted IPv4 of the host's A record; empty: none
};

// TXT rdata of "key=value" entries, in order.
std::vector<uint8_t> WireTxt(const std::vector<std::string>& entries);

class WireAdvertiser {
 public:
  // Makes the socket inside `device` (bound to port 5353 on its address, as
  // a responder sends from); ok() tells whether that worked.
  WireAdvertiser(Netns& net, int device);
  ~WireAdvertiser();
  WireAdvertiser(const WireAdvertiser&) = delete;
  WireAdvertiser& operator=(const WireAdvertiser&) = delete;
  bool ok() const { return fd_ >= 0; }

  // Announces (or with ttl 0 withdraws) the instances, a few per packet, one
  // packet every `gap_us` so the receiver's socket buffer keeps up.
  void Announce(const std::vector<WireInstance>& instances, uint32_t ttl, int gap_us = 500);
  // Withdraws the instances' PTR records only (the goodbye a browse sees).
  void Goodbye(const std::vector<WireInstance>& instances, int gap_us = 500);
  // Records as given, a few per packet.
  void SendRecords(const std::vector<std::vector<uint8_t>>& records, int gap_us = 500);
  // One datagram as given.
  bool Send(const std::vector<uint8_t>& packet);

 private:
  int fd_ = -1;
};

// The records of one instance: PTR, SRV, TXT and (with an address) A.
std::vector<std::vector<uint8_t>> WireRecords(const WireInstance& instance, uint32_t ttl,
                                              bool ptr_only);

}  // namespace orlith_test
