#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runtime/export.h"

namespace tovo {

// Values and listener interfaces of the exported local-connection API. The
// values are plain copies; listeners are the application's, held by plain
// pointer and never owned by the library. Every callback and listener call
// runs on the reporting manager's worker thread.

struct ORLITH_EXPORT AppIdentifier {
  std::string identifier;
};

struct ORLITH_EXPORT StartAdvertisingResult {
  static constexpr int32_t kRegistered = 1;
  static constexpr int32_t kFailed = -1;

  int32_t status = 0;  // 0 until set; every result that reaches a callback has one
  std::string local_endpoint_name;
  std::string local_endpoint_id;
};

struct ORLITH_EXPORT EndpointDetails {
  std::string endpoint_id;
  std::string device_id;
  std::string name;
  std::string service_id;
};

struct ORLITH_EXPORT ConnectionRequest {
  std::string remote_endpoint_id;
  std::string remote_device_id;
  std::string remote_endpoint_name;
  std::vector<uint8_t> payload;
};

struct ORLITH_EXPORT ConnectionResponse {
  static constexpr int32_t kAccepted = 1;
  static constexpr int32_t kRejected = 2;
  static constexpr int32_t kNotSent = -4;

  std::string remote_endpoint_id;
  int32_t status = 0;
  std::vector<uint8_t> payload;
};

using StartAdvertisingCallback = std::function<void(int64_t client_id, const StartAdvertisingResult&)>;
using ConnectionRequestCallback = std::function<void(int64_t client_id, const ConnectionRequest&)>;
using ConnectionResponseCallback = std::function<void(int64_t client_id, const ConnectionResponse&)>;

// Told of endpoints found and lost by one discovery; implemented by the
// application and kept alive by it while the discovery runs.
class ORLITH_EXPORT IEndpointDiscoveryListener {
 public:
  virtual ~IEndpointDiscoveryListener() = default;
  virtual void OnEndpointFound(int64_t client_id, const EndpointDetails& endpoint) = 0;
  virtual void OnEndpointLost(int64_t client_id, const std::string& endpoint_id) = 0;
};

// Told of the messages and the end of one connection; implemented by the
// application and kept alive by it while the connection lasts.
class ORLITH_EXPORT IMessageListener {
 public:
  virtual ~IMessageListener() = default;
  virtual void OnMessageReceived(int64_t client_id, const std::string& remote_endpoint_id,
                                 const std::vector<uint8_t>& payload, bool reliable) = 0;
  // The peer ended the connection or stopped answering pings; a disconnect
  // asked for on this side is not reported.
  virtual void OnDisconnected(int64_t client_id, const std::string& remote_endpoint_id) = 0;
};

}  // namespace tovo
