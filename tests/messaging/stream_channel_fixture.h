#pragma once

// A stream channel under test, over a pipe pair or a loopback TCP pair, and
// the peer's ends of it; shared by the stream channel tests.

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "messaging/descriptor_listener.h"
#include "messaging/posix_async_socket_tcp.h"
#include "messaging/posix_stream_pipe.h"
#include "messaging/stream_based_fd.h"
#include "tests/messaging/channel_test_util.h"

namespace vantor_test {

// kPipeNonBlocking: a pipe channel whose write end does not block.
enum class StreamKind { kPipe, kTcp, kPipeNonBlocking };

inline const char* StreamKindName(const ::testing::TestParamInfo<StreamKind>& info) {
  switch (info.param) {
    case StreamKind::kPipe:
      return "Pipe";
    case StreamKind::kPipeNonBlocking:
      return "NonBlockingPipe";
    default:
      return "Tcp";
  }
}

inline auto AllStreamKinds() {
  return ::testing::Values(StreamKind::kPipe, StreamKind::kTcp, StreamKind::kPipeNonBlocking);
}

class StreamChannelFixture : public ::testing::TestWithParam<StreamKind> {
 protected:
  void SetUp() override {
    listener_ = std::make_shared<vantor::DescriptorListener>();
    ASSERT_TRUE(listener_->Start());
    if (IsPipe()) {
      channel_ = vantor::PosixStreamPipe::Create(
          &peer_read_, &peer_write_, listener_,
          GetParam() == StreamKind::kPipe ? vantor::PipeWrites::kBlocking : vantor::PipeWrites::kNonBlocking);
    } else {
      auto [client, accepted] = TcpPair();
      ASSERT_GE(client, 0);
      peer_read_ = peer_write_ = client;
      peer_address_ = Ipv4("127.0.0.1", LocalPort(client));
      channel_ = std::make_shared<vantor::PosixAsyncSocketTcp>(accepted, listener_, peer_address_);
    }
    ASSERT_TRUE(channel_);
  }

  void TearDown() override {
    channel_.reset();
    ClosePeer();
    listener_->Stop();
  }

  void PeerWrite(const std::string& bytes) {
    ASSERT_EQ(write(peer_write_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  bool IsPipe() const { return GetParam() != StreamKind::kTcp; }

  void ClosePeerReading() {
    if (IsPipe()) {
      close(peer_read_);
      peer_read_ = -1;
    } else {
      ClosePeer();
    }
  }
  void ClosePeer() {
    if (peer_read_ >= 0) close(peer_read_);
    if (peer_write_ >= 0 && peer_write_ != peer_read_) close(peer_write_);
    peer_read_ = peer_write_ = -1;
  }

  // Reads `chunk` bytes at a time, each read issued from the completion of
  // the one before, for as long as `on_read` (which sees the failed read
  // too) returns true. A test whose reads may still be pending at its end
  // closes the channel before its locals go.
  using OnRead = std::function<bool(bool ok, unsigned count, vantor::BufferPtr& buffer)>;
  void ReadEach(unsigned chunk, OnRead on_read) {
    std::weak_ptr<vantor::StreamBasedFd> weak = channel_;
    read_next_ = [this, weak, chunk, on_read] {
      auto channel = weak.lock();
      if (!channel) return;
      channel->Read(vantor::NewBuffer(chunk), chunk, [this, on_read](bool ok, unsigned count, vantor::BufferPtr buffer) {
        if (on_read(ok, count, buffer) && ok) read_next_();
      });
    };
    read_next_();
  }

  std::shared_ptr<vantor::DescriptorListener> listener_;
  std::shared_ptr<vantor::StreamBasedFd> channel_;
  std::function<void()> read_next_;
  int peer_read_ = -1;
  int peer_write_ = -1;
  std::shared_ptr<sockaddr> peer_address_;
};

}  // namespace vantor_test
