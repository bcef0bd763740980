// Frame rates through MessageSender against raw blocking descriptors moving
// the same frame bytes, plus the cost of framing and parsing one envelope.
// The summary at the end prints each sender rate as a share of its baseline.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "benchmarks/bench_support.h"
#include "messaging/message_sender.h"
#include "tests/messaging/channel_pairs.h"

namespace vantor {
namespace {

using Clock = std::chrono::steady_clock;

// Both the sender benchmarks and the raw ones put these ids into their headers, so the two sides
// move frames built alike.
constexpr unsigned kRequestId = 4;
constexpr unsigned kAutoId = 8193;
constexpr int kBatch = 1000;  // one-way frames per timed iteration
constexpr int kWriteWindow = 64;  // one-way frames sent before waiting for a write
const std::string kPayload(32, 'p');  // a short reliable message
constexpr std::chrono::seconds kStall(30);

// Frames per second of the last (reported) run of each benchmark.
std::map<std::string, double>& Rates() {
  // Built on first use and shared by every RateMeter and by main's summary. A later run under the
  // same name overwrites the earlier figure.
  static std::map<std::string, double> rates;
  return rates;
}

// Times the benchmark loop and records its frame rate.
class RateMeter {
 public:
  // The clock starts here, so a meter is created after the connection and frames are ready. Setup
  // done before it stays out of the rate.
  RateMeter(benchmark::State& state, std::string name, int frames_per_iteration)
      : state_(state), name_(std::move(name)), per_iteration_(frames_per_iteration), start_(Clock::now()) {}
  // Everything between construction and destruction counts as measured time. For example, 5
  // iterations of 1000 frames over 0.5 s are stored as 10000 frames per second.
  ~RateMeter() {
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    const double frames = static_cast<double>(state_.iterations()) * per_iteration_;
    state_.SetItemsProcessed(static_cast<int64_t>(frames));
    // A run with no frames stores nothing. Stored rates are therefore positive, and PrintRatio can
    // divide by them.
    if (seconds > 0 && frames > 0) Rates()[name_] = frames / seconds;
  }

 private:
  benchmark::State& state_;
  std::string name_;
  int per_iteration_;
  Clock::time_point start_;
};

// Counts arrivals on one thread and lets another wait for a total.
class Arrivals {
 public:
  void Add() {
    // The count goes up before the target is read, and Wait checks both again under the mutex.
    // Taking the lock before notifying closes the gap between a waiter's check and its sleep,
    // where a wakeup would otherwise be lost.
    const uint64_t n = count_.fetch_add(1) + 1;
    if (n >= target_.load()) {
      std::lock_guard<std::mutex> lock(mutex_);
      cv_.notify_all();
    }
  }
  uint64_t count() const { return count_.load(); }
  // The target is a running total, not an increment: the second batch of 1000 expects 2000. It is
  // set before the batch is sent, so the frame that reaches it sees the new value and notifies.
  void Expect(uint64_t target) { target_ = target; }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before sleeping, so a batch that has already arrived returns at
    // once. False means the total was not reached within kStall.
    return cv_.wait_for(lock, kStall, [this] { return count_.load() >= target_.load(); });
  }

 private:
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> target_{UINT64_MAX};
  std::mutex mutex_;
  std::condition_variable cv_;
};

// Answers every request with an empty response and counts one-way frames.
struct BenchHandler {
  Arrivals autos;
};
class BenchDispatcher {
 public:
  explicit BenchDispatcher(std::shared_ptr<BenchHandler> handler) : handler_(std::move(handler)) {}
  void HandleRequest(const std::string&, const CommandHeader& header,
                     std::function<void(CommandHeader, std::string)> reply) {
    // The reply is made inside the call, with a header derived from the request's own, so no
    // queueing is added here to the round trip.
    reply(MakeResponseHeader(header), std::string());
  }
  void HandleAutoMessage(const std::string&, const CommandHeader&) { handler_->autos.Add(); }

