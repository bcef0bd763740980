#pragma once

// A gtest fixture for tests that run one device program per namespace of a
// Netns (tests/harness/netns.h). Owns the Netns and the devices; used on the
// test's own thread.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/netns.h"

namespace orlith_test {

class DeviceFixture : public ::testing::Test {
 protected:
  // Starts device i with argv(i) for i in [0, count) and waits up to `ready`
  // for each one's "ready"; false, with a test failure, when the namespaces
  // or a device do not come up.
  bool StartDevices(int count, const std::function<std::vector<std::string>(int)>& argv,
                    std::chrono::milliseconds ready) {
    net_ = std::make_unique<Netns>(count);
    if (!net_->ok()) {
      ADD_FAILURE() << net_->error();
      return false;
    }
    devices_.clear();
    for (int i = 0; i < count; ++i) {
      devices_.push_back(net_->Start(i, argv(i)));
      if (!devices_.back() || !devices_.back()->Expect("ready", ready)) {
        ADD_FAILURE() << "device " << i << " did not start";
        return false;
      }
    }
    return true;
  }

  // Every device still running gets EOF on its stdin: it stops what it runs
  // and must exit with status 0 (no hang; under a sanitizer, no report).
  // Devices that have exited already are left alone: a test may have ended
  // one itself, and one that crashed has failed its test's expectations.
  void TearDown() override {
    for (auto& device : devices_) {
      if (!device || device->Wait(std::chrono::milliseconds(0))) continue;
      device->CloseStdin();
      EXPECT_EQ(device->Wait(std::chrono::seconds(30)), std::optional<int>(0))
          << "device " << device->pid();
    }
  }

  DeviceProcess& Device(int i) { return *devices_[i]; }

  std::unique_ptr<Netns> net_;
  std::vector<std::unique_ptr<DeviceProcess>> devices_;
};

}  // namespace orlith_test
