// What a robot does once the node runs in one process: its worker thread
// and its end at shutdown, the simulator's visualisation feed, and topics
// that belong to the other robot type.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "kestsdk/point_foot.h"
#include "kestsdk/point_foot_sim.h"
#include "kestsdk/wheellegged.h"
#include "kestsdk/wheellegged_sim.h"
#include "quor/process/init.h"
#include "tests/kestsdk/robot_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/process_probe.h"

namespace {

using robottest::commandFor;
using robottest::describe;
using robottest::stateFor;
using testsupport::runInChild;
using testsupport::threadsNamed;
using testsupport::waitFor;

// Calls `visit` with the /proc folder and the name of each of this
// process's threads.
void forEachThread(const std::function<void(const std::string&, const std::string&)>& visit) {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream comm(task + "/comm");
    std::string name;
    std::getline(comm, name);
    visit(task, name);
  }
  closedir(dir);
}


// Times the named thread of this process has gone to sleep (its voluntary
// context switches), or -1 when there is no such thread.
long sleepsOfThread(const std::string& name) {
  long sleeps = -1;
  forEachThread([&](const std::string& task, const std::string& thread) {
    if (thread != name) return;
    std::ifstream status(task + "/status");
    const std::string key = "voluntary_ctxt_switches:";
    std::string line;
    while (std::getline(status, line)) {
      if (line.compare(0, key.size(), key) == 0) sleeps = std::stol(line.substr(key.size()));
    }
  });
  return sleeps;
}

// One row per robot class: its worker's name, its init and a publish that
// needs the node.
struct RobotCase {
  const char* worker;
  bool (*init)();
  bool (*publish)();
};
const RobotCase kRobots[] = {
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

TEST(RobotLifecycle, EachRobotHasOneNamedWorkerThatEndsWithTheNode) {
  for (const auto& c : kRobots) {
    SCOPED_TRACE(c.worker);
    const auto r = runInChild([&c] {
      CHILD_CHECK(threadsNamed(c.worker) == 0, 1);
      CHILD_CHECK(c.init(), 2);
      // The worker names itself once it runs.
      CHILD_CHECK(waitFor([&] { return threadsNamed(c.worker) == 1; }, std::chrono::seconds(10)), 3);
      quor::shutdown();
      CHILD_CHECK(waitFor([&] { return threadsNamed(c.worker) == 0; }, std::chrono::seconds(10)), 4);
      // After a shutdown publishing fails without a word.
      return c.publish() ? 5 : 0;
    });

    EXPECT_TRUE(r.exited && r.exit_code == 0) << describe(r);
    EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
  }
}

// With nothing arriving a worker sleeps until the node stops: over half a
// second it goes to sleep a handful of times at most, where a worker that
// polls each millisecond would do so hundreds of times. The bound is loose
// on purpose; the CPU figure itself is the idle_cpu benchmark's.
TEST(RobotLifecycle, AnIdleWorkerDoesNotWakeUp) {
  for (const auto& c : kRobots) {
    SCOPED_TRACE(c.worker);
    const auto r = runInChild([&c] {
      CHILD_CHECK(c.init(), 1);
      CHILD_CHECK(waitFor([&] { return sleepsOfThread(c.worker) >= 0; }, std::chrono::seconds(10)), 2);
      const long before = sleepsOfThread(c.worker);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the idle span measured
      const long after = sleepsOfThread(c.worker);
      std::printf("worker slept %ld times in 500 ms\n", after - before);
      return after - before <= 20 ? 0 : 3;
    });

    EXPECT_TRUE(r.exited && r.exit_code == 0) << describe(r);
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
    CHILD_CHECK(wheel->init("127.0.0.1"), 1);
    CHILD_CHECK(sim->init("127.0.0.1"), 2);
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
    CHILD_CHECK(got, 3);
    CHILD_CHECK(bad == 0, 4);
    return wheel_states == 0 ? 0 : 5;
  });

  EXPECT_TRUE(r.exited && r.exit_code == 0) << describe(r);
}

// A visualisation feed asked for before init is named as such and made by
// the first call once the node runs, rather than lost for good.
TEST(RobotLifecycle, AVisualisationFeedAskedBeforeInitIsMadeByALaterCall) {
  const auto r = runInChild([] {
    auto* sim = kestsdk::PointFootSim::getInstance();
    std::atomic<long> early{0}, later{0};
    sim->subscribeRobotStateForVis([&](const std::shared_ptr<const kestsdk::RobotState>&) { ++early; });
    CHILD_CHECK(sim->init("127.0.0.1"), 1);
    sim->subscribeRobotStateForVis([&](const std::shared_ptr<const kestsdk::RobotState>&) { ++later; });
    const bool got = waitFor(
        [&] {
          sim->publishRobotStateForSim(stateFor(6, 7));
          return later >= 3;
        },
        std::chrono::seconds(20));
    sim->subscribeRobotStateForVis(nullptr);
    CHILD_CHECK(got, 2);
    return early == 0 ? 0 : 3;
  });

  EXPECT_TRUE(r.exited && r.exit_code == 0) << describe(r);
  EXPECT_EQ(r.out, "ERROR: Please call init() before subscribeRobotStateForVis().\n");
}

// Commands published from two threads at once each leave whole: every one
// the simulator receives carries one number in all its fields.
TEST(RobotLifecycle, OverlappingCommandPublishesNeverMixTwoCommands) {
  const auto r = runInChild([] {
    auto* controller = kestsdk::Wheellegged::getInstance();
    auto* sim = kestsdk::WheelleggedSim::getInstance();
    std::atomic<long> received{0}, torn{0};
    robottest::CallbacksTakenBack taken_back(sim);
    sim->subscribeRobotCmdForSim([&](const std::shared_ptr<const kestsdk::RobotCmd>& c) {
      const float k = static_cast<float>(c->stamp);
      for (unsigned i = 0; i < 16; ++i) {
        if (c->q[i] != k || c->dq[i] != k || c->tau[i] != k || c->Kp[i] != k || c->Kd[i] != k ||
            c->mode[i] != static_cast<uint8_t>(c->stamp)) {
          ++torn;
        }
      }
      ++received;
    });
    CHILD_CHECK(controller->init("127.0.0.1"), 1);
    CHILD_CHECK(sim->init("127.0.0.1"), 2);
    std::atomic<bool> stop{false};
    auto publisher = [&](uint64_t first) {
      for (uint64_t k = first; !stop; k += 2) {
        kestsdk::RobotCmd cmd = commandFor(16, k % 200);
        const float v = static_cast<float>(k % 200);
        cmd.q.assign(16, v);
        cmd.dq.assign(16, v);
        cmd.tau.assign(16, v);
        cmd.Kp.assign(16, v);
        cmd.Kd.assign(16, v);
        cmd.mode.assign(16, static_cast<uint8_t>(k % 200));
        controller->publishRobotCmd(cmd);
      }
    };
    std::thread odd(publisher, 1), even(publisher, 2);
    const bool enough = waitFor([&] { return received >= 20000; }, std::chrono::seconds(20));
    stop = true;
    odd.join();
    even.join();
    CHILD_CHECK(enough, 3);
    return torn == 0 ? 0 : 4;
  });

  EXPECT_TRUE(r.exited && r.exit_code == 0) << describe(r);
}

}  // namespace
