// IPC dispatch over a real pipe pair: requests reach the handler operation
// their id names and are answered under their id and sequence; other ids are
// logged and left unanswered; payloads that do not parse are still handled.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/orlith_ipc_request_dispatcher.h"
#include "tests/bridge/ipc_peer.h"
#include "tests/runtime/test_support.h"

namespace tovo_orlith {
namespace {

using tovo_orlith_test::Frame;
using tovo_orlith_test::IpcChannel;

// What reached the handler: the operation, the request's client id and, for
// the operations that have them, the endpoint ids and payload.
struct Call {
  std::string operation;
  int64_t client_id;
  std::vector<std::string> endpoints;
  std::string payload;
};

// Records each call before answering it, so a test that has read the response finds the call in
// calls(). The mutex is needed because the test reads, holds and releases while a handler may be
// running.
class RecordingHandler : public IOrlithRequestMessageHandler {
 public:
  void Handle(CreateLocalConnectionManagerRequest r,
              std::function<void(CreateLocalConnectionManagerResponse)> respond) override {
    Answer("Create", r, respond);
  }
  void Handle(DeleteLocalConnectionManagerRequest r,
              std::function<void(DeleteLocalConnectionManagerResponse)> respond) override {
    Answer("Delete", r, respond);
  }
  void Handle(StartAdvertisingRequest r,
              std::function<void(StartAdvertisingResponse)> respond) override {
    std::vector<std::string> ids;
    for (const AppIdentifier& id : r.app_identifiers()) ids.push_back(id.identifier());
    // Reuses the fields of Call: the app identifiers stand in endpoints and the request's name in
    // payload.
    Record({"StartAdvertising", r.client_id(), ids, r.name()});
    respond({});
  }
  void Handle(StopAdvertisingRequest r, std::function<void(StopAdvertisingResponse)> respond) override {
    Answer("StopAdvertising", r, respond);
  }
  void Handle(StartDiscoveryRequest r, std::function<void(StartDiscoveryResponse)> respond) override {
    Answer("StartDiscovery", r, respond);
  }
  void Handle(StopDiscoveryRequest r, std::function<void(StopDiscoveryResponse)> respond) override {
    Answer("StopDiscovery", r, respond);
  }
  void Handle(SendConnectionRequestRequest r,
              std::function<void(SendConnectionRequestResponse)> respond) override {
    Answer("SendConnectionRequest", r, respond);
  }
  void Handle(AcceptConnectionRequestRequest r,
              std::function<void(AcceptConnectionRequestResponse)> respond) override {
    Answer("AcceptConnectionRequest", r, respond);
  }
  void Handle(RejectConnectionRequestRequest r,
              std::function<void(RejectConnectionRequestResponse)> respond) override {
    Answer("RejectConnectionRequest", r, respond);
  }
  void Handle(CommandSendReliableMessage c) override {
    // A command has no respond callback, so this record is what shows that it arrived. The
    // endpoint ids are copied in order, duplicates included.
    Record({"SendReliable", c.client_id(), {c.remote_endpoint_ids().begin(), c.remote_endpoint_ids().end()},
            c.payload()});
  }
  void Handle(CommandSendUnreliableMessage c) override {
    Record({"SendUnreliable", c.client_id(), {c.remote_endpoint_ids().begin(), c.remote_endpoint_ids().end()},
            c.payload()});
  }
  void Handle(DisconnectFromEndpointRequest r,
              std::function<void(DisconnectFromEndpointResponse)> respond) override {
    Answer("Disconnect", r, respond);
  }
  void Handle(StopAllEndpointsRequest r, std::function<void(StopAllEndpointsResponse)> respond) override {
    {
      // Stands for a handler that takes long, as stopping a manager may.
      std::unique_lock<std::mutex> lock(mutex_);
      // The wait gives up the mutex, so Release and calls() get through meanwhile, and it returns
      // at once when nothing is held. The limit keeps a test that does not release from hanging.
      released_.wait_for(lock, std::chrono::seconds(30), [this] { return !hold_stop_all_; });
    }
    // Outside the block above, since Record locks the same mutex, which is not recursive.
    Answer("StopAllEndpoints", r, respond);
  }