 private:
  std::shared_ptr<BenchHandler> handler_;
};
using BenchSender = MessageSender<BenchDispatcher, BenchHandler>;

KelMessage Message() {
  KelMessage message;
  message.set_payload(kPayload);
  return message;
}

// Two senders over a channel pair; b counts the one-way frames.
struct SenderPair {
  // Member initializers run before this body, so handler_b already exists when it is passed to
  // Connect. Members are destroyed in reverse order, so senders goes before this reference to the
  // handler.
  explicit SenderPair(bool tcp) { connected = senders.Connect(tcp, nullptr, handler_b); }
  std::shared_ptr<BenchHandler> handler_b = std::make_shared<BenchHandler>();
  vantor_test::ConnectedSenders<BenchSender, BenchHandler> senders;
  bool connected = false;
};

// Raw blocking descriptors: a connected TCP pair, or a pipe (write end, read end).
struct RawPair {
  explicit RawPair(bool tcp) {
    if (!tcp) {
      int fds[2];
      // If pipe fails, both descriptors stay -1 and ok() reports it.
      if (::pipe(fds) == 0) {
        write_fd = fds[1];
        read_fd = fds[0];
      }
      return;
    }
    sockaddr_in address;
    const int server = vantor_test::ListenOnLoopback(&address);
    if (server < 0) return;
    write_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the handshake through the listen backlog, so a blocking connect returns
    // before accept is called and one thread can do both.
    if (::connect(write_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      read_fd = ::accept(server, nullptr, nullptr);
    }
    ::close(server);
    // Without TCP_NODELAY, small frames could be held back while earlier data is unacknowledged,
    // and the baseline would measure that delay.
    const int one = 1;
    ::setsockopt(write_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(read_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawPair() {
    if (write_fd >= 0) ::close(write_fd);
    if (read_fd >= 0) ::close(read_fd);
  }
  bool ok() const { return write_fd >= 0 && read_fd >= 0; }
  int write_fd = -1;
  int read_fd = -1;
};

bool WriteAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process.
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    // A pipe rejects send with ENOTSOCK, and write then does the work. Either call may take only
    // part of the data, so the loop advances by what was accepted.
    const ssize_t done = w < 0 && errno == ENOTSOCK ? ::write(fd, data, n) : w;
    if (done <= 0) return false;
    data += done;
    n -= static_cast<size_t>(done);
  }
  return true;
}
bool ReadAll(int fd, uint8_t* data, size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, data, n);
    // Zero is end of stream. This is how the reader threads learn that the other end was shut down
    // or closed.
    if (r <= 0) return false;
    data += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
// Reads one frame the way a simple blocking reader does: length, then body.
bool ReadFrame(int fd, std::vector<uint8_t>* body) {
  uint8_t length[4];
  if (!ReadAll(fd, length, 4)) return false;
  // The length prefix does not count its own 4 bytes, so exactly this many follow. Callers pass
  // the same vector again, which lets resize reuse its storage.
  body->resize(ReadFrameLength(length));
  return ReadAll(fd, body->data(), body->size());
}

void BM_SenderRoundTripTcp(benchmark::State& state) {
  SenderPair pair(true);
  if (!pair.connected) return state.SkipWithError("no TCP pair");
  // Declared after the pair and so destroyed before it, which keeps connecting and teardown out of
  // the rate.
  RateMeter meter(state, "round trip sender tcp", 1);
  for (auto _ : state) {
    auto response = pair.senders.a->DoRequestResponse<KelMessage, KelMessage>(
        kRequestId, std::chrono::milliseconds(10000), Message());
    if (!response.Get()) return state.SkipWithError("request timed out");
  }
}

void BM_RawRoundTripTcp(benchmark::State& state) {
  RawPair raw(true);
  if (!raw.ok()) return state.SkipWithError("no TCP pair");
  // The peer answers every frame with the response frame, like the handler.
  const BufferPtr request = SerializeKelMessage(MakeRequestHeader(kRequestId, 1),
                                                Message().SerializePartialAsString());
  // One response with a fixed sequence serves every request, because the raw client reads frames
  // without matching them to requests.
  const BufferPtr response = SerializeKelMessage(MakeResponseHeader(MakeRequestHeader(kRequestId, 1)), "");
  std::thread server([&] {
    std::vector<uint8_t> body;
    while (ReadFrame(raw.read_fd, &body) && WriteAll(raw.read_fd, response->data(), response->size())) {
    }
  });
  {
    // The inner scope ends the meter before the shutdown and join below, so stopping the server
    // thread is not timed.
    RateMeter meter(state, "round trip raw tcp", 1);
    std::vector<uint8_t> body;
    for (auto _ : state) {
      if (!WriteAll(raw.write_fd, request->data(), request->size()) || !ReadFrame(raw.write_fd, &body)) {
        state.SkipWithError("raw exchange failed");
        // Leaves the loop instead of returning: the thread must still be joined, since destroying
        // a joinable std::thread terminates the program.
        break;
      }
    }
  }
  ::shutdown(raw.write_fd, SHUT_RDWR);
  server.join();
}

void SenderOneWay(benchmark::State& state, bool tcp, const char* name) {
  SenderPair pair(tcp);
  if (!pair.connected) return state.SkipWithError("no channel pair");
  const KelMessage message = Message();
  Arrivals& arrivals = pair.handler_b->autos;
  // Counts across iterations, because Arrivals compares against totals since the start.
  uint64_t sent = 0;
  RateMeter meter(state, name, kBatch);
  for (auto _ : state) {
    arrivals.Expect(sent + kBatch);
    for (int i = 0; i < kBatch; ++i) {
      // With a window of 64, the first batch of 1000 waits on 15 writes, the last at frame 960.
      // The count carries on into the next batch.
      SimpleFuture<bool> written = pair.senders.a->SendAutoMessage(kAutoId, message);
      // Bounds the frames queued behind a full socket buffer.
      if (++sent % kWriteWindow == 0) written.Get();
    }
    // An iteration ends when b has counted the whole batch, so the rate is of frames delivered,
    // not just handed to the sender.
    if (!arrivals.Wait()) return state.SkipWithError("frames lost");
  }
}

void RawOneWay(benchmark::State& state, bool tcp, const char* name) {
  RawPair raw(tcp);
  if (!raw.ok()) return state.SkipWithError("no descriptor pair");
  // The bytes the sender writes for the same one-way message.
  const BufferPtr frame = SerializeKelMessage(MakeAutoHeader(kAutoId, 0), Message().SerializePartialAsString());
  Arrivals arrivals;
  // Runs until ReadFrame fails, which the shutdown or close at the end brings about.
  std::thread reader([&] {
    std::vector<uint8_t> body;
    while (ReadFrame(raw.read_fd, &body)) arrivals.Add();
  });
  uint64_t sent = 0;
  {
    RateMeter meter(state, name, kBatch);
    for (auto _ : state) {
      arrivals.Expect(sent + kBatch);
      for (int i = 0; i < kBatch; ++i) WriteAll(raw.write_fd, frame->data(), frame->size());
      sent += kBatch;
      if (!arrivals.Wait()) {
        state.SkipWithError("frames lost");
        break;
      }
    }
  }
  // A pipe has no shutdown; closing its only write end gives the reader end of file.
  if (tcp) ::shutdown(raw.write_fd, SHUT_RDWR);
  ::close(raw.write_fd);
  // Keeps the destructor from closing the same descriptor number again, which by then could belong
  // to something else.
  raw.write_fd = -1;
  reader.join();
}

void BM_SenderOneWayPipe(benchmark::State& state) { SenderOneWay(state, false, "one-way sender pipe"); }
void BM_RawOneWayPipe(benchmark::State& state) { RawOneWay(state, false, "one-way raw pipe"); }
void BM_SenderOneWayTcp(benchmark::State& state) { SenderOneWay(state, true, "one-way sender tcp"); }
void BM_RawOneWayTcp(benchmark::State& state) { RawOneWay(state, true, "one-way raw tcp"); }

void BM_SerializeAndParse(benchmark::State& state) {
  const std::string payload(static_cast<size_t>(state.range(0)), 'p');
  const CommandHeader header = MakeRequestHeader(kRequestId, 12345);
  // The size is part of the name, so each Arg keeps its own entry and main finds them all by
  // prefix.
  RateMeter meter(state, "serialize+parse " + std::to_string(state.range(0)), 1);
  for (auto _ : state) {
    BufferPtr frame = SerializeKelMessage(header, payload);
    KelMessage envelope;
    (void)envelope.ParseFromArray(frame->data() + kFrameLengthBytes,
                                  static_cast<int>(frame->size() - kFrameLengthBytes));
    // Using a parsed field keeps the compiler from dropping the parse as dead work.
    benchmark::DoNotOptimize(envelope.header().sequence());
  }
}

// Much of the work happens on other threads or while blocked, so wall time, not this thread's CPU
// time, has to decide the iteration count.
BENCHMARK(BM_SenderRoundTripTcp)->UseRealTime();
BENCHMARK(BM_RawRoundTripTcp)->UseRealTime();
BENCHMARK(BM_SenderOneWayPipe)->UseRealTime();
BENCHMARK(BM_RawOneWayPipe)->UseRealTime();
BENCHMARK(BM_SenderOneWayTcp)->UseRealTime();
BENCHMARK(BM_RawOneWayTcp)->UseRealTime();
BENCHMARK(BM_SerializeAndParse)->Arg(0)->Arg(32)->Arg(1024);

void PrintRatio(const char* what, const std::string& ours, const std::string& raw, double goal) {
  auto& rates = Rates();
  // A benchmark that was filtered out or failed has no entry, and its row is skipped. Checking
  // first also keeps operator[] from inserting a zero rate.
  if (!rates.count(ours) || !rates.count(raw)) return;
  const double ratio = rates[ours] / rates[raw];
  std::printf("%-24s sender %10.0f/s  raw %10.0f/s  ratio %.2f (goal >= %.2f)\n", what, rates[ours],
              rates[raw], ratio, goal);
}

}  // namespace
}  // namespace vantor

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::SendLibraryLogToFile();
  benchmark::RunSpecifiedBenchmarks(bench::WithTerminalErrors(benchmark::CreateDefaultDisplayReporter()));
  benchmark::Shutdown();
  using vantor::PrintRatio;
  std::printf("\nSummary (frames per second):\n");
  PrintRatio("request/response tcp", "round trip sender tcp", "round trip raw tcp", 0.5);
  PrintRatio("one-way pipe", "one-way sender pipe", "one-way raw pipe", 0.4);
  // A goal of 0.0 is met by any rate, so this row is informative only.
  PrintRatio("one-way tcp", "one-way sender tcp", "one-way raw tcp", 0.0);
  for (const auto& [name, rate] : vantor::Rates()) {
    // rfind with position 0 is a prefix test. The map sorts names as text, so size 1024 prints
    // before 32.
    if (name.rfind("serialize+parse", 0) == 0) std::printf("%-24s %10.0f frames/s\n", name.c_str(), rate);
  }
  return 0;
}
