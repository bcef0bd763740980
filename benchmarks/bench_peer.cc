// The peer connection service between two network namespaces, side by side
// with raw sockets and ZeroMQ over the same link, in one run:
//   1. round trip of one reliable message request answered by the peer
//      (SendReliableMessageRequest to its response) against a raw TCP client
//      and server exchanging the same frame bytes, and ZeroMQ REQ/REP;
//   2. reliable messages per second one way (SendReliableMessage, each still
//      answered) against raw TCP writing one frame per write;
//   3. unreliable messages per second delivered, and loss, against raw UDP.
// Device 1 serves (the service, an echo server, a frame sink, a REP socket, a
// datagram sink); device 0 measures. Needs root for the namespaces.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "benchmarks/bench_support.h"
#include "connections/peer/local_connection_message_sender.h"
#include "connections/peer/message_service.h"
#include "connections/peer/request_message_handler.h"
#include "messaging/descriptor_listener.h"
#include "messaging/kel_message.h"
#include "messaging/posix_async_socket_tcp.h"
#include "runtime/simple_operation_queue.h"
#include "tests/harness/netns.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tovo::proto::ReliableMessageRequest;

constexpr int kEchoPort = 37485;
constexpr int kSinkPort = 37486;
constexpr int kZmqPort = 37487;
constexpr int kUdpSinkPort = 37488;
const std::string kMessage = "01234567890123456789";  // 20 bytes
constexpr int kWarmUp = 500;
constexpr int kRoundTrips = 20000;
constexpr int kOneWay = 200000;
constexpr int kDatagrams = 100000;
constexpr auto kStall = 60s;  // no single measurement may take longer

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// The steady clock is common to processes on one machine, so a send time taken by the measuring
// process can be subtracted from an arrival time taken by the serving one. Delivered depends on
// that.
int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::string FrameBytes(const vantor::CommandHeader& header, const std::string& payload) {
  vantor::BufferPtr frame = vantor::SerializeKelMessage(header, payload);
  // The copy holds the whole frame, 4-byte length prefix included, ready to be written to a raw
  // socket.
  return std::string(frame->begin(), frame->end());
}

std::string ReliablePayload(const std::string& text) {
  ReliableMessageRequest request;
  request.set_payload(text);
  std::string bytes;
  // The partial form serializes without checking that required fields are set.
  request.AppendPartialToString(&bytes);
  return bytes;
}

sockaddr_in Address(const std::string& ip, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  return address;
}

bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // Returns an error instead of raising SIGPIPE when the peer has gone. A short send is
    // continued from where it stopped.
    ssize_t c = send(fd, data, n, MSG_NOSIGNAL);
    if (c <= 0) return false;
    data += c;
    n -= static_cast<size_t>(c);
  }
  return true;
}

bool ReadAll(int fd, char* data, size_t n) {
  while (n > 0) {
    ssize_t c = read(fd, data, n);
    // End of stream counts as failure, so a caller gets all n bytes or false. EchoServer's loop
    // ends this way when its client closes.
    if (c <= 0) return false;
    data += c;
    n -= static_cast<size_t>(c);
  }
  return true;
}

void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

int Listen(int type, int port) {
  int fd = socket(AF_INET, type, 0);
  int one = 1;
  // Lets a new run bind the port while connections of an earlier one are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in any = Address("0.0.0.0", port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) return -1;
  // A datagram socket is ready once bound; only stream sockets need listen.
  if (type == SOCK_STREAM && listen(fd, 16) != 0) return -1;
  return fd;
}

int Dial(const std::string& ip, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = Address(ip, port);
  // Retries cover a server that is not accepting yet: 50 attempts 20 ms apart, about one second of
  // waiting, before -1 is returned.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
      NoDelay(fd);
      return fd;
    }
    std::this_thread::sleep_for(20ms);
  }
  close(fd);
  return -1;
}

// --- Serving device ---------------------------------------------------------

