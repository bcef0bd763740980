#include "messaging/kel_message_server.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "messaging/descriptor_listener.h"
#include "tests/messaging/channel_test_util.h"

namespace vantor_test {
namespace {

using vantor::AsyncStreamSocket;
using vantor::DescriptorListener;
using vantor::KelMessageServer;

// A port that nothing listens on right now (the kernel's choice of a free one).
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  auto any = Ipv4("0.0.0.0", 0);
  bind(fd, any.get(), sizeof(sockaddr_in));
  int port = LocalPort(fd);
  close(fd);
  return port;
}

int ConnectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  auto target = Ipv4("127.0.0.1", port);
  if (connect(fd, target.get(), sizeof(sockaddr_in)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class KelMessageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = std::make_shared<DescriptorListener>();
    ASSERT_TRUE(listener_->Start());
  }

  // Starts a server on a free port; a port taken between the choice and the
  // bind is simply tried again.
  void StartServer() {
    for (int attempt = 0; attempt < 5 && !server_; ++attempt) {
      port_ = FreePort();
      auto server = std::make_shared<KelMessageServer>(port_, listener_);
      if (server->Start([this](bool ok, std::unique_ptr<AsyncStreamSocket> socket) {
            std::lock_guard<std::mutex> lock(mutex_);
            results_.push_back(ok);
            if (socket) accepted_.push_back(std::move(socket));
          })) {
        server_ = server;
      } else {
        ASSERT_TRUE(listener_->Start());
      }
    }
    ASSERT_TRUE(server_);
  }

  size_t Accepted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_.size();
  }

  void TearDown() override {
    if (server_) server_->StopListening();
    listener_->Stop();
    accepted_.clear();
  }

  std::shared_ptr<DescriptorListener> listener_;
  std::shared_ptr<KelMessageServer> server_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<bool> results_;
  std::vector<std::unique_ptr<AsyncStreamSocket>> accepted_;
};

TEST_F(KelMessageServerTest, AcceptsEachConnectionWithThePeersAddress) {
  StartServer();
  int first = ConnectTo(port_);
  int second = ConnectTo(port_);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  ASSERT_TRUE(WaitFor([&] { return Accepted() == 2; }));
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_EQ(results_, (std::vector<bool>{true, true}));
  std::vector<int> ports = {PortOf(accepted_[0]->GetAddress().get()), PortOf(accepted_[1]->GetAddress().get())};
  std::sort(ports.begin(), ports.end());
  std::vector<int> expected = {LocalPort(first), LocalPort(second)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ports, expected);
  // The accepted channel works on the same listener.
  Completions done;
  accepted_[0]->Write(BufferOf("hi"), 2, done.OnWrite());
  char got[2];
  int from = PortOf(accepted_[0]->GetAddress().get()) == LocalPort(first) ? first : second;
  EXPECT_EQ(read(from, got, 2), 2);
  close(first);
  close(second);
}

TEST_F(KelMessageServerTest, TakenPortFailsStartAndStopsTheListener) {
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  auto any = Ipv4("0.0.0.0", 0);
  ASSERT_EQ(bind(holder, any.get(), sizeof(sockaddr_in)), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::atomic<int> served{0};
  listener_->AddReadFd(fds[0], "Readable Socket", [&](int) { ++served; });

  auto server = std::make_shared<KelMessageServer>(LocalPort(holder), listener_);
  EXPECT_FALSE(server->Start([](bool, std::unique_ptr<AsyncStreamSocket>) {}));
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(served.load(), 0);
  listener_->RemoveReadFd(fds[0]);
  close(fds[0]);
  close(fds[1]);
  close(holder);
}

TEST_F(KelMessageServerTest, StopListeningRefusesNewConnections) {
  StartServer();
  int before = ConnectTo(port_);
  ASSERT_GE(before, 0);
  ASSERT_TRUE(WaitFor([&] { return Accepted() == 1; }));
  server_->StopListening();
  EXPECT_EQ(ConnectTo(port_), -1);
  close(before);
}

// With the process out of descriptors, a waiting connection cannot be taken
// and would keep the listening socket readable: the server drops it (the
// client sees the end) instead of spinning on it, and serves again once
// descriptors are free.
TEST_F(KelMessageServerTest, ConnectionWaitingWhileOutOfDescriptorsIsDropped) {
  StartServer();
  // One connection first, so that nothing on the accept path does its first
  // time work (sanitizers' checks included) without descriptors.
  int warm_up = ConnectTo(port_);
  ASSERT_GE(warm_up, 0);
  ASSERT_TRUE(WaitFor([&] { return Accepted() == 1; }));
  close(warm_up);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  timeval patience{10, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none_left = saved;
  none_left.rlim_cur = lowest;  // every descriptor below the limit is taken
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none_left), 0);
  auto target = Ipv4("127.0.0.1", port_);
  const bool connected = connect(client, target.get(), sizeof(sockaddr_in)) == 0;
  char byte;
  const ssize_t got = connected ? read(client, &byte, 1) : -1;
  const int read_error = errno;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  close(client);
  ASSERT_TRUE(connected);
  EXPECT_TRUE(got == 0 || (got < 0 && read_error == ECONNRESET)) << "the connection was left waiting";
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_.size() >= 2;
  }));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(results_, (std::vector<bool>{true, false}));
  }
  int later = ConnectTo(port_);
  ASSERT_GE(later, 0);
  EXPECT_TRUE(WaitFor([&] { return Accepted() == 2; }));
  close(later);
}

}  // namespace
}  // namespace vantor_test
