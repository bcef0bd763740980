#include "messaging/kel_message_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "messaging/descriptor_listener.h"
#include "messaging/posix_async_socket_tcp.h"
#include "messaging/posix_io.h"
#include "runtime/log.h"

namespace vantor {
namespace {
constexpr int kBacklog = 16;
}  // namespace

KelMessageServer::KelMessageServer(int port, std::shared_ptr<DescriptorListener> listener)
    : port_(port), listener_(std::move(listener)) {}

KelMessageServer::~KelMessageServer() { CloseListeningSockets(); }

bool KelMessageServer::Start(AcceptCallback callback) {
  // In place before any socket is registered: a connection may be reported at once.
  accept_callback_ = std::move(callback);
  bool ok = ListenOnAllInterfaces();
  if (!ok) StopListening();
  return ok;
}

bool KelMessageServer::ListenOnAllInterfaces() {
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  int status = getaddrinfo(nullptr, std::to_string(port_).c_str(), &hints, &addresses);
  if (status != 0) {
    tovo::LogWrapper().stream() << "Error getting addresses: " << gai_strerror(status);
    return false;
  }
  for (addrinfo* a = addresses; a; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    sockaddr_in in;
    memcpy(&in, a->ai_addr, sizeof(in));
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text));
    tovo::LogWrapper().stream() << "Interface: " << text << " " << ntohs(in.sin_port);
  }
  bool ok = true;
  for (addrinfo* a = addresses; a && ok; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0) {
      tovo::LogWrapper().stream() << "Error creating socket";
      ok = false;
      break;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
      tovo::LogWrapper().stream() << "Error binding socket " << ErrnoText(errno);
      close(fd);
      ok = false;
      break;
    }
    if (listen(fd, kBacklog) != 0) {
      // The host process goes on; the caller learns it from Start.
      tovo::LogWrapper().stream() << "Unable to listen";
      close(fd);
      ok = false;
      break;
    }
    listening_fds_.push_back(fd);
    std::weak_ptr<KelMessageServer> weak = weak_from_this();
    listener_->AddReadFd(fd, "Listen socket", [weak](int ready) {
      if (auto server = weak.lock()) server->OnAccept(ready);
    });
  }
  freeaddrinfo(addresses);
  if (ok) spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  return ok;
}

void KelMessageServer::OnAccept(int fd) {
  auto peer = std::make_shared<sockaddr>();
  socklen_t length = sizeof(sockaddr_in);
  int sock = accept(fd, peer.get(), &length);
  if (sock < 0) {
    if (errno == EMFILE || errno == ENFILE) DropWaitingConnection(fd);
    if (accept_callback_) accept_callback_(false, nullptr);
    tovo::LogWrapper().stream() << "Unable to accept!";
    return;
  }
  auto channel = std::make_unique<PosixAsyncSocketTcp>(sock, listener_, std::move(peer));
  if (accept_callback_) accept_callback_(true, std::move(channel));
}

// The connection stays queued, and the listening socket readable, until it is
// taken: without a descriptor for it the loop would come back here at once.
void KelMessageServer::DropWaitingConnection(int fd) {
  if (spare_fd_ < 0) return;
  close(spare_fd_);
  int sock = accept(fd, nullptr, nullptr);
  if (sock >= 0) close(sock);
  spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void KelMessageServer::StopListening() {
  listener_->Stop();
  CloseListeningSockets();
}

void KelMessageServer::CloseListeningSockets() {
  for (int fd : listening_fds_) {
    listener_->RemoveReadFd(fd);
    close(fd);
  }
  listening_fds_.clear();
  if (spare_fd_ >= 0) close(spare_fd_);
  spare_fd_ = -1;
}

}  // namespace vantor
