#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "messaging/async_socket.h"

namespace vantor {

class DescriptorListener;

// TCP listening endpoint on all IPv4 interfaces: hands every accepted
// connection, as a stream channel on the same listener, to the accept
// callback. Owns its listening sockets; held by a shared pointer. Start and
// StopListening run on the owner's thread, never on the listener thread;
// accepts and the callback run on the listener thread.
class KelMessageServer : public std::enable_shared_from_this<KelMessageServer> {
 public:
  using AcceptCallback = std::function<void(bool ok, std::unique_ptr<AsyncStreamSocket> socket)>;

  KelMessageServer(int port, std::shared_ptr<DescriptorListener> listener);
  // Closes listening sockets that StopListening did not.
  ~KelMessageServer();
  KelMessageServer(const KelMessageServer&) = delete;
  KelMessageServer& operator=(const KelMessageServer&) = delete;

  // True when listening on every address of the port. On failure everything
  // opened is closed again and the listener is stopped.
  bool Start(AcceptCallback callback);
  // Stops the listener (its whole loop) and closes the listening sockets.
  void StopListening();

 private:
  bool ListenOnAllInterfaces();
  void OnAccept(int fd);
  void DropWaitingConnection(int fd);
  void CloseListeningSockets();

  int port_;
  std::vector<int> listening_fds_;
  // Held in reserve while listening: out of descriptors, releasing it is the
  // only way to take a waiting connection (and close it).
  int spare_fd_ = -1;
  AcceptCallback accept_callback_;
  std::shared_ptr<DescriptorListener> listener_;
};

}  // namespace vantor
