// The robot interface without a running node: base behaviour, motor counts,
// singletons and the reports made before init.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kestsdk/api_base.h"
#include "kestsdk/point_foot.h"
#include "kestsdk/point_foot_sim.h"
#include "kestsdk/wheellegged.h"
#include "kestsdk/wheellegged_sim.h"
#include "tests/kestsdk/robot_test_support.h"
#include "tests/support/child_process.h"

namespace {

using robottest::commandFor;
using robottest::describe;
using robottest::stateFor;
using testsupport::runInChild;

// The body runs in a child through runInChild; its return value is the child's exit code, and r
// carries the exit status and the captured output. The child exits 0 only when every base call
// answered false and the motor count is 0.
TEST(ApiBase, BaseOperationsAnswerFalseAndPrintNothing) {
  const auto r = runInChild([] {
    kestsdk::ApiBase sut;
    bool any = sut.init("127.0.0.1");
    // Each step uses ||, so after the first true answer the later calls are skipped, and the child
    // still exits 1.
    any = any || sut.publishRobotCmd(commandFor(0));
    any = any || sut.publishRobotStateForSim(stateFor(0));
    any = any || sut.publishImuDataForSim(kestsdk::ImuData());
    any = any || sut.setRobotLightEffect(3);
    return (!any && sut.getMotorNumber() == 0) ? 0 : 1;
  });

  EXPECT_TRUE(r.exited && r.exit_code == 0) << describe(r);
  // Base operations must stay silent, unlike the robot classes' missing-init reports checked
  // below.
  EXPECT_EQ(r.out, "");
}

// Each singleton is given an operation this test expects it not to serve. Any true answer makes
// the child exit 1, and none may print anything.
TEST(ApiBase, OperationsOfTheOtherSideAnswerFalseAndPrintNothing) {
  const auto r = runInChild([] {
    bool any = kestsdk::Wheellegged::getInstance()->setRobotLightEffect(3);
    any = any || kestsdk::PointFootSim::getInstance()->publishRobotCmd(commandFor(6));
    any = any || kestsdk::WheelleggedSim::getInstance()->publishRobotCmd(commandFor(16));
    any = any || kestsdk::PointFoot::getInstance()->publishRobotStateForSim(stateFor(6));
    any = any || kestsdk::PointFoot::getInstance()->publishImuDataForSim(kestsdk::ImuData());
    any = any || kestsdk::Wheellegged::getInstance()->publishRobotStateForSim(stateFor(16));
    return any ? 1 : 0;
  });

  EXPECT_TRUE(r.exited && r.exit_code == 0) << describe(r);
  EXPECT_EQ(r.out, "");
}

// Each singleton is read through an ApiBase pointer. The PointFoot pair must report 6 and the
// Wheellegged pair 16, the same sizes given to commandFor and stateFor throughout.
TEST(RobotClasses, MotorCounts) {
  struct Case {
    const char* name;
    kestsdk::ApiBase* sut;
    unsigned want;
  };
  const Case kCases[] = {{"PointFoot", kestsdk::PointFoot::getInstance(), 6},
                         {"Wheellegged", kestsdk::Wheellegged::getInstance(), 16},
                         {"PointFootSim", kestsdk::PointFootSim::getInstance(), 6},
                         {"WheelleggedSim", kestsdk::WheelleggedSim::getInstance(), 16}};
  for (const auto& c : kCases) {
    // Adds the case name to any failure inside this iteration.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.sut->getMotorNumber(), c.want);
  }
}

// Eight threads ask for the PointFoot singleton as close together as possible. Every pointer they
// saw must equal the one read afterwards.
TEST(RobotClasses, GetInstanceFromManyThreadsGivesOneObject) {
  std::vector<std::thread> threads;
  std::vector<kestsdk::PointFoot*> seen(8, nullptr);
  std::atomic<bool> go{false};
  for (size_t i = 0; i < seen.size(); ++i) {
    // i is captured by value because the loop moves on. Each thread writes only its own element of
    // seen, so the writes never overlap.
    threads.emplace_back([&, i] {
      // Spins rather than sleeps, so all threads leave the wait almost together once go is set.
      while (!go) {
      }
      seen[i] = kestsdk::PointFoot::getInstance();
    });
  }
  go = true;
  // Joining every thread before reading seen makes their writes visible here.
  for (auto& t : threads) t.join();

  for (auto* p : seen) EXPECT_EQ(p, kestsdk::PointFoot::getInstance());
  // The casts are needed because the two pointer types differ. The simulator singleton must be a
  // separate object.
  EXPECT_NE(static_cast<void*>(kestsdk::PointFoot::getInstance()),
            static_cast<void*>(kestsdk::PointFootSim::getInstance()));
}

// Each robot class names itself in the missing-init line, and each
// operation keeps its own once-a-second limit.
TEST(RobotClasses, PublishingBeforeInitReportsOnceASecondPerOperation) {
  struct Case {
    const char* name;
    std::function<bool()> publish;
    const char* want;
  };
  const Case kCases[] = {
      {"PointFoot",
       [] { return kestsdk::PointFoot::getInstance()->publishRobotCmd(commandFor(6)); },
       "ERROR: Please check PointFoot::init() method is called within the main function."},
      {"Wheellegged",
       [] { return kestsdk::Wheellegged::getInstance()->publishRobotCmd(commandFor(16)); },
       "ERROR: Please check Wheellegged::init() method is called within the main function."},
      {"PointFootSim state",
       [] { return kestsdk::PointFootSim::getInstance()->publishRobotStateForSim(stateFor(6)); },
       "ERROR: Please check PointFootSim::init() method is called within the main function."},
      {"PointFootSim imu",
       [] {
         return kestsdk::PointFootSim::getInstance()->publishImuDataForSim(kestsdk::ImuData());
       },
       "ERROR: Please check PointFootSim::init() method is called within the main function."},
      {"WheelleggedSim state",
       [] { return kestsdk::WheelleggedSim::getInstance()->publishRobotStateForSim(stateFor(16)); },
       "ERROR: Please check WheelleggedSim::init() method is called within the main function."},
      {"WheelleggedSim imu",
       [] {
         return kestsdk::WheelleggedSim::getInstance()->publishImuDataForSim(kestsdk::ImuData());
       },
       "ERROR: Please check WheelleggedSim::init() method is called within the main function."},
  };
  // Each case runs in a fresh child, so every once-a-second limit starts unused. Of 100 quick
  // calls, all must answer false, or CHILD_CHECK gives exit code 1. Only the first call may print
  // a line.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto r = runInChild([&c] {
      for (int i = 0; i < 100; ++i) {
        CHILD_CHECK(!c.publish(), 1);
      }
      return 0;
    });

    EXPECT_TRUE(r.exited && r.exit_code == 0) << describe(r);
    EXPECT_EQ(r.out, std::string(c.want) + "\n");
  }
}

