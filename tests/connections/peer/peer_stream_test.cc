// The peer stream's end report: once, before the completion that may release
// the stream, and also when a write finds the stream gone while nobody reads.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "connections/peer/peer_stream.h"
#include "messaging/descriptor_listener.h"
#include "messaging/posix_stream_pipe.h"

namespace tovo {
namespace {

// Completes its one read only when the test fails it.
class HeldRead : public vantor::AsyncStreamSocket {
 public:
  void Read(vantor::BufferPtr buffer, unsigned, vantor::ReadCompletion completion) override {
    buffer_ = std::move(buffer);
    completion_ = std::move(completion);
  }
  void Write(vantor::BufferPtr buffer, unsigned, vantor::WriteCompletion completion) override {
    completion(false, std::move(buffer));
  }
  std::shared_ptr<sockaddr> GetAddress() override { return nullptr; }
  void Close() override { Fail(); }

  // As a channel does: the completion is taken out first, as it may release us.
  void Fail() {
    vantor::ReadCompletion completion = std::move(completion_);
    completion_ = nullptr;
    if (completion) completion(false, 0, std::move(buffer_));
  }

 private:
  vantor::BufferPtr buffer_;
  vantor::ReadCompletion completion_;
};

TEST(PeerStreamTest, AFailedReadMayReleaseTheLastOwnerOfTheStream) {
  auto inner = std::make_unique<HeldRead>();
  HeldRead* read = inner.get();
  int ended = 0;
  bool completed = false;
  auto stream = std::make_shared<PeerStream>(std::move(inner), [&] { ++ended; }, nullptr);
  stream->Read(vantor::NewBuffer(4), 4, [&](bool ok, unsigned, vantor::BufferPtr) {
    EXPECT_FALSE(ok);
    EXPECT_EQ(ended, 1) << "the end is reported before the completion runs";
    completed = true;
    stream.reset();  // the last owner goes, and with it `read`
  });
  read->Fail();
  EXPECT_TRUE(completed);
  EXPECT_EQ(ended, 1);
}

// With reading held back (a slow application), only a write can tell; while
// reading runs, the read side reports the end, behind what came before it.
TEST(PeerStreamTest, AWriteThatFindsAStreamNotReadGoneReportsTheEndOffTheWritingThread) {
  auto listener = std::make_shared<vantor::DescriptorListener>();
  ASSERT_TRUE(listener->Start());
  int peer[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, peer), 0);
  std::atomic<int> ended{0};
  // Deferred reports: the refused write's, and, once paused, the one of the
  // hang-up that the listener thread sees.
  std::mutex deferred_mutex;
  std::vector<std::function<void()>> deferred;
  auto stream = std::make_shared<PeerStream>(
      std::make_unique<vantor::PosixStreamPipe>(peer[0], peer[0], listener), [&] { ++ended; },
      [&](std::function<void()> work) {
        std::lock_guard<std::mutex> lock(deferred_mutex);
        deferred.push_back(std::move(work));
      });
  auto take_deferred = [&] {
    std::lock_guard<std::mutex> lock(deferred_mutex);
    return std::exchange(deferred, {});
  };
  close(peer[1]);  // the peer goes; nobody reads our end

  bool written = true;
  stream->Write(vantor::NewBuffer(16), 16, [&](bool ok, vantor::BufferPtr) { written = ok; });
  EXPECT_FALSE(written);
  EXPECT_TRUE(take_deferred().empty()) << "reported while the read side would still tell";
  stream->PauseReading();
  stream->Write(vantor::NewBuffer(16), 16, [&](bool ok, vantor::BufferPtr) { written = ok; });
  EXPECT_FALSE(written);
  EXPECT_EQ(ended, 0) << "not reported on the writing thread, which may hold locks the report takes";
  std::vector<std::function<void()>> reports = take_deferred();
  ASSERT_FALSE(reports.empty());
  for (auto& report : reports) report();
  EXPECT_EQ(ended, 1);
  EXPECT_TRUE(stream->HasEnded());
  stream->Close();
  EXPECT_EQ(ended, 1) << "reported once";
  listener->Stop();
}

}  // namespace
}  // namespace tovo
