// A controller and a simulator in two processes on loopback: commands go
// down, joint states, IMU samples, joystick readings and diagnostics come
// up, for both robot types.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestsdk/point_foot.h"
#include "kestsdk/point_foot_sim.h"
#include "kestsdk/wheellegged.h"
#include "kestsdk/wheellegged_sim.h"
#include "quor/msgs/sensor_msgs/joy.h"
#include "quor/node/publisher.h"
#include "quor/process/init.h"
#include "tests/kestsdk/robot_test_support.h"
#include "tests/support/child_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using robottest::describe;

// Stamps near today's, with odd nanoseconds: a trip through a double would
// change them.
constexpr uint64_t kBase = 1700000000123456789ull;
// Set in motor 0's mode of each command once the controller has seen enough; the simulator begins
// acknowledging when it sees it.
constexpr uint8_t kModeFinal = 7;
// Put into button 0 by the simulator to acknowledge, and looked for by the controller.
constexpr int32_t kAckButton = 99;

// motors is the vector length that both sides use for states and commands.
struct RobotPair {
  const char* name;
  kestsdk::ApiBase* (*controller)();
  kestsdk::ApiBase* (*simulator)();
  unsigned motors;
};
const RobotPair kPairs[] = {
    {"point-foot", [] { return static_cast<kestsdk::ApiBase*>(kestsdk::PointFoot::getInstance()); },
     [] { return static_cast<kestsdk::ApiBase*>(kestsdk::PointFootSim::getInstance()); }, 6},
    {"wheel-legged",
     [] { return static_cast<kestsdk::ApiBase*>(kestsdk::Wheellegged::getInstance()); },
     [] { return static_cast<kestsdk::ApiBase*>(kestsdk::WheelleggedSim::getInstance()); }, 16},
};

// Everything of state n derives from n, so a state mixed from two messages
// shows.
kestsdk::RobotState stateNumbered(unsigned motors, uint64_t n) {
  kestsdk::RobotState s;
  // The stamp carries n, so the reader can rebuild every expected field from it.
  s.stamp = kBase + n;
  for (unsigned i = 0; i < motors; ++i) {
    s.tau.push_back(static_cast<float>(n));
    // For example, n = 3 gives motor 2 a tau of 3, a q of 5 and a dq of -5.
    s.q.push_back(static_cast<float>(n) + static_cast<float>(i));
    s.dq.push_back(-static_cast<float>(n) - static_cast<float>(i));
  }
  return s;
}

bool stateIsWhole(const kestsdk::RobotState& s, unsigned motors) {
  if (s.tau.size() != motors || s.q.size() != motors || s.dq.size() != motors) return false;
  // If the stamp is below kBase, the unsigned subtraction wraps, so the fields cannot match and
  // the state counts as broken.
  const uint64_t n = s.stamp - kBase;
  for (unsigned i = 0; i < motors; ++i) {
    // Exact float comparison works because both sides evaluate the same float expressions.
    if (s.tau[i] != static_cast<float>(n)) return false;
    if (s.q[i] != static_cast<float>(n) + static_cast<float>(i)) return false;
    if (s.dq[i] != -static_cast<float>(n) - static_cast<float>(i)) return false;
  }
  return true;
}

kestsdk::RobotCmd commandNumbered(unsigned motors, uint64_t k, uint8_t mode) {
  kestsdk::RobotCmd c;
  c.stamp = kBase + k;
  for (unsigned i = 0; i < motors; ++i) {
    // Motor 0 carries the mode flag (0 or kModeFinal); each other motor carries its index, which
    // commandIsWhole checks from motor 1 on.
    c.mode.push_back(i == 0 ? mode : static_cast<uint8_t>(i));
    c.q.push_back(static_cast<float>(k));
    c.dq.push_back(static_cast<float>(k) + 0.5f * static_cast<float>(i));
    c.tau.push_back(-static_cast<float>(k));
    c.Kp.push_back(10.0f + static_cast<float>(i));
    c.Kd.push_back(0.25f * static_cast<float>(i));
  }
  return c;
}

bool commandIsWhole(const kestsdk::RobotCmd& c, unsigned motors) {
  if (c.mode.size() != motors || c.q.size() != motors || c.dq.size() != motors ||
      c.tau.size() != motors || c.Kp.size() != motors || c.Kd.size() != motors) {
    return false;
  }
  // For example, k = 4 gives motor 2 a q of 4, dq 5, tau -4, Kp 12 and Kd 0.5.
  const uint64_t k = c.stamp - kBase;
  for (unsigned i = 0; i < motors; ++i) {
    if (i > 0 && c.mode[i] != static_cast<uint8_t>(i)) return false;
    if (c.q[i] != static_cast<float>(k)) return false;
    if (c.dq[i] != static_cast<float>(k) + 0.5f * static_cast<float>(i)) return false;
    if (c.tau[i] != -static_cast<float>(k)) return false;
    if (c.Kp[i] != 10.0f + static_cast<float>(i)) return false;
    if (c.Kd[i] != 0.25f * static_cast<float>(i)) return false;
  }
  return true;
}