  // StopAllEndpoints waits until Release (at most 30 s).
  void HoldStopAllEndpoints() {
    // Call this before sending the request, or the handler may already be past its wait.
    std::lock_guard<std::mutex> lock(mutex_);
    hold_stop_all_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_stop_all_ = false;
    released_.notify_all();
  }

  // Returns a copy made under the lock, so a test can walk through it while further calls are
  // recorded.
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  template <typename Req, typename Resp>
  void Answer(const char* operation, const Req& request, const std::function<void(Resp)>& respond) {
    Record({operation, request.client_id(), {}, {}});
    respond(Resp());
  }
  void Record(Call call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }

  std::mutex mutex_;
  std::condition_variable released_;
  bool hold_stop_all_ = false;
  std::vector<Call> calls_;
};

// Field 1 as a varint: the client id of every request.
std::string ClientIdField(int64_t client_id) {
  // One request type can serve for the others because the wire format carries field numbers, not
  // type names. The partial form skips the check for required fields, which a fragment like this
  // need not pass.
  DeleteLocalConnectionManagerRequest request;
  request.set_client_id(client_id);
  return request.SerializePartialAsString();
}

int CountLines(const std::string& text) {
  const auto lines = tovo_test::AndroidLines();
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const tovo_test::AndroidLine& l) {
    return l.tag == "log_wrapper" && l.text == text;
  }));
}

class IpcDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    tovo_test::ClearAndroidLines();
    ASSERT_TRUE(channel_.ok());
  }
  // A request that every handler answers: once its response is back, every
  // frame sent before it has been dispatched.
  void Sync() {
    // 424242 lies apart from the request sequences of the tests, the highest being 8692, so this
    // response cannot be taken for another. The handler records this request too, which adds one
    // StopAdvertising to calls().
    ASSERT_TRUE(peer().SendRequest(kStopAdvertisingId, 424242, ClientIdField(1)));
    ASSERT_TRUE(peer().ExpectResponse(kStopAdvertisingId, 424242));
  }
  tovo_orlith_test::IpcPeer& peer() { return channel_.peer(); }
  // Frees a held handler when a failed assertion has ended the test early, so that it does not
  // wait out its 30 s.
  void TearDown() override { channel_.handler().Release(); }

  IpcChannel<RecordingHandler> channel_{std::make_shared<RecordingHandler>()};
};

TEST_F(IpcDispatch, EachRequestIdReachesItsOperationAndIsAnsweredUnderItsIdAndSequence) {
  const struct {
    uint32_t id;
    const char* operation;
  } cases[] = {
      {1, "Create"},         {2, "Delete"},         {3, "StartAdvertising"},
      {4, "StopAdvertising"}, {5, "StartDiscovery"}, {6, "StopDiscovery"},
      {9, "SendConnectionRequest"}, {10, "AcceptConnectionRequest"},
      {11, "RejectConnectionRequest"}, {12, "Disconnect"}, {13, "StopAllEndpoints"},
  };
  // The sequences run from 71 to 81 and the ids from 1 to 13, so an answer that mixes up the two
  // fails the checks.
  uint32_t sequence = 70;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    ++sequence;
    ASSERT_TRUE(peer().SendRequest(c.id, sequence, ClientIdField(-5)));
    // Takes whatever frame comes first, so an answer with a wrong type, id or sequence fails in
    // the checks below instead of being passed over.
    std::optional<Frame> response = peer().Expect([](const Frame&) { return true; });
    ASSERT_TRUE(response);
    EXPECT_EQ(response->header.type(), vantor_protos::RESPONSE);
    EXPECT_EQ(response->header.message_id(), c.id);
    EXPECT_EQ(response->header.sequence(), sequence);
    // Responses with nothing set travel as empty payloads.
    EXPECT_EQ(response->payload, "");
    const std::vector<Call> calls = channel_.handler().calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().operation, c.operation);
    EXPECT_EQ(calls.back().client_id, -5);
  }
  EXPECT_EQ(channel_.handler().calls().size(), std::size(cases));
}

