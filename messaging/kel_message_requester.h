#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "messaging/kel_message.h"
#include "messaging/operation_queue.h"
#include "messaging/simple_future.h"

namespace vantor {

// Request/response half of a channel endpoint: numbers requests, matches
// responses by sequence alone and times requests out. Owns its time-out
// thread, started by the first awaited request. DoRequestResponse runs on any
// thread, OnResponse on the listener thread, time-outs on the requester's own
// queue thread.
//
// Locks: `mutex_` guards only the pending map and the counter, and is never
// held while a frame is written or a future is set. A request is registered
// (and its time-out scheduled) under the lock, which is released before
// SendRequest takes the channel's write lock; so a writer never waits for the
// listener while holding the lock that the listener thread needs to deliver a
// response. A pending entry is taken out of the map under the lock by exactly
// one of its response and its time-out, and only the taker sets the future, so
// every future is set exactly once.
class KelMessageRequester {
 public:
  KelMessageRequester();
  virtual ~KelMessageRequester();
  KelMessageRequester(const KelMessageRequester&) = delete;
  KelMessageRequester& operator=(const KelMessageRequester&) = delete;

  // The future gets the parsed response, or null once `timeout` has passed.
  template <typename Req, typename Resp>
  SimpleFuture<std::unique_ptr<Resp>> DoRequestResponse(unsigned int message_id,
                                                        std::chrono::milliseconds timeout,
                                                        Req request);

  // A request whose answer nobody awaits: numbered like any other, but with
  // no pending entry, future or time-out, so its answer is dropped on arrival
  // like any unknown sequence.
  template <typename Req>
  void SendUnawaitedRequest(unsigned int message_id, const Req& request);

  // One received RESPONSE envelope; unknown sequences are dropped silently.
  void OnResponse(const CommandHeader& header, const std::string& payload);
  // RESPONSE envelopes received so far, known or not, and when the last one
  // came (NowMs; 0 before the first). Lock-free.
  uint64_t ResponsesReceived() const { return responses_received_.load(std::memory_order_relaxed); }
  int64_t LastResponseMs() const { return last_response_ms_.load(std::memory_order_relaxed); }

  // Writes one envelope to the channel; called with no lock of the requester held.
  virtual void SendRequest(CommandHeader header, std::string payload) = 0;

 protected:
  // The next request's sequence number.
  uint32_t TakeSequence();

 private:
  using ResponseHandler = std::function<void(const CommandHeader&, const std::string&)>;

  // Registers `handler` and the time-out under the lock; returns the header to send.
  CommandHeader RegisterRequest(unsigned int message_id, std::chrono::milliseconds timeout,
                                ResponseHandler handler, std::function<void()> on_timeout);
  // Takes the entry of `sequence` out of the map; false if it is gone already.
  bool TakePending(uint32_t sequence, ResponseHandler* handler);

  std::shared_ptr<OperationQueue> timeouts_;
  std::map<uint32_t, ResponseHandler> pending_;
  std::recursive_mutex mutex_;
  uint32_t next_sequence_ = 1;
  std::atomic<uint64_t> responses_received_{0};
  std::atomic<int64_t> last_response_ms_{0};
};

template <typename Req, typename Resp>
SimpleFuture<std::unique_ptr<Resp>> KelMessageRequester::DoRequestResponse(
    unsigned int message_id, std::chrono::milliseconds timeout, Req request) {
  SimpleFuture<std::unique_ptr<Resp>> future;
  std::string bytes;
  request.AppendPartialToString(&bytes);
  ResponseHandler on_response = [future](const CommandHeader&, const std::string& payload) mutable {
    auto response = std::make_unique<Resp>();
    // Parse outcome not consulted: the caller gets whatever was decoded.
    (void)response->ParseFromString(payload);
    future.Set(std::move(response));
  };
  std::function<void()> on_timeout = [future]() mutable { future.Set(nullptr); };
  CommandHeader header =
      RegisterRequest(message_id, timeout, std::move(on_response), std::move(on_timeout));
  SendRequest(std::move(header), std::move(bytes));
  return future;
}

template <typename Req>
void KelMessageRequester::SendUnawaitedRequest(unsigned int message_id, const Req& request) {
  std::string bytes;
  request.AppendPartialToString(&bytes);
  SendRequest(MakeRequestHeader(message_id, TakeSequence()), std::move(bytes));
}

}  // namespace vantor
