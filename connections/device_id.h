#pragma once

#include <cstdint>
#include <string>

namespace tovo {

// Identifiers of devices and endpoints. Free functions without shared state,
// except the generator, whose process-wide engine is seeded while the library
// loads and guarded by one lock; all three may be called from any thread.

// A new device id: 10 letters of "0-9A-Za-z", each drawn without bias.
std::string GenerateDeviceId();

// The device id, ":", and the client id in decimal.
std::string MakeEndpointId(const std::string& device_id, int64_t client_id);

// The text before the first ":" of an endpoint id; empty when there is none.
std::string ParseDeviceId(const std::string& endpoint_id);

}  // namespace tovo
