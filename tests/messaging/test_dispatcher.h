#pragma once

// A dispatcher and handler for sender tests: records what arrives and, unless
// told otherwise, answers each request with "re:" and the request's text.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "messaging/message_sender.h"

namespace vantor_test {

using vantor::CommandHeader;
using vantor::KelMessage;

// Any lite message serves as a payload; KelMessage carries text in `payload`.
inline KelMessage Text(const std::string& text) {
  KelMessage message;
  message.set_payload(text);
  return message;
}
inline std::string TextOf(const std::string& bytes) {
  KelMessage message;
  (void)message.ParseFromString(bytes);
  return message.payload();
}

struct Received {
  CommandHeader header;
  std::string text;
};

class TestHandler {
 public:
  using Reply = std::function<void(CommandHeader, std::string)>;
  using RequestHook = std::function<void(const CommandHeader&, const std::string&, Reply)>;

  void set_on_request(RequestHook hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_request_ = std::move(hook);
  }

  void OnRequest(const CommandHeader& header, const std::string& payload, Reply reply) {
    RequestHook hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back({header, TextOf(payload)});
      hook = on_request_;
      cv_.notify_all();
    }
    if (hook) {
      hook(header, payload, std::move(reply));
    } else {
      reply(vantor::MakeResponseHeader(header),
            Text("re:" + TextOf(payload)).SerializePartialAsString());
    }
  }

  void OnAuto(const CommandHeader& header, const std::string& payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    autos_.push_back({header, TextOf(payload)});
    cv_.notify_all();
  }

  // Wait (bounded) until at least n have arrived; return all so far.
  std::vector<Received> WaitRequests(size_t n) { return WaitFor(requests_, n); }
  std::vector<Received> WaitAutos(size_t n) { return WaitFor(autos_, n); }

 private:
  std::vector<Received> WaitFor(std::vector<Received>& list, size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return list.size() >= n; });
    return list;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  RequestHook on_request_;
  std::vector<Received> requests_;
  std::vector<Received> autos_;
};

class TestDispatcher {
 public:
  explicit TestDispatcher(std::shared_ptr<TestHandler> handler) : handler_(std::move(handler)) {}
  void HandleRequest(const std::string& payload, const CommandHeader& header,
                     std::function<void(CommandHeader, std::string)> reply) {
    handler_->OnRequest(header, payload, std::move(reply));
  }
  void HandleAutoMessage(const std::string& payload, const CommandHeader& header) {
    handler_->OnAuto(header, payload);
  }

 private:
  std::shared_ptr<TestHandler> handler_;
};

using TestSender = vantor::MessageSender<TestDispatcher, TestHandler>;

// Holds every request the handler gets until released.
struct Gate {
  explicit Gate(TestHandler& handler) {
    handler.set_on_request([this](const CommandHeader&, const std::string&, TestHandler::Reply) {
      inside.Set(true);
      release.Get();
    });
  }
  vantor::SimpleFuture<bool> inside;
  vantor::SimpleFuture<bool> release;
};

// Stops `sender` on another thread while `gate` holds one of its deliveries;
// true when Stop waited for the delivery to end.
inline bool StopWaitsForHeldDelivery(TestSender& sender, Gate& gate) {
  gate.inside.Get();
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    sender.Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const bool waited = !stopped.load();
  gate.release.Set(true);
  stopper.join();
  return waited && stopped.load();
}

}  // namespace vantor_test