struct Options {
  // By default the simulator publishes every 2 ms, the state callback has no delay, and 20 states
  // must arrive before the final commands begin.
  std::chrono::microseconds sim_period{2000};
  std::chrono::milliseconds state_callback_delay{0};
  long want_states = 20;
};

// The simulator: publishes numbered states, IMU samples and joystick
// readings until a final command came, then acknowledges with a joystick
// button for a while. Its exit status says whether every command it saw was
// whole and newer than the one before.
int simulatorSide(const RobotPair& pair, const Options& opt) {
  kestsdk::ApiBase* sut = pair.simulator();
  std::atomic<long> commands{0}, bad{0};
  std::atomic<uint64_t> last_stamp{0};
  std::atomic<bool> final_seen{false};
  robottest::CallbacksTakenBack taken_back(sut);
  // Subscribed before init, so no command sent after start-up is missed.
  sut->subscribeRobotCmdForSim([&](const std::shared_ptr<const kestsdk::RobotCmd>& c) {
    // A command counts as bad if it is broken or its stamp is not strictly newer; last_stamp still
    // moves on to a bad one.
    if (!commandIsWhole(*c, pair.motors) || c->stamp <= last_stamp.load()) ++bad;
    last_stamp = c->stamp;
    ++commands;
    if (c->mode[0] == kModeFinal) final_seen = true;
  });
  CHILD_CHECK(sut->init("127.0.0.1"), 10);
  auto joystick = quor::advertise<quor::sensor_msgs::Joy>("/joystick", false, 50);

  const auto deadline = Clock::now() + std::chrono::seconds(40);
  auto ack_until = Clock::time_point::max();
  // Runs until the 40 s deadline, or until 3 s of acknowledging have passed; ack_until stays at
  // max until the final command is seen.
  for (uint64_t n = 1; Clock::now() < std::min(deadline, ack_until); ++n) {
    CHILD_CHECK(sut->publishRobotStateForSim(stateNumbered(pair.motors, n)), 11);
    kestsdk::ImuData imu;
    imu.stamp = kBase + n;
    imu.acc[0] = static_cast<float>(n);
    imu.gyro[2] = 0.5f;
    imu.quat[3] = 1.0f;
    CHILD_CHECK(sut->publishImuDataForSim(imu), 12);
    quor::sensor_msgs::Joy joy;
    // The controller expects this to arrive as 12 s and 345 ns, that is 12000000345.
    joy.header.stamp = quor::Time(12, 345);
    joy.axes.assign(8, 0.5f);
    joy.buttons.assign(11, 0);
    if (final_seen) {
      joy.buttons[0] = kAckButton;
      // Set only once, at the first publication after the final command, so acknowledging lasts 3
      // s.
      if (ack_until == Clock::time_point::max()) ack_until = Clock::now() + std::chrono::seconds(3);
    }
    joystick->publish(joy);
    std::this_thread::sleep_for(opt.sim_period);
  }
  std::printf("simulator: commands=%ld bad=%ld final=%d\n", commands.load(), bad.load(),
              final_seen.load() ? 1 : 0);
  // No final command gives 13; any bad command gives 14.
  CHILD_CHECK(final_seen, 13);
  return bad.load() == 0 ? 0 : 14;
}

