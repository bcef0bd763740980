#include "connections/device_id.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace tovo {
namespace {

const std::string kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

TEST(DeviceIdTest, GeneratedIdsAreTenLettersOfTheAlphabetWithEvenFrequencies) {
  constexpr int kIds = 31000;  // 500 expected per letter and position
  std::array<std::array<int, 62>, 10> counts{};
  for (int i = 0; i < kIds; ++i) {
    std::string id = GenerateDeviceId();
    ASSERT_EQ(id.size(), 10u);
    for (size_t p = 0; p < id.size(); ++p) {
      size_t letter = kAlphabet.find(id[p]);
      ASSERT_NE(letter, std::string::npos) << "position " << p << " holds byte " << int(id[p]);
      ++counts[p][letter];
    }
  }
  // Far outside any plausible deviation of a uniform draw (sd about 22),
  // while a bias such as a plain remainder of a small range would show.
  for (size_t p = 0; p < counts.size(); ++p) {
    for (size_t letter = 0; letter < 62; ++letter) {
      EXPECT_GT(counts[p][letter], 380) << "position " << p << " letter " << kAlphabet[letter];
      EXPECT_LT(counts[p][letter], 620) << "position " << p << " letter " << kAlphabet[letter];
    }
  }
  EXPECT_NE(GenerateDeviceId(), GenerateDeviceId());
}

TEST(DeviceIdTest, EndpointIds) {
  struct Case {
    std::string device_id;
    int64_t client_id;
    std::string endpoint_id;
  };
  const Case cases[] = {
      {"Ab3", 0, "Ab3:0"},
      {"Ab3", -5, "Ab3:-5"},
      {"Ab3", INT64_MAX, "Ab3:9223372036854775807"},
      {"Ab3", INT64_MIN, "Ab3:-9223372036854775808"},
      {"", 4, ":4"},
      {"x:y", 1, "x:y:1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MakeEndpointId(c.device_id, c.client_id), c.endpoint_id);
  }
}

TEST(DeviceIdTest, ParseDeviceId) {
  const std::pair<std::string, std::string> cases[] = {
      {"Ab3:12", "Ab3"}, {"Ab3", ""}, {":12", ""}, {"", ""}, {"a:b:7", "a"}, {"x:y:1", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDeviceId(c.first), c.second) << c.first;
}

}  // namespace
}  // namespace tovo
