#pragma once

#include <memory>
#include <utility>

namespace tovo {

// The delivery token of the message whose listener call runs on this thread.
// A listener that only hands the message on (the host bridge queues it for
// the Java side) keeps a copy until the message is really taken, so the
// connection's delivery bound goes on counting it and the peer is held back
// by TCP rather than by a waiting worker. Set by the manager's worker for the
// duration of IMessageListener::OnMessageReceived and read on that thread;
// made and destroyed on the stack.
class ScopedDeliveryHold {
 public:
  explicit ScopedDeliveryHold(std::shared_ptr<const void> hold) : hold_(std::move(hold)), outer_(Slot()) {
    Slot() = this;
  }
  ~ScopedDeliveryHold() { Slot() = outer_; }
  ScopedDeliveryHold(const ScopedDeliveryHold&) = delete;
  ScopedDeliveryHold& operator=(const ScopedDeliveryHold&) = delete;

  // The calling thread's innermost hold; null outside a delivery (and for a
  // message that carries no token).
  static std::shared_ptr<const void> Current() {
    const ScopedDeliveryHold* current = Slot();
    return current != nullptr ? current->hold_ : nullptr;
  }

 private:
  static const ScopedDeliveryHold*& Slot() {
    static thread_local const ScopedDeliveryHold* current = nullptr;
    return current;
  }

  const std::shared_ptr<const void> hold_;
  const ScopedDeliveryHold* const outer_;
};

}  // namespace tovo