// The controller: subscribes everything, sends numbered commands until it
// has seen enough of everything, then final commands until the simulator
// acknowledges.
int controllerSide(const RobotPair& pair, const Options& opt) {
  kestsdk::ApiBase* sut = pair.controller();
  std::atomic<long> states{0}, imus{0}, joys{0}, bad{0};
  std::atomic<uint64_t> last_state{0};
  std::atomic<bool> acked{false};
  std::mutex diag_mutex;
  std::vector<std::string> diags;
  robottest::CallbacksTakenBack taken_back(sut);

  // Kept in a variable because it is subscribed twice, before and after init.
  const kestsdk::SensorJoyCallback on_joy =
      [&](const std::shared_ptr<const kestsdk::SensorJoy>& j) {
        // The axis count, the button count and the stamp must arrive as the simulator set them.
        if (j->axes.size() != 8 || j->buttons.size() != 11 || j->stamp != 12000000345ull) ++bad;
        ++joys;
        if (!j->buttons.empty() && j->buttons[0] == kAckButton) acked = true;
      };
  // Before init there is no node: the subscription is refused with a line,
  // and the call after init makes it.
  sut->subscribeSensorJoy(on_joy);
  CHILD_CHECK(sut->init("127.0.0.1"), 10);
  taken_back.joystickToo();
  taken_back.diagnosticsToo();
  sut->subscribeRobotState([&](const std::shared_ptr<const kestsdk::RobotState>& s) {
    if (!stateIsWhole(*s, pair.motors) || s->stamp <= last_state.load()) ++bad;
    last_state = s->stamp;
    ++states;
    // The delay slows this callback down, for the coalescing case.
    std::this_thread::sleep_for(opt.state_callback_delay);
  });
  sut->subscribeImuData([&](const std::shared_ptr<const kestsdk::ImuData>& imu) {
    const uint64_t n = imu->stamp - kBase;
    if (imu->acc[0] != static_cast<float>(n) || imu->gyro[2] != 0.5f || imu->quat[3] != 1.0f) ++bad;
    ++imus;
  });
  sut->subscribeSensorJoy(on_joy);
  sut->subscribeDiagnosticValue([&](const std::shared_ptr<const kestsdk::DiagnosticValue>& d) {
    std::lock_guard<std::mutex> lock(diag_mutex);
    diags.push_back(d->name + ":" + std::to_string(d->level));
  });
  auto diagCount = [&] {
    std::lock_guard<std::mutex> lock(diag_mutex);
    return diags.size();
  };

  const auto deadline = Clock::now() + std::chrono::seconds(40);
  bool enough = false;
  for (uint64_t k = 1; Clock::now() < deadline && !acked; ++k) {
    // Once true, enough stays true, so every later command carries kModeFinal until the
    // acknowledgement comes.
    enough = enough || (states >= opt.want_states && imus > 0 && joys > 0 && diagCount() > 0);
    CHILD_CHECK(sut->publishRobotCmd(commandNumbered(pair.motors, k, enough ? kModeFinal : 0)), 11);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The lock is held while printing, because the diagnostics callback may still be adding entries.
  std::lock_guard<std::mutex> lock(diag_mutex);
  std::printf("controller: states=%ld imus=%ld joys=%ld bad=%ld acked=%d\n", states.load(),
              imus.load(), joys.load(), bad.load(), acked.load() ? 1 : 0);
  for (const auto& d : diags) std::printf("diag %s\n", d.c_str());
  CHILD_CHECK(acked, 12);
  CHILD_CHECK(bad.load() == 0, 13);
  // The simulator's start-up report, once.
  return diags == std::vector<std::string>{"calibration:0"} ? 0 : 14;
}

TEST(RobotExchange, CommandsStatesImuJoystickAndDiagnosticsTravelBetweenTwoProcesses) {
  for (const auto& pair : kPairs) {
    SCOPED_TRACE(pair.name);
    const Options opt;
    // runPair returns the simulator's result first and the controller's second, in the order of
    // its arguments.
    const auto results =
        robottest::runPair([&] { return simulatorSide(pair, opt); },
                           [&] { return controllerSide(pair, opt); }, std::chrono::seconds(60));

    EXPECT_TRUE(results.first.exited && results.first.exit_code == 0) << describe(results.first);
    EXPECT_TRUE(results.second.exited && results.second.exit_code == 0) << describe(results.second);
    // rfind from position 0 returns 0 only if the controller's output starts with the refused
    // subscription line, followed by init's info line.
    EXPECT_EQ(results.second.out.rfind("ERROR: Please call init() before subscribeSensorJoy().\n"
                                       "INFO: RobotIPAddress - \"127.0.0.1\"\n",
                                       0),
              0u)
        << results.second.out;
  }
}

// States at about 2 kHz into a callback that takes 5 ms: the worker hands
// on the newest each time, whole and newer than the one before.
TEST(RobotExchange, AFastStateStreamIsCoalescedForASlowCallback) {
  Options opt;
  // 0.5 ms between states is about 2 kHz; with 5 ms per callback, about ten states arrive during
  // each call.
  opt.sim_period = std::chrono::microseconds(500);
  opt.state_callback_delay = std::chrono::milliseconds(5);
  // 200 states at 5 ms each keeps the slow callback busy for at least a second before the final
  // commands.
  opt.want_states = 200;
  const RobotPair& pair = kPairs[0];

  const auto results =
      robottest::runPair([&] { return simulatorSide(pair, opt); },
                         [&] { return controllerSide(pair, opt); }, std::chrono::seconds(60));

  EXPECT_TRUE(results.first.exited && results.first.exit_code == 0) << describe(results.first);
  EXPECT_TRUE(results.second.exited && results.second.exit_code == 0) << describe(results.second);
}

}  // namespace
