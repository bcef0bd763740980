#include "connections/device_id.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <random>

namespace tovo {
namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr uint32_t kAlphabetSize = sizeof(kAlphabet) - 1;
constexpr size_t kDeviceIdLength = 10;

// Without a random device any unpredictable value will do: no part of the
// system depends on the particular seed.
uint32_t ReadSeed() {
  uint32_t value = 0;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  bool ok = false;
  if (fd >= 0) {
    ok = read(fd, &value, sizeof(value)) == static_cast<ssize_t>(sizeof(value));
    close(fd);
  }
  if (!ok) {
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    value = static_cast<uint32_t>(now) ^ (static_cast<uint32_t>(getpid()) << 16);
  }
  return value;
}

struct DeviceIdGenerator {
  std::mutex mutex;
  std::minstd_rand engine;  // x' = 48271 x mod (2^31 - 1)

  DeviceIdGenerator() {
    uint32_t seed = ReadSeed() % 2147483647u;
    engine.seed(seed == 0 ? 1 : seed);
  }

  // Rejection sampling: the engine yields 2147483646 equally likely values,
  // which is not a multiple of 62, so the top remainder is redrawn.
  uint32_t DrawIndex() {
    constexpr uint32_t kSpan = std::minstd_rand::max() - std::minstd_rand::min() + 1;
    constexpr uint32_t kLimit = kSpan - kSpan % kAlphabetSize;
    uint32_t r;
    do {
      r = static_cast<uint32_t>(engine()) - std::minstd_rand::min();
    } while (r >= kLimit);
    return r % kAlphabetSize;
  }
};

DeviceIdGenerator& Generator() {
  static DeviceIdGenerator generator;
  return generator;
}

// Seeds the engine while the library loads.
struct InitDeviceIdGenerator {
  InitDeviceIdGenerator() { Generator(); }
} init_device_id_generator;

}  // namespace

std::string GenerateDeviceId() {
  DeviceIdGenerator& generator = Generator();
  std::string id(kDeviceIdLength, '0');
  std::lock_guard<std::mutex> lock(generator.mutex);
  for (char& c : id) c = kAlphabet[generator.DrawIndex()];
  return id;
}

std::string MakeEndpointId(const std::string& device_id, int64_t client_id) {
  return device_id + ":" + std::to_string(client_id);
}

std::string ParseDeviceId(const std::string& endpoint_id) {
  size_t colon = endpoint_id.find(':');
  if (colon == std::string::npos) return std::string();
  return endpoint_id.substr(0, colon);
}

}  // namespace tovo
