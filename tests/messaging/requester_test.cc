#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "messaging/kel_message_requester.h"

namespace vantor {
namespace {

using std::chrono::milliseconds;

// Keeps what would have been written; the test plays the peer by OnResponse.
class RecordingRequester : public KelMessageRequester {
 public:
  void SendRequest(CommandHeader header, std::string payload) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.emplace_back(std::move(header), std::move(payload));
  }
  std::vector<std::pair<CommandHeader, std::string>> sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<CommandHeader, std::string>> sent_;
};

// Any lite message serves as request and response; KelMessage carries text.
KelMessage Text(const std::string& text) {
  KelMessage message;
  message.set_payload(text);
  return message;
}

void Respond(KelMessageRequester& requester, uint32_t message_id, uint32_t sequence,
             const std::string& text) {
  CommandHeader header = MakeResponseHeader(MakeRequestHeader(message_id, sequence));
  requester.OnResponse(header, Text(text).SerializePartialAsString());
}

TEST(Requester, ResponsesAreMatchedBySequenceAlone) {
  RecordingRequester requester;
  auto first = requester.DoRequestResponse<KelMessage, KelMessage>(4, milliseconds(10000), Text("a"));
  auto second = requester.DoRequestResponse<KelMessage, KelMessage>(4, milliseconds(10000), Text("b"));
  auto sent = requester.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first.sequence(), 1u);
  EXPECT_EQ(sent[1].first.sequence(), 2u);
  EXPECT_EQ(sent[0].first.type(), vantor_protos::REQUEST);
  EXPECT_EQ(sent[0].second, Text("a").SerializePartialAsString());

  // Answered in reverse order, the second under another message id.
  Respond(requester, 99, 2, "to b");
  Respond(requester, 4, 1, "to a");
  Respond(requester, 4, 1, "duplicate");  // dropped: the entry is gone
  Respond(requester, 4, 77, "stray");     // dropped: never sent
  std::unique_ptr<KelMessage> a = first.Get();
  std::unique_ptr<KelMessage> b = second.Get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->payload(), "to a");
  EXPECT_EQ(b->payload(), "to b");
}

TEST(Requester, TimeOutSetsNullAndALateResponseIsDropped) {
  RecordingRequester requester;
  auto future = requester.DoRequestResponse<KelMessage, KelMessage>(1, milliseconds(20), Text("x"));
  EXPECT_EQ(future.Get(), nullptr);
  Respond(requester, 1, 1, "late");
  EXPECT_TRUE(future.IsReady());
  // The counter goes on after a time-out.
  requester.DoRequestResponse<KelMessage, KelMessage>(1, milliseconds(10000), Text("y"));
  EXPECT_EQ(requester.sent().back().first.sequence(), 2u);
}

TEST(Requester, EmptyOrMalformedPayloadGivesWhatWasDecoded) {
  RecordingRequester requester;
  auto empty = requester.DoRequestResponse<KelMessage, KelMessage>(1, milliseconds(10000), Text(""));
  auto broken = requester.DoRequestResponse<KelMessage, KelMessage>(1, milliseconds(10000), Text(""));
  requester.OnResponse(MakeResponseHeader(MakeRequestHeader(1, 1)), "");
  // Field 2 claims 9 bytes but there are 2.
  requester.OnResponse(MakeResponseHeader(MakeRequestHeader(1, 2)), std::string("\x12\x09hi", 4));
  std::unique_ptr<KelMessage> e = empty.Get();
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->has_payload());
  EXPECT_TRUE(broken.Get() != nullptr);
}

TEST(Requester, ZeroTimeOutRacingAResponseSetsTheFutureOnce) {
  RecordingRequester requester;
  constexpr int kRequests = 200;
  std::vector<SimpleFuture<std::unique_ptr<KelMessage>>> futures;
  for (int i = 0; i < kRequests; ++i) {
    futures.push_back(
        requester.DoRequestResponse<KelMessage, KelMessage>(1, milliseconds(0), Text("r")));
  }
  ::testing::internal::CaptureStderr();
  std::thread responder([&] {
    for (int i = 1; i <= kRequests; ++i) Respond(requester, 1, static_cast<uint32_t>(i), "ok");
  });
  responder.join();
  for (auto& future : futures) future.Get();  // every future gets one outcome
  // Let the last time-outs fire: none may find its future already set.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("Result already set"), std::string::npos);
}

TEST(Requester, DestructionWithRequestsPendingReturnsPromptly) {
  auto requester = std::make_unique<RecordingRequester>();
  auto future = requester->DoRequestResponse<KelMessage, KelMessage>(1, milliseconds(60000), Text(""));
  requester.reset();
  EXPECT_FALSE(future.IsReady());  // dropped unset, not timed out early
}

}  // namespace
}  // namespace vantor