// Datagram counts with the times of the first and the last one.
struct Tally {
  std::mutex mutex;
  int64_t count = 0;
  int64_t first_ns = 0;
  int64_t last_ns = 0;
  void Add() {
    std::lock_guard<std::mutex> lock(mutex);
    int64_t now = SteadyNs();
    // The old count is tested, so only the first datagram after a reset sets first_ns, while
    // last_ns moves with each one.
    if (count++ == 0) first_ns = now;
    last_ns = now;
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    count = first_ns = last_ns = 0;
  }
  std::string Report() {
    std::lock_guard<std::mutex> lock(mutex);
    // Count, first and last time, separated by spaces. Tallies parses two of these reports from
    // one reply, so the order here and the indexes used there must change together.
    return std::to_string(count) + " " + std::to_string(first_ns) + " " + std::to_string(last_ns);
  }
};

// Filled by ServingListener's callback, while DatagramSink's thread fills the raw one. Each has
// its own mutex because the control messages read and reset them from another path.
Tally g_unreliable;
Tally g_raw_datagrams;

// Accepts every connection request and answers the measuring side's control
// messages over the reliable channel.
class ServingListener : public tovo::IMessageService::IMessageListener {
 public:
  ServingListener(std::shared_ptr<tovo::MessageService> service, std::shared_ptr<tovo::SimpleOperationQueue> worker)
      : service_(std::move(service)), worker_(std::move(worker)) {}

  void OnConnectionRequest(const tovo::proto::LocalConnectionRequest& request) override {
    std::string requester = request.requester_endpoint_id();
    std::string target = request.target_endpoint_id();
    // The ids are copied because the operation may run after the request has gone. It also
    // captures this, so the listener must outlive the queue's work; Serve ends through _exit and
    // does not unwind it.
    worker_->AddOperation([this, target, requester] { service_->AcceptConnection(target, requester, {}, this); });
  }
  void OnConnectionAccepted(const std::string&, const std::string&, const tovo::proto::AcceptConnectionRequest&) override {}
  void OnConnectionRejected(const std::string&, const std::string&) override {}
  void OnReliableMessage(const std::string& local, const std::string& remote,
                         const tovo::proto::ReliableMessageRequest& message) override {
    const std::string& text = message.payload();
    std::string reply;
    // Sent as the final message of ServiceOneWay, so the "done" reply stops that measurement's
    // clock.
    if (text == "last") {
      reply = "done";
    } else if (text == "ureset") {
      g_unreliable.Reset();
      g_raw_datagrams.Reset();
      reply = "reset";
    } else if (text == "ucount") {
      // Both tallies travel in one reply, the service's three numbers first and the raw three
      // after them.
      reply = "ucount " + g_unreliable.Report() + " " + g_raw_datagrams.Report();
    } else {
      // Ordinary measurement messages end here: no reply message is sent for them, only for the
      // three control words.
      return;
    }
    service_->SendReliableMessage(local, remote, Bytes(reply));
  }
  void OnUnreliableMessage(const std::string&, const std::string&, const tovo::proto::UnreliableMessageRequest&) override {
    g_unreliable.Add();
  }
  void OnDisconnect(const std::string& local, const std::string& remote) override {
    // Queued like the accept, with the ids copied, so Disconnect is not called from inside the
    // service's own callback.
    worker_->AddOperation([this, local, remote] { service_->Disconnect(local, remote, false); });
  }

 private:
  std::shared_ptr<tovo::MessageService> service_;
  std::shared_ptr<tovo::SimpleOperationQueue> worker_;
};

// Answers every frame with the service's response frame, byte for byte.
void EchoServer(int listen_fd) {
  // Built once, so the echo costs only reading and writing. RawTcpRoundTrips works out its
  // expected size from the same header values, and the two must stay equal.
  const std::string response = FrameBytes(vantor::MakeResponseHeader(vantor::MakeRequestHeader(4, 1)), "");
  for (;;) {
    int fd = accept(listen_fd, nullptr, nullptr);
    if (fd < 0) return;
    NoDelay(fd);
    // The thread is detached and owns fd, which it closes itself. The response is captured by
    // value because this function may return while connections are still served.
    std::thread([fd, response] {
      std::vector<char> body(4096);
      char length[4];
      while (ReadAll(fd, length, 4)) {
        uint32_t n = vantor::ReadFrameLength(reinterpret_cast<uint8_t*>(length));
        // The body is read only to clear the stream for the next length and is then overwritten. A
        // frame longer than the 4096-byte buffer ends the connection.
        if (n > body.size() || !ReadAll(fd, body.data(), n) || !WriteAll(fd, response.data(), response.size())) break;
      }
      close(fd);
    }).detach();
  }
}

