// Light effects: the request of every effect number, numbers outside the
// table, and setRobotLightEffect of the point-foot robot against the test
// peripheral server.
#include "kestsdk/light_effects.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

namespace {

using quor::peripheral::PeripheralSrvRequest;

TEST(LightEffects, EveryEffectMapsToItsColourAndPattern) {
  struct Case {
    int effect;
    int8_t dev_cmd;
    uint8_t pattern;
  };
  const Case kCases[] = {
      {0, 1, 1},  {1, 1, 2},  {2, 1, 3},  {3, 1, 4},  {4, 1, 5},  {5, 1, 6},  {6, 1, 7},
      {7, 3, 1},  {8, 3, 2},  {9, 3, 3},  {10, 3, 4}, {11, 3, 5}, {12, 3, 6}, {13, 3, 7},
      {14, 4, 1}, {15, 4, 2}, {16, 4, 3}, {17, 4, 4}, {18, 4, 5}, {19, 4, 6}, {20, 4, 7},
  };
  ASSERT_EQ(sizeof(kCases) / sizeof(kCases[0]), static_cast<size_t>(kestsdk::kLightEffectCount));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.effect);
    PeripheralSrvRequest sut;
    sut.id = 77;

    ASSERT_TRUE(kestsdk::lightEffectRequest(c.effect, &sut));

    EXPECT_EQ(sut.dev_type, 2);
    EXPECT_EQ(sut.dev_cmd, c.dev_cmd);
    EXPECT_EQ(sut.data, (std::vector<uint8_t>{0, 0, c.pattern}));
    // The id belongs to the service client.
    EXPECT_EQ(sut.id, 77u);
  }
}

TEST(LightEffects, EffectsOutsideTheTableGiveNoRequest) {
  for (int effect : {-1, 21, 22, 100, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(effect);
    PeripheralSrvRequest sut;
    sut.dev_type = 5;
    sut.dev_cmd = 6;
    sut.data = {9};

    EXPECT_FALSE(kestsdk::lightEffectRequest(effect, &sut));

    EXPECT_EQ(sut.dev_type, 5);
    EXPECT_EQ(sut.dev_cmd, 6);
    EXPECT_EQ(sut.data, std::vector<uint8_t>{9});
  }
}

TEST(LightEffects, NoRequestObjectIsRefused) { EXPECT_FALSE(kestsdk::lightEffectRequest(0, nullptr)); }

}  // namespace