TEST_F(IpcDispatch, AResponseLeavesWhileTheNextRequestsHandlerStillRuns) {
  channel_.handler().HoldStopAllEndpoints();
  // Both requests in one write, so the channel has read the second before it
  // dispatches the first.
  const std::string both =
      tovo_orlith_test::IpcPeer::FrameBytes(vantor::MakeRequestHeader(kStopAdvertisingId, 1),
                                            ClientIdField(1)) +
      tovo_orlith_test::IpcPeer::FrameBytes(vantor::MakeRequestHeader(kStopAllEndpointsId, 2),
                                            ClientIdField(1));
  ASSERT_TRUE(peer().SendRaw(both));

  // The second handler returns only once released, after this wait.
  const bool answered = peer().ExpectResponse(kStopAdvertisingId, 1).has_value();
  // Released before the result is checked, so a failure does not leave the second handler waiting.
  channel_.handler().Release();
  EXPECT_TRUE(answered) << "the response waited for the handler of the request behind it";
  // The held request is answered too, once its handler has returned.
  EXPECT_TRUE(peer().ExpectResponse(kStopAllEndpointsId, 2));
}

TEST_F(IpcDispatch, OtherRequestIdsAreLoggedAndLeftUnanswered) {
  const uint32_t ids[] = {0, 7, 8, 14, 1001, 1002, 8192};
  for (uint32_t id : ids) ASSERT_TRUE(peer().SendRequest(id, 500 + id, ClientIdField(1)));
  Sync();
  // Requests are dispatched in the order sent, so a stray answer would have come ahead of the sync
  // response and would be in the backlog by now.
  EXPECT_TRUE(peer().backlog().empty()) << "an unassigned id was answered";
  EXPECT_EQ(CountLines("Unexpected request message id in OrlithIpcRequestDispatcher"),
            static_cast<int>(std::size(ids)));
  EXPECT_EQ(channel_.handler().calls().size(), 1u);  // the sync request alone
}

TEST_F(IpcDispatch, CommandsReachTheHandlerAndOtherOneWayIdsAreDropped) {
  CommandSendReliableMessage reliable;
  reliable.set_client_id(3);
  // A comes twice to show that the list is passed on in order, without merging duplicates.
  for (const char* id : {"A", "B", "A"}) reliable.add_remote_endpoint_ids(id);
  // The length is given because the payload holds a zero byte; built from the plain literal, the
  // string would end after one character.
  reliable.set_payload(std::string("r\0r", 3));
  CommandSendUnreliableMessage unreliable;
  unreliable.set_client_id(4);
  unreliable.add_remote_endpoint_ids("C");
  unreliable.set_payload("u");
  ASSERT_TRUE(peer().SendAuto(kCommandSendReliableMessageId, reliable.SerializeAsString()));
  ASSERT_TRUE(peer().SendAuto(kCommandSendUnreliableMessageId, unreliable.SerializeAsString()));
  // Events echoed by the Java side, a request id and an unassigned id.
  for (uint32_t id : {8192u, 8200u, 1u, 5000u}) ASSERT_TRUE(peer().SendAuto(id, ClientIdField(3)));
  Sync();

  const std::vector<Call> calls = channel_.handler().calls();
  // Two commands and the sync request. None of the four other one-way ids got through, not even 1,
  // which is valid as a request: the message type decides which ids are accepted.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].operation, "SendReliable");
  EXPECT_EQ(calls[0].client_id, 3);
  EXPECT_EQ(calls[0].endpoints, (std::vector<std::string>{"A", "B", "A"}));
  EXPECT_EQ(calls[0].payload, std::string("r\0r", 3));
  EXPECT_EQ(calls[1].operation, "SendUnreliable");
  EXPECT_EQ(calls[1].client_id, 4);
  EXPECT_EQ(calls[1].endpoints, (std::vector<std::string>{"C"}));
  EXPECT_EQ(CountLines("Unexpected auto message id in OrlithIpcRequestDispatcher"), 4);
  EXPECT_TRUE(peer().backlog().empty()) << "a one-way message was answered";
}