// The calls alternate state, IMU, state, IMU. Each operation reports on its first call and stays
// quiet on its second within the same second. That gives two lines, where one shared limit would
// give one.
TEST(RobotClasses, TheTwoSimulatorPublishesThrottleIndependently) {
  const auto r = runInChild([] {
    auto* sut = kestsdk::PointFootSim::getInstance();
    sut->publishRobotStateForSim(stateFor(6));
    sut->publishImuDataForSim(kestsdk::ImuData());
    sut->publishRobotStateForSim(stateFor(6));
    sut->publishImuDataForSim(kestsdk::ImuData());
    return 0;
  });

  const std::string line =
      "ERROR: Please check PointFootSim::init() method is called within the main function.\n";
  EXPECT_EQ(r.out, line + line) << describe(r);
}

// Three different subscriptions are made before init, each once. The expected output holds one
// line per call, in call order.
TEST(RobotClasses, JoystickAndDiagnosticsSubscriptionsBeforeInitAreReported) {
  const auto r = runInChild([] {
    auto* sut = kestsdk::PointFoot::getInstance();
    sut->subscribeSensorJoy([](const std::shared_ptr<const kestsdk::SensorJoy>&) {});
    sut->subscribeDiagnosticValue([](const std::shared_ptr<const kestsdk::DiagnosticValue>&) {});
    kestsdk::PointFootSim::getInstance()->subscribeRobotStateForVis(
        [](const std::shared_ptr<const kestsdk::RobotState>&) {});
    return 0;
  });

  EXPECT_TRUE(r.exited && r.exit_code == 0) << describe(r);
  // Each line names the subscribe method that was called, rather than the robot class.
  EXPECT_EQ(r.out,
            "ERROR: Please call init() before subscribeSensorJoy().\n"
            "ERROR: Please call init() before subscribeDiagnosticValue().\n"
            "ERROR: Please call init() before subscribeRobotStateForVis().\n");
}

}  // namespace
