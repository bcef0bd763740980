// Uses every public header through the include path the orlith target gives,
// and one exported symbol of each. Constructing a manager opens no socket:
// nothing is advertised or discovered, so it runs on any machine.
#include <cctype>
#include <cstdio>
#include <sstream>
#include <string>

#include "connections/local_connection_manager.h"
#include "connections/local_connection_types.h"
#include "runtime/debug_string.h"
#include "runtime/enums.h"
#include "runtime/export.h"
#include "runtime/log_sink.h"

namespace {

int failures = 0;

void Check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    ++failures;
  }
}

bool IsDeviceId(const std::string& id) {
  if (id.size() != 10) return false;
  for (unsigned char c : id) {
    if (!std::isalnum(c)) return false;
  }
  return true;
}

}  // namespace

int main() {
  const std::string id = tovo::LocalConnectionManager::GenerateDeviceId();
  Check(IsDeviceId(id), "GenerateDeviceId gave \"" + id + "\"");

  {
    tovo::LocalConnectionManager manager(7, "orlith-consumer");
    Check(IsDeviceId(manager.GetLocalDeviceId()), "device id \"" + manager.GetLocalDeviceId() + "\"");
    Check(manager.GetLocalEndpointId() == manager.GetLocalDeviceId() + ":7",
          "endpoint id \"" + manager.GetLocalEndpointId() + "\"");
    manager.Stop();
  }

  const std::string timeout = tovo::DebugString(tovo::ResponseStatus::ERROR_TIMEOUT);
  Check(timeout == "ERROR_TIMEOUT", "DebugString(ERROR_TIMEOUT) gave \"" + timeout + "\"");
  std::ostringstream level;
  level << tovo::LogLevel::WARNING;
  Check(level.str() == "WARNING", "operator<<(WARNING) gave \"" + level.str() + "\"");
  tovo::DEFAULT_ON_LOG(tovo::LogLevel::INFO, "orlith_consumer: the default sink is reachable");

  if (failures == 0) std::printf("orlith_consumer: OK\n");
  return failures == 0 ? 0 : 1;
}
