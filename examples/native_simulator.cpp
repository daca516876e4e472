// A stand-in robot for trying a controller without hardware: it receives
// joint commands and answers with joint states and IMU samples at 500 Hz.
// Each joint moves a step toward its commanded position, so a controller
// sees its commands take effect.
//
//   native_simulator [pointfoot|wheel] [address list] [seconds]
//
// Defaults: pointfoot, 127.0.0.1 (a controller on this host), run until
// Ctrl-C. Prints one line a second with the number of commands received.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kestsdk/point_foot_sim.h"
#include "kestsdk/wheellegged_sim.h"
#include "quor/process/init.h"
#include "quor/runtime/rate.h"
#include "quor/runtime/time.h"

int main(int argc, char** argv) {
  const std::string type = argc > 1 ? argv[1] : "pointfoot";
  const std::string ip_list = argc > 2 ? argv[2] : "127.0.0.1";
  const double seconds = argc > 3 ? std::atof(argv[3]) : 0.0;

  kestsdk::ApiBase* robot = nullptr;
  if (type == "pointfoot") {
    robot = kestsdk::PointFootSim::getInstance();
  } else if (type == "wheel") {
    robot = kestsdk::WheelleggedSim::getInstance();
  } else {
    std::fprintf(stderr, "usage: %s [pointfoot|wheel] [address list] [seconds]\n", argv[0]);
    return 2;
  }
  const unsigned motors = robot->getMotorNumber();

  // The newest command, written by the SDK's worker, read by the loop.
  std::mutex cmd_mutex;
  std::shared_ptr<const kestsdk::RobotCmd> cmd;
  std::atomic<long> received{0};
  robot->subscribeRobotCmdForSim([&](const std::shared_ptr<const kestsdk::RobotCmd>& c) {
    std::lock_guard<std::mutex> lock(cmd_mutex);
    cmd = c;
    ++received;
  });
  if (!robot->init(ip_list)) {
    std::fprintf(stderr, "init failed\n");
    return 1;
  }

  kestsdk::RobotState state;
  state.tau.assign(motors, 0.0f);
  state.q.assign(motors, 0.0f);
  state.dq.assign(motors, 0.0f);
  kestsdk::ImuData imu;
  imu.quat[0] = 1.0f;
  imu.acc[2] = 9.81f;

  const double start = quor::Time::monotonic().toSec();
  double last_report = start;
  quor::Rate rate(500.0);
  while (quor::nh()->ok()) {
    const double now = quor::Time::monotonic().toSec();
    if (seconds > 0 && now - start >= seconds) break;
    std::shared_ptr<const kestsdk::RobotCmd> c;
    {
      std::lock_guard<std::mutex> lock(cmd_mutex);
      c = cmd;
    }
    for (unsigned i = 0; c && i < motors && i < c->q.size(); ++i) {
      const float step = 0.05f * (c->q[i] - state.q[i]);
      state.dq[i] = step * 500.0f;
      state.q[i] += step;
      state.tau[i] = c->tau.size() > i ? c->tau[i] : 0.0f;
    }
    state.stamp = quor::Time::now().toNsec();
    imu.stamp = state.stamp;
    robot->publishRobotStateForSim(state);
    robot->publishImuDataForSim(imu);
    if (now - last_report >= 1.0) {
      last_report = now;
      std::printf("commands received: %ld\n", received.load());
      std::fflush(stdout);
    }
    rate.sleep();
  }
  // The callback captures this function's locals: take it back before they
  // go. The call returns once the old callback has stopped running.
  robot->subscribeRobotCmdForSim(nullptr);
  return 0;
}