// Reads a frame count, then that many frames, then answers one byte.
void FrameSink(int listen_fd) {
  for (;;) {
    int fd = accept(listen_fd, nullptr, nullptr);
    if (fd < 0) return;
    std::thread([fd] {
      uint32_t expected = 0;
      // The count arrives in the sender's native byte order, which fits because both ends are the
      // same program on one machine.
      if (ReadAll(fd, reinterpret_cast<char*>(&expected), 4)) {
        std::vector<char> buffer(1 << 16);
        size_t have = 0;
        uint32_t frames = 0;
        while (frames < expected) {
          // Reads append after the unfinished tail of the previous read, so one read can bring
          // many frames, or only part of one.
          ssize_t c = read(fd, buffer.data() + have, buffer.size() - have);
          if (c <= 0) break;
          have += static_cast<size_t>(c);
          size_t at = 0;
          while (have - at >= 4) {
            uint32_t n = vantor::ReadFrameLength(reinterpret_cast<uint8_t*>(buffer.data() + at));
            // Counts only complete frames. With 100 bytes held and frames of 4 + 30 bytes, two are
            // counted, at reaches 68, and the remaining 32 bytes are too few for a third, so they
            // wait for the next read.
            if (have - at < 4 + n) break;
            at += 4 + n;
            ++frames;
          }
          // The tail may overlap its destination at the front of the buffer, which memmove allows
          // and memcpy does not.
          std::memmove(buffer.data(), buffer.data() + at, have - at);
          have -= at;
        }
        // RawTcpOneWay waits for this byte before stopping its clock, so its time includes reading
        // the frames here, not just writing them there.
        WriteAll(fd, "D", 1);
      }
      close(fd);
    }).detach();
  }
}

void ZmqReplier(void* context) {
  void* socket = zmq_socket(context, ZMQ_REP);
  zmq_bind(socket, ("tcp://*:" + std::to_string(kZmqPort)).c_str());
  char buffer[256];
  for (;;) {
    // A REP socket must alternate strictly between receiving and sending, so each pass handles one
    // request and its reply.
    int n = zmq_recv(socket, buffer, sizeof(buffer), 0);
    if (n < 0) break;
    // zmq_recv returns the full message size even when it cut the message to fit, so the length is
    // capped at the buffer's 256 bytes.
    zmq_send(socket, buffer, static_cast<size_t>(std::min<int>(n, sizeof(buffer))), 0);
  }
  zmq_close(socket);
}

void DatagramSink(int fd) {
  // Zero from recv is an empty datagram, not end of stream, so it counts as well; only an error
  // ends the loop.
  char buffer[2048];
  while (recv(fd, buffer, sizeof(buffer), 0) >= 0) g_raw_datagrams.Add();
}

int Serve() {
  auto worker = std::make_shared<tovo::SimpleOperationQueue>("Bench");
  worker->Start();
  auto service = std::make_shared<tovo::MessageService>("serve");
  ServingListener listener(service, worker);
  int echo = Listen(SOCK_STREAM, kEchoPort);
  int sink = Listen(SOCK_STREAM, kSinkPort);
  int datagrams = Listen(SOCK_DGRAM, kUdpSinkPort);
  void* zmq = zmq_ctx_new();
  // Checked before any server thread starts. The parent waits for "ready", so "failed" makes it
  // give up on the run.
  if (!service->AddServerListener("B:1", &listener) || echo < 0 || sink < 0 || datagrams < 0) {
    orlith_test::EmitLine("failed");
    return 1;
  }
  std::thread(EchoServer, echo).detach();
  std::thread(FrameSink, sink).detach();
  std::thread(DatagramSink, datagrams).detach();
  std::thread(ZmqReplier, zmq).detach();
  // The service listener and the echo, sink and datagram sockets are already set up at this point,
  // so the measuring side can be started as soon as the parent sees this line.
  orlith_test::EmitLine("ready");
  std::string line;
  // The lines themselves are ignored. The loop holds the process open until the parent closes its
  // stdin.
  while (std::getline(std::cin, line)) {
  }
  service->Stop();
  _exit(0);  // the raw servers' threads block in accept and recv
}

// --- Measuring device -------------------------------------------------------

void Report(const std::string& line) { orlith_test::EmitLine("| " + line); }

