// What a robot does once the node runs in one process: its worker thread
// and its end at shutdown, the simulator's visualisation feed, and topics
// that belong to the other robot type.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "kestsdk/point_foot.h"
#include "kestsdk/point_foot_sim.h"
#include "kestsdk/wheellegged.h"
#include "kestsdk/wheellegged_sim.h"
#include "quor/runtime/init.h"
#include "tests/kestsdk/robot_test_support.h"
#include "tests/support/child_process.h"

namespace {

using robottest::commandFor;
using robottest::describe;
using robottest::stateFor;
using testsupport::runInChild;
using testsupport::waitFor;

// Number of this process's threads with the given name.
int threadsNamed(const std::string& name) {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) ++count;
  }
  closedir(dir);
  return count;
}

TEST(RobotLifecycle, EachRobotHasOneNamedWorkerThatEndsWithTheNode) {
  struct Case {
    const char* worker;
    bool (*init)();
    bool (*publish)();
  };
  const Case kCases[] = {
      {"kest_pointfoot", [] { return kestsdk::PointFoot::getInstance()->init("127.0.0.1"); },
       [] { return kestsdk::PointFoot::getInstance()->publishRobotCmd(commandFor(6)); }},
      {"kest_wheel", [] { return kestsdk::Wheellegged::getInstance()->init("127.0.0.1"); },
       [] { return kestsdk::Wheellegged::getInstance()->publishRobotCmd(commandFor(16)); }},
      {"kest_pf_sim", [] { return kestsdk::PointFootSim::getInstance()->init("127.0.0.1"); },
       [] {
         return kestsdk::PointFootSim::getInstance()->publishRobotStateForSim(stateFor(6)) ||
                kestsdk::PointFootSim::getInstance()->publishImuDataForSim(kestsdk::ImuData());
       }},
      {"kest_wheel_sim", [] { return kestsdk::WheelleggedSim::getInstance()->init("127.0.0.1"); },
       [] {
         return kestsdk::WheelleggedSim::getInstance()->publishRobotStateForSim(stateFor(16)) ||
                kestsdk::WheelleggedSim::getInstance()->publishImuDataForSim(kestsdk::ImuData());
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.worker);
    const auto r = runInChild([&c] {
      if (threadsNamed(c.worker) != 0) return 1;
      if (!c.init()) return 2;
      // The worker names itself once it runs.
      if (!waitFor([&] { return threadsNamed(c.worker) == 1; }, std::chrono::seconds(10))) return 3;
      quor::shutdown();
      if (!waitFor([&] { return threadsNamed(c.worker) == 0; }, std::chrono::seconds(10))) return 4;
      // After a shutdown publishing fails without a word.
      return c.publish() ? 5 : 0;
    });

    EXPECT_TRUE(r.exited && r.exit_code == 0) << describe(r);
    EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
  }
}

// The simulator's own states come back on the visualisation feed (vd is not
// part of a RobotState; the stamp is exact), while a wheel-legged
// controller in the same process never sees point-foot states.
TEST(RobotLifecycle, TheVisualisationFeedFollowsPointFootStatesOnly) {
  const auto r = runInChild([] {
    auto* sim = kestsdk::PointFootSim::getInstance();
    auto* wheel = kestsdk::Wheellegged::getInstance();
    std::atomic<long> wheel_states{0}, vis_states{0}, bad{0};
    wheel->subscribeRobotState(
        [&](const std::shared_ptr<const kestsdk::RobotState>&) { ++wheel_states; });
    if (!wheel->init("127.0.0.1")) return 1;
    if (!sim->init("127.0.0.1")) return 2;
    constexpr uint64_t kStamp = 1700000000123456789ull;
    sim->subscribeRobotStateForVis([&](const std::shared_ptr<const kestsdk::RobotState>& s) {
      if (s->stamp != kStamp || s->q.size() != 6 || s->dq.size() != 6 || s->tau.size() != 6 ||
          s->q[5] != 5.0f || s->dq[5] != -5.0f || s->tau[0] != 1.5f) {
        ++bad;
      }
      ++vis_states;
    });
    kestsdk::RobotState state = stateFor(6, kStamp);
    for (unsigned i = 0; i < 6; ++i) {
      state.q[i] = static_cast<float>(i);
      state.dq[i] = -static_cast<float>(i);
      state.tau[i] = 1.5f;
    }
    const bool got = waitFor(
        [&] {
          sim->publishRobotStateForSim(state);
          return vis_states >= 10;
        },
        std::chrono::seconds(20));
    // Taken back before the counters go.
    sim->subscribeRobotStateForVis(nullptr);
    wheel->subscribeRobotState(nullptr);
    if (!got) return 3;
    if (bad != 0) return 4;
    return wheel_states == 0 ? 0 : 5;
  });

  EXPECT_TRUE(r.exited && r.exit_code == 0) << describe(r);
}

}  // namespace
