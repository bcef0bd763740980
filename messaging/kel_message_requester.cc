#include "messaging/kel_message_requester.h"

#include <utility>

#include "runtime/thread_name.h"

namespace vantor {

KelMessageRequester::KelMessageRequester()
    : timeouts_(std::make_shared<OperationQueue>("KelMessageRequestor")) {}

KelMessageRequester::~KelMessageRequester() {
  // Joins the time-out thread first, so no time-out runs into a requester being
  // torn down. Pending requests are dropped unset: a caller that waits on one
  // must keep its sender alive until the future is set.
  timeouts_.reset();
}

CommandHeader KelMessageRequester::RegisterRequest(unsigned int message_id,
                                                   std::chrono::milliseconds timeout,
                                                   ResponseHandler handler,
                                                   std::function<void()> on_timeout) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const uint32_t s = next_sequence_++;
  pending_[s] = std::move(handler);
  // The thread starts with the first request that needs a time-out: a channel
  // that only answers (an accepted stream before its connection request, a
  // datagram sender) costs none.
  timeouts_->Start();
  timeouts_->AddOperationIn(timeout, [this, s, on_timeout = std::move(on_timeout)] {
    ResponseHandler expired;
    if (TakePending(s, &expired)) on_timeout();
  });
  return MakeRequestHeader(message_id, s);
}

uint32_t KelMessageRequester::TakeSequence() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return next_sequence_++;
}

bool KelMessageRequester::TakePending(uint32_t sequence, ResponseHandler* handler) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = pending_.find(sequence);
  if (it == pending_.end()) return false;
  *handler = std::move(it->second);
  pending_.erase(it);
  return true;
}

void KelMessageRequester::OnResponse(const CommandHeader& header, const std::string& payload) {
  // The message id is not compared: a response is matched by sequence alone.
  responses_received_.fetch_add(1, std::memory_order_relaxed);
  last_response_ms_.store(tovo::NowMs().count(), std::memory_order_relaxed);
  ResponseHandler handler;
  if (TakePending(header.sequence(), &handler)) handler(header, payload);
}

}  // namespace vantor