// Collects what the serving side sends back over the service.
class MeasuringListener : public tovo::IMessageService::IMessageListener {
 public:
  void OnConnectionRequest(const tovo::proto::LocalConnectionRequest&) override {}
  void OnConnectionAccepted(const std::string&, const std::string&, const tovo::proto::AcceptConnectionRequest&) override {
    // Callbacks only queue a text event, and the measuring thread collects it through Next.
    // Connection events and reply payloads share one queue and are told apart by prefix.
    Push("accepted");
  }
  void OnConnectionRejected(const std::string&, const std::string&) override { Push("rejected"); }
  void OnReliableMessage(const std::string&, const std::string&,
                         const tovo::proto::ReliableMessageRequest& message) override {
    Push(message.payload());
  }
  void OnUnreliableMessage(const std::string&, const std::string&, const tovo::proto::UnreliableMessageRequest&) override {}
  void OnDisconnect(const std::string&, const std::string&) override { Push("disconnected"); }

  // The next event that starts with `prefix`, within the stall bound.
  std::optional<std::string> Next(const std::string& prefix) { return events_.Next(prefix, kStall); }

 private:
  void Push(std::string event) { events_.Push(std::move(event)); }
  bench::EventQueue events_;
};

struct Latency {
  double median_us = 0;
  double p99_us = 0;
};

// Times `round_trip` kRoundTrips times after a warm-up; empty if one fails.
std::optional<Latency> MeasureRoundTrips(const std::function<bool()>& round_trip) {
  // Untimed exchanges first, so connection setup and cold caches do not reach the samples.
  // ZmqRoundTrips relies on this too, since its connect finishes in the background.
  for (int i = 0; i < kWarmUp; ++i) {
    if (!round_trip()) return std::nullopt;
  }
  std::vector<double> us;
  us.reserve(kRoundTrips);
  const auto give_up = Clock::now() + kStall;
  // Once the time bound passes, the loop stops early and the percentiles come from the samples
  // taken so far. The first pass runs before the bound, so the vector is not empty when it is
  // indexed below.
  for (int i = 0; i < kRoundTrips && Clock::now() < give_up; ++i) {
    auto start = Clock::now();
    if (!round_trip()) return std::nullopt;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  // With all 20000 samples sorted, the median is at index 10000 and p99 at index 19800.
  return Latency{us[us.size() / 2], us[us.size() * 99 / 100]};
}

using bench::Fixed;

std::string LatencyLine(const std::string& what, const std::optional<Latency>& latency) {
  if (!latency) return what + "failed";
  return what + "median " + Fixed(latency->median_us) + " us, p99 " + Fixed(latency->p99_us) + " us";
}

// A LocalConnectionMessageSender of its own, connected and accepted, so the
// round trip is timed on the request's future.
std::optional<Latency> ServiceRoundTrips(const std::string& ip, MeasuringListener* listener) {
  auto descriptors = std::make_shared<vantor::DescriptorListener>();
  if (!descriptors->Start()) return std::nullopt;
  sockaddr_in address = Address(ip, tovo::message_service_port);
  auto peer = std::make_shared<sockaddr>();
  // sockaddr and sockaddr_in have the same size on Linux, so the IPv4 address fits the generic
  // object that Connect takes.
  std::memcpy(peer.get(), &address, sizeof(address));
  std::unique_ptr<vantor::PosixAsyncSocketTcp> stream = vantor::PosixAsyncSocketTcp::Connect(peer, descriptors);
  if (!stream) return std::nullopt;
  auto handler = std::make_shared<tovo::RequestMessageHandler>(listener, "A:rtt", "B:1");
  auto sender = std::make_shared<tovo::LocalConnectionMessageSender>(
      std::move(stream), "measure", handler, std::make_shared<tovo::SimpleOperationQueue>("MessageService"));
  // Handler and sender refer to each other: the sender is built with the handler, so the handler
  // can only be given its sender afterwards. This comes before the first request, so the link is
  // complete when answers arrive.
  handler->SetSender(sender);
  tovo::proto::LocalConnectionRequest hello;
  hello.set_requester_endpoint_id("A:rtt");
  hello.set_target_endpoint_id("B:1");
  sender->SendLocalConnectionRequest(hello);
  std::optional<Latency> result;
  // Timing starts only after the serving side has accepted. Without an acceptance the result stays
  // empty, and the shutdown below still runs.
  if (listener->Next("accepted")) {
    ReliableMessageRequest request;
    request.set_payload(kMessage);
    // A null response means the request failed, which ends the measurement with no result.
    result = MeasureRoundTrips([&] { return sender->SendReliableMessageRequest(request).Get() != nullptr; });
  }
  sender->StopPings();
  sender->Stop();
  // Stopped last, because the sender's stream was connected through this listener.
  descriptors->Stop();
  return result;
}

std::optional<Latency> RawTcpRoundTrips(const std::string& ip) {
  int fd = Dial(ip, kEchoPort);
  if (fd < 0) return std::nullopt;
  const std::string frame = FrameBytes(vantor::MakeRequestHeader(4, 1), ReliablePayload(kMessage));
  // Reading exactly one response per request needs its size in advance, so the same frame the echo
  // server sends is built here just to be measured.
  const size_t response_size =
      FrameBytes(vantor::MakeResponseHeader(vantor::MakeRequestHeader(4, 1)), "").size();
  std::vector<char> response(response_size);
  auto result = MeasureRoundTrips([&] {
    return WriteAll(fd, frame.data(), frame.size()) && ReadAll(fd, response.data(), response.size());
  });
  close(fd);
  return result;
}

std::optional<Latency> ZmqRoundTrips(const std::string& ip) {
  void* context = zmq_ctx_new();
  void* socket = zmq_socket(context, ZMQ_REQ);
  int timeout_ms = 5000;
  // Without a receive timeout, a lost reply would block this thread for good. After 5 seconds
  // zmq_recv returns -1, the size comparison fails and the measurement ends empty.
  zmq_setsockopt(socket, ZMQ_RCVTIMEO, &timeout_ms, sizeof(timeout_ms));
  zmq_connect(socket, ("tcp://" + ip + ":" + std::to_string(kZmqPort)).c_str());
  char buffer[64];
  auto result = MeasureRoundTrips([&] {
    // Both calls return the byte count, and the replier echoes the message, so each must match the
    // 20 bytes sent.
    return zmq_send(socket, kMessage.data(), kMessage.size(), 0) == static_cast<int>(kMessage.size()) &&
           zmq_recv(socket, buffer, sizeof(buffer), 0) == static_cast<int>(kMessage.size());
  });
  int linger = 0;
  // Pending messages are dropped on close; otherwise zmq_ctx_term could wait indefinitely for an
  // unreachable peer.
  zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof(linger));
  zmq_close(socket);
  zmq_ctx_term(context);
  return result;
}

