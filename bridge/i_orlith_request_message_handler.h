#pragma once

#include <functional>

#include "connections/jni/orlith_ipc.pb.h"

namespace tovo_orlith {

// What the Java side can ask of the library, one operation per IPC request and
// command. Called on the IPC dispatch thread, one frame at a time. Each request
// operation answers by calling its response function exactly once; the
// arguments are the handler's own copies.
class IOrlithRequestMessageHandler {
 public:
  virtual void Handle(CreateLocalConnectionManagerRequest request,
                      std::function<void(CreateLocalConnectionManagerResponse)> respond) = 0;
  virtual void Handle(DeleteLocalConnectionManagerRequest request,
                      std::function<void(DeleteLocalConnectionManagerResponse)> respond) = 0;
  virtual void Handle(StartAdvertisingRequest request,
                      std::function<void(StartAdvertisingResponse)> respond) = 0;
  virtual void Handle(StopAdvertisingRequest request,
                      std::function<void(StopAdvertisingResponse)> respond) = 0;
  virtual void Handle(StartDiscoveryRequest request,
                      std::function<void(StartDiscoveryResponse)> respond) = 0;
  virtual void Handle(StopDiscoveryRequest request,
                      std::function<void(StopDiscoveryResponse)> respond) = 0;
  virtual void Handle(SendConnectionRequestRequest request,
                      std::function<void(SendConnectionRequestResponse)> respond) = 0;
  virtual void Handle(AcceptConnectionRequestRequest request,
                      std::function<void(AcceptConnectionRequestResponse)> respond) = 0;
  virtual void Handle(RejectConnectionRequestRequest request,
                      std::function<void(RejectConnectionRequestResponse)> respond) = 0;
  virtual void Handle(CommandSendReliableMessage command) = 0;
  virtual void Handle(CommandSendUnreliableMessage command) = 0;
  virtual void Handle(DisconnectFromEndpointRequest request,
                      std::function<void(DisconnectFromEndpointResponse)> respond) = 0;
  virtual void Handle(StopAllEndpointsRequest request,
                      std::function<void(StopAllEndpointsResponse)> respond) = 0;
  virtual ~IOrlithRequestMessageHandler() = default;
};

}  // namespace tovo_orlith