TEST_F(IpcDispatch, PayloadsThatDoNotParseAreHandledWithWhatWasRead) {
  // For a field that holds a single value protobuf keeps the last one read, so 9 is expected.
  const std::string twice = ClientIdField(7) + ClientIdField(9);
  // What was read before a parse failed is kept, and the rest has its defaults: a length of 127
  // with two bytes behind it still leaves client id 8, while an id sent under another wire type
  // counts as an unknown field and leaves 0.
  const struct {
    const char* what;
    std::string payload;
    std::optional<int64_t> client_id;  // none: whatever the cut-off varint read as
  } cases[] = {
      {"empty", "", 0},
      {"client id twice", twice, 9},
      {"client id with the wrong wire type", std::string("\x0a\x01\x07", 3), 0},
      {"unknown field 15 after the id", ClientIdField(6) + std::string("\x78\x01", 2), 6},
      {"truncated varint", std::string("\x08\xff", 2), std::nullopt},
      {"length past the end", ClientIdField(8) + std::string("\x12\x7f" "ab", 4), 8},
      {"negative id", ClientIdField(-1), -1},
  };
  uint32_t sequence = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(peer().SendRequest(kDeleteLocalConnectionManagerId, ++sequence, c.payload));
    ASSERT_TRUE(peer().ExpectResponse(kDeleteLocalConnectionManagerId, sequence));
    if (c.client_id) {
      EXPECT_EQ(channel_.handler().calls().back().client_id, *c.client_id);
    }
  }

  // Repeated elements arrive in order; one without its required identifier still counts.
  StartAdvertisingRequest advertise;
  advertise.set_client_id(2);
  advertise.add_app_identifiers()->set_identifier("one");
  // This element makes the message incomplete, hence the partial serialization below. The handler
  // reads the unset identifier as an empty string.
  advertise.add_app_identifiers();
  advertise.add_app_identifiers()->set_identifier("three");
  ASSERT_TRUE(peer().SendRequest(kStartAdvertisingId, 50, advertise.SerializePartialAsString()));
  ASSERT_TRUE(peer().ExpectResponse(kStartAdvertisingId, 50));
  EXPECT_EQ(channel_.handler().calls().back().endpoints,
            (std::vector<std::string>{"one", "", "three"}));
}

TEST_F(IpcDispatch, GarbageNeverStopsTheChannel) {
  // Envelopes that are no envelope, and junk under every request id.
  ASSERT_TRUE(peer().SendRaw(std::string("\x03\x00\x00\x00\xff\xff\xff", 7)));
  ASSERT_TRUE(peer().SendRaw(std::string("\x00\x00\x00\x00", 4)));
  std::string junk;
  // A fixed pattern, so each run sends the same bytes: 11, 48, 85 and so on. As 37 is odd, the 64
  // values all differ.
  for (int i = 0; i < 64; ++i) junk += static_cast<char>((i * 37 + 11) & 0xff);
  const uint32_t ids[] = {1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 13};
  for (uint32_t id : ids) {
    for (size_t cut : {size_t{1}, size_t{5}, junk.size()}) {
      // Unique as long as the cuts stay below 100: id 13 with all 64 bytes gives 1364.
      const uint32_t sequence = id * 100 + static_cast<uint32_t>(cut);
      ASSERT_TRUE(peer().SendRequest(id, sequence, junk.substr(0, cut)));
      EXPECT_TRUE(peer().ExpectResponse(id, sequence)) << id << "/" << cut;
    }
    // The same junk as a one-way command, which gets no answer; the Sync after the loop shows that
    // the channel still works.
    ASSERT_TRUE(peer().SendAuto(kCommandSendReliableMessageId, junk));
  }
  Sync();
  // At least one line for each of the two raw envelopes, both dispatched by the time Sync has its
  // response.
  EXPECT_GE(CountLines("Unknown message type value"), 2);
}

}  // namespace
}  // namespace tovo_orlith