// Seconds from the first SendReliableMessage to the answer of the last.
std::optional<double> ServiceOneWay(tovo::MessageService& service, MeasuringListener* listener) {
  const std::vector<uint8_t> payload = Bytes(kMessage);
  auto start = Clock::now();
  // One message fewer than kOneWay, because "last" below is the final one: 199999 plus 1 makes the
  // 200000 the rate is computed from.
  for (int i = 0; i < kOneWay - 1; ++i) {
    if (!service.SendReliableMessage("A:1", "B:1", payload)) return std::nullopt;
  }
  service.SendReliableMessage("A:1", "B:1", Bytes("last"));
  // Sending may return before delivery, so the clock runs until the serving side has answered the
  // final message.
  if (!listener->Next("done")) return std::nullopt;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::optional<double> RawTcpOneWay(const std::string& ip) {
  int fd = Dial(ip, kSinkPort);
  if (fd < 0) return std::nullopt;
  const std::string frame = FrameBytes(vantor::MakeRequestHeader(4, 1), ReliablePayload(kMessage));
  uint32_t count = kOneWay;
  auto start = Clock::now();
  // FrameSink reads this count first to know when to answer, so it has to match the number of
  // frames written below.
  bool ok = WriteAll(fd, reinterpret_cast<char*>(&count), 4);
  for (int i = 0; ok && i < kOneWay; ++i) ok = WriteAll(fd, frame.data(), frame.size());
  char done = 0;
  // Waits for the sink's single byte; otherwise the time would end with data still in socket
  // buffers.
  ok = ok && ReadAll(fd, &done, 1);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  return ok ? std::optional<double>(seconds) : std::nullopt;
}

// The same frames, each answered by the echo server as the service answers
// them; a second thread reads the answers. Shows what the answers cost.
std::optional<double> RawTcpAnsweredOneWay(const std::string& ip) {
  int fd = Dial(ip, kEchoPort);
  if (fd < 0) return std::nullopt;
  const std::string frame = FrameBytes(vantor::MakeRequestHeader(4, 1), ReliablePayload(kMessage));
  const size_t answer = FrameBytes(vantor::MakeResponseHeader(vantor::MakeRequestHeader(4, 1)), "").size();
  auto start = Clock::now();
  // Answers must be drained while frames are still being written. Otherwise they would fill the
  // socket buffers, the echo server would block in its write and stop reading, and this side's
  // writes would stall as well.
  std::thread reader([&] {
    std::vector<char> buffer(1 << 16);
    size_t total = 0;
    // The number of answers is known from the byte total alone, because every answer has the same
    // size.
    while (total < answer * kOneWay) {
      ssize_t c = read(fd, buffer.data(), buffer.size());
      if (c <= 0) break;
      total += static_cast<size_t>(c);
    }
  });
  bool ok = true;
  for (int i = 0; ok && i < kOneWay; ++i) ok = WriteAll(fd, frame.data(), frame.size());
  // After a failed write the expected total may not arrive, so shutdown wakes the reader from its
  // blocking read and lets the join return.
  if (!ok) shutdown(fd, SHUT_RDWR);
  // The clock stops after the join, so the time includes receiving the answers. The reader uses
  // fd, so closing it has to wait as well.
  reader.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  return ok ? std::optional<double>(seconds) : std::nullopt;
}

struct Delivery {
  double rate = 0;  // delivered per second, first send to last arrival
  double loss = 0;  // share not delivered
};

// Asks the serving side for its datagram tallies: the service's, then the raw ones.
std::optional<std::vector<int64_t>> Tallies(tovo::MessageService& service, MeasuringListener* listener) {
  std::this_thread::sleep_for(300ms);  // let the last datagrams land
  service.SendReliableMessage("A:1", "B:1", Bytes("ucount"));
  // The trailing space in the prefix matches the reply format, and other queued events do not
  // start with it.
  std::optional<std::string> reply = listener->Next("ucount ");
  if (!reply) return std::nullopt;
  std::vector<int64_t> values(6);
  // Positions 0 to 2 hold the service's count, first and last arrival; 3 to 5 hold the same for
  // raw datagrams. Anything but six numbers counts as no answer.
  if (std::sscanf(reply->c_str(), "ucount %ld %ld %ld %ld %ld %ld", &values[0], &values[1], &values[2], &values[3],
                  &values[4], &values[5]) != 6) {
    return std::nullopt;
  }
  return values;
}

bool ResetTallies(tovo::MessageService& service, MeasuringListener* listener) {
  service.SendReliableMessage("A:1", "B:1", Bytes("ureset"));
  // Waiting for the confirmation matters because datagrams do not travel in order with the
  // reliable channel: a reset still under way could wipe out arrivals of the new run.
  return listener->Next("reset").has_value();
}

Delivery Delivered(int64_t count, int64_t first_send_ns, int64_t last_ns) {
  Delivery d;
  // Without arrivals the rate stays 0 and the loss is 1. As an example, 90000 arrivals with the
  // last one 0.5 s after the first send give 180000 per second and a loss of 0.10.
  if (count > 0 && last_ns > first_send_ns) d.rate = count / ((last_ns - first_send_ns) / 1e9);
  d.loss = 1.0 - static_cast<double>(count) / kDatagrams;
  return d;
}

std::optional<Delivery> ServiceDatagrams(tovo::MessageService& service, MeasuringListener* listener) {
  if (!ResetTallies(service, listener)) return std::nullopt;
  const std::vector<uint8_t> payload = Bytes(kMessage);
  const std::vector<std::string> to = {"B:1"};
  const int64_t start = SteadyNs();
  // Sends as fast as the calls return and ignores their results; whatever does not arrive shows up
  // as loss in the serving side's tally.
  for (int i = 0; i < kDatagrams; ++i) service.SendUnreliableMessage("A:1", to, payload);
  auto tallies = Tallies(service, listener);
  if (!tallies) return std::nullopt;
  // The start is this side's first send, not the first arrival at index 1, so the transit of the
  // first datagram is included.
  return Delivered((*tallies)[0], start, (*tallies)[2]);
}

std::optional<Delivery> RawDatagrams(const std::string& ip, tovo::MessageService& service,
                                     MeasuringListener* listener) {
  if (!ResetTallies(service, listener)) return std::nullopt;
  tovo::proto::UnreliableMessageRequest message;
  message.set_payload(kMessage);
  std::string bytes;
  message.AppendPartialToString(&bytes);
  // Serialized once before the clock starts, so the loop below measures only sendto.
  const std::string frame = FrameBytes(vantor::MakeAutoHeader(8194, 0), bytes);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = Address(ip, kUdpSinkPort);
  const int64_t start = SteadyNs();
  for (int i = 0; i < kDatagrams; ++i) {
    sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  close(fd);
  auto tallies = Tallies(service, listener);
  if (!tallies) return std::nullopt;
  // The raw tally occupies the second half of the reply, hence 3 for the count and 5 for the last
  // arrival.
  return Delivered((*tallies)[3], start, (*tallies)[5]);
}

// A failed baseline is passed in as rate 0, which prints as "n/a" instead of dividing by zero.
std::string Ratio(double ours, double theirs) { return theirs > 0 ? Fixed(ours / theirs, 2) : "n/a"; }

// Only the two round trips, as "result" lines for bench_bridge's table.
int MeasureOnlyRoundTrips(const std::string& ip) {
  MeasuringListener rtt_listener;
  std::optional<Latency> ours = ServiceRoundTrips(ip, &rtt_listener);
  std::optional<Latency> raw = RawTcpRoundTrips(ip);
  for (const auto& [name, latency] : {std::pair{"peer_rtt", ours}, std::pair{"tcp_rtt", raw}}) {
    // Each line carries the name, then median and p99 in microseconds. A failed measurement prints
    // no line, so a reader has to allow for a missing name.
    if (latency) Report(std::string("result ") + name + " " + Fixed(latency->median_us) + " " + Fixed(latency->p99_us));
  }
  orlith_test::EmitLine("done");
  return ours && raw ? 0 : 1;
}

int Measure(const std::string& ip) {
  MeasuringListener listener;
  auto service = std::make_shared<tovo::MessageService>("measure");
  sockaddr_in address = Address(ip, tovo::message_service_port);
  // Associates the endpoint id with the serving device's address before the connection request,
  // which names its target only by that id.
  service->AddInstanceAddress("B:1", reinterpret_cast<sockaddr*>(&address));
  // Every service measurement below uses this one accepted connection, so without it none of them
  // is started.
  if (!service->SendConnectionRequest("A:1", "bench", "B:1", {}, &listener) || !listener.Next("accepted")) {
    Report("could not connect to the serving device");
    orlith_test::EmitLine("done");
    return 1;
  }

  // The datagrams go first: the round trips open a second connection from
  // this device, and the serving side's UDP socket tells connections between
  // the same two devices apart by address only (the later one takes the reads).
  std::optional<Delivery> ours_d = ServiceDatagrams(*service, &listener);
  // Uses the service connection too, but only to reset and fetch the tallies; the datagrams go
  // straight to the sink's port.
  std::optional<Delivery> raw_d = RawDatagrams(ip, *service, &listener);
  std::optional<double> ours_s = ServiceOneWay(*service, &listener);
  std::optional<double> raw_s = RawTcpOneWay(ip);
  std::optional<double> answered_s = RawTcpAnsweredOneWay(ip);
  // The second connection gets a listener of its own, so its "accepted" and other events do not
  // mix with those queued for the first.
  MeasuringListener rtt_listener;
  std::optional<Latency> ours = ServiceRoundTrips(ip, &rtt_listener);
  std::optional<Latency> raw = RawTcpRoundTrips(ip);
  std::optional<Latency> zmq = ZmqRoundTrips(ip);

  Report("1. round trip of one 20-byte reliable message, " + std::to_string(kRoundTrips) + " times");
  Report(LatencyLine("   MessageService request/response  ", ours));
  Report(LatencyLine("   raw TCP, same frame bytes        ", raw));
  Report(LatencyLine("   ZeroMQ REQ/REP                   ", zmq));
  if (ours && raw && zmq) {
    Report("   median ratio to raw TCP " + Ratio(ours->median_us, raw->median_us) + " (goal <= 2.00), to ZeroMQ " +
           Ratio(ours->median_us, zmq->median_us) + " (goal < 1.00)");
  }

  Report("2. reliable messages one way, " + std::to_string(kOneWay) + " of them");
  // Converts seconds to messages per second: 200000 messages in 0.4 s are 500000. A failed run
  // becomes 0, while the optional still decides whether the row says "failed".
  const double ours_rate = ours_s ? kOneWay / *ours_s : 0;
  const double raw_rate = raw_s ? kOneWay / *raw_s : 0;
  const double answered_rate = answered_s ? kOneWay / *answered_s : 0;
  auto rate = [](const std::optional<double>& s, double r) { return s ? Fixed(r / 1000) + " thousand/s" : "failed"; };
  Report("   SendReliableMessage (answered)    " + rate(ours_s, ours_rate));
  Report("   raw TCP, one frame per write      " + rate(raw_s, raw_rate));
  Report("   raw TCP, each frame answered      " + rate(answered_s, answered_rate));
  Report("   ratio " + Ratio(ours_rate, raw_rate) + " (goal >= 0.75); to the answered raw exchange " +
         Ratio(ours_rate, answered_rate));

  Report("3. unreliable messages, " + std::to_string(kDatagrams) + " datagrams");
  // Loss is held as a share and printed as a percentage, so 0.0125 appears as 1.25%.
  auto line = [](const std::optional<Delivery>& d) {
    return d ? Fixed(d->rate / 1000) + " thousand/s delivered, loss " + Fixed(d->loss * 100, 2) + "%" : "failed";
  };
  Report("   SendUnreliableMessage             " + line(ours_d));
  Report("   raw UDP sendto                    " + line(raw_d));
  if (ours_d && raw_d) Report("   ratio " + Ratio(ours_d->rate, raw_d->rate) + " (goal >= 0.75, no loss)");

  service->Stop();
  orlith_test::EmitLine("done");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // One binary plays all the roles: without a role argument it is the parent, which starts itself
  // again as server and measurer inside the two namespaces. These branches come first so a child
  // does not set up namespaces of its own.
  if (argc > 1 && std::string(argv[1]) == "--serve") return Serve();
  if (argc > 2 && std::string(argv[1]) == "--measure") return Measure(argv[2]);
  if (argc > 2 && std::string(argv[1]) == "--measure-round-trips") return MeasureOnlyRoundTrips(argv[2]);
  // --round-trips: only the service's and raw TCP's round trips, as "result" lines.
  const bool round_trips_only = argc > 1 && std::string(argv[1]) == "--round-trips";

  // Missing namespace support ends the run with status 0, so it counts as skipped, not failed.
  if (!bench::NamespacesAvailable("bench_peer")) return 0;
  bench::SendLibraryLogToFile();
  orlith_test::Netns net(2);
  if (!net.ok()) {
    std::printf("bench_peer: %s\n", net.error().c_str());
    return 1;
  }
  const std::string self = bench::SelfPath();
  auto server = net.Start(1, {self, "--serve"});
  // The measurer is started only after "ready", so it does not race the server's setup.
  if (!server || !server->Expect("ready", 20s)) {
    std::puts("bench_peer: the serving device did not start");
    return 1;
  }
  auto measurer = net.Start(0, {self, round_trips_only ? "--measure-round-trips" : "--measure", net.Address(1)});
  if (!measurer) return 1;
  if (!round_trips_only) std::puts("Peer connection service between two network namespaces (one veth link):");
  std::optional<std::string> line;
  // The empty prefix accepts whatever line comes next. Measure reports only after its measurements
  // are over, so a long silence is normal and the wait per line is 5 times 60 s, or 300 s.
  while ((line = measurer->Expect("", 5 * kStall)) && *line != "done") {
    if (line->rfind("| ", 0) == 0) std::puts(line->c_str() + 2);
    // Stdout is buffered in blocks when it is a pipe; flushing passes each line on as it comes.
    std::fflush(stdout);
  }
  // End of input ends the loop in Serve, which then stops the service and exits.
  server->CloseStdin();
  server->Wait(10s);
  // The line still holds "done" if the measurer finished; it is empty if the wait ended without
  // another line, and that gives status 1.
  return line ? 0 : 1;
}
