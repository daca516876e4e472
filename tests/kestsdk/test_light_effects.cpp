// Light effects: the request of every effect number, numbers outside the
// table, and setRobotLightEffect of the point-foot robot against the test
// peripheral server.
#include "kestsdk/light_effects.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kestsdk/point_foot.h"
#include "quor/process/init.h"
#include "tests/quor/node/peripheral_test_server.h"
#include "tests/support/child_process.h"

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

// --- the point-foot robot against the test server ---

using namespace std::chrono_literals;
using testsupport::runInChild;

// An effect outside the table is named in a line and still asked, as a
// request of no device; the call gives the service's answer.
TEST(PointFootLightEffect, EffectsInTheTableAndOutsideItAreSentAndAnswered) {
  const auto result = runInChild(
      [] {
        svctest::ServerProcess server_process([] {
          quor::init("light_server", {}, quor::NODE_DDS, "", false);
          svctest::PeripheralTestServer server;
          // Until the last effect (dev_cmd 4) is in: the first effect may
          // have been asked more than once (see below).
          bool last_in = false;
          for (size_t n = 5; n <= 10 && !last_in; ++n) {
            CHILD_CHECK(server.waitForRequests(n, 50s), 2);
            last_in = server.requests().back().dev_cmd == 4;
          }
          // Anything sent after the last would show up here.
          quor::Duration(2.0).wallSleep();
          for (const auto& r : server.requests()) {
            std::printf("served dev_type=%d dev_cmd=%d data=%d,%d,%d n=%zu\n", r.dev_type, r.dev_cmd,
                        r.data.size() > 0 ? r.data[0] : -1, r.data.size() > 1 ? r.data[1] : -1,
                        r.data.size() > 2 ? r.data[2] : -1, r.data.size());
          }
          std::fflush(stdout);
          return 0;
        });
        CHILD_CHECK(server_process.started(), 9);
        kestsdk::PointFoot* sut = kestsdk::PointFoot::getInstance();
        CHILD_CHECK(sut->init("127.0.0.1"), 2);
        // The first call can go out before the server's reply writer has
        // found this process's reply reader; its answer is then lost (the
        // reply topic keeps no history), so the first effect may take a
        // second call.
        bool answered = false;
        for (int attempt = 0; attempt < 5 && !answered; ++attempt) answered = sut->setRobotLightEffect(0);
        CHILD_CHECK(answered, 5);
        CHILD_CHECK(sut->setRobotLightEffect(21), 3);
        CHILD_CHECK(sut->setRobotLightEffect(-1), 4);
        CHILD_CHECK(sut->setRobotLightEffect(13), 6);
        CHILD_CHECK(sut->setRobotLightEffect(20), 7);
        CHILD_CHECK(server_process.wait(30s) == 0, 8);
        return 0;
      },
      90s);

  ASSERT_TRUE(result.exited && result.exit_code == 0) << result.out << result.err;
  EXPECT_NE(result.out.find("ERROR: Unknow light effect type: 21.\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("ERROR: Unknow light effect type: -1.\n"), std::string::npos) << result.out;
  const std::string want =
      "served dev_type=2 dev_cmd=1 data=0,0,1 n=3\n"
      "served dev_type=0 dev_cmd=0 data=-1,-1,-1 n=0\n"
      "served dev_type=0 dev_cmd=0 data=-1,-1,-1 n=0\n"
      "served dev_type=2 dev_cmd=3 data=0,0,7 n=3\n"
      "served dev_type=2 dev_cmd=4 data=0,0,7 n=3\n";
  EXPECT_NE(result.out.find(want), std::string::npos) << result.out;
}

TEST(PointFootLightEffect, BeforeInitFalseAndReportedOnceASecond) {
  const auto result = runInChild(
      [] {
        kestsdk::PointFoot* sut = kestsdk::PointFoot::getInstance();
        CHILD_CHECK(!sut->setRobotLightEffect(0), 2);
        CHILD_CHECK(!sut->setRobotLightEffect(99), 3);
        return 0;
      },
      30s);

  ASSERT_TRUE(result.exited && result.exit_code == 0) << result.out << result.err;
  const std::string line = "ERROR: Please check PointFoot::init() method is called within the main function.\n";
  const size_t first = result.out.find(line);
  ASSERT_NE(first, std::string::npos) << result.out;
  EXPECT_EQ(result.out.find(line, first + 1), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("Unknow light effect"), std::string::npos) << result.out;
}

}  // namespace
