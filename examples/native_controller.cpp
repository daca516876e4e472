// The shape of a robot control program: start the SDK, register the
// callbacks, then send one joint command per cycle of a 500 Hz loop. Here
// every joint is held at a position that swings slowly, with PD gains.
//
//   native_controller [pointfoot|wheel] [robot address] [seconds]
//
// Defaults: pointfoot, 127.0.0.1 (the native_simulator on this host), run
// until Ctrl-C. Prints one line a second: states, IMU samples and joystick
// readings received, and the newest joint position of motor 0; diagnostics
// are printed as they come.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "kestsdk/point_foot.h"
#include "kestsdk/wheellegged.h"
#include "quor/process/init.h"
#include "quor/runtime/rate.h"
#include "quor/runtime/time.h"

int main(int argc, char** argv) {
  const std::string type = argc > 1 ? argv[1] : "pointfoot";
  const std::string ip = argc > 2 ? argv[2] : "127.0.0.1";
  const double seconds = argc > 3 ? std::atof(argv[3]) : 0.0;

  kestsdk::ApiBase* robot = nullptr;
  if (type == "pointfoot") {
    robot = kestsdk::PointFoot::getInstance();
  } else if (type == "wheel") {
    robot = kestsdk::Wheellegged::getInstance();
  } else {
    std::fprintf(stderr, "usage: %s [pointfoot|wheel] [robot address] [seconds]\n", argv[0]);
    return 2;
  }
  if (!robot->init(ip)) return 1;
  const unsigned motors = robot->getMotorNumber();

  // Callbacks run on the SDK's threads: keep them short, hand data on.
  std::atomic<long> states{0}, imus{0}, joys{0};
  std::atomic<float> q0{0.0f};
  robot->subscribeRobotState([&](const std::shared_ptr<const kestsdk::RobotState>& s) {
    if (!s->q.empty()) q0 = s->q[0];
    ++states;
  });
  robot->subscribeImuData([&](const std::shared_ptr<const kestsdk::ImuData>&) { ++imus; });
  robot->subscribeSensorJoy([&](const std::shared_ptr<const kestsdk::SensorJoy>&) { ++joys; });
  robot->subscribeDiagnosticValue([](const std::shared_ptr<const kestsdk::DiagnosticValue>& d) {
    std::printf("diagnostic %s: level %d, code %d, %s\n", d->name.c_str(), d->level, d->code,
                d->message.c_str());
    std::fflush(stdout);
  });

  kestsdk::RobotCmd cmd;
  cmd.mode.assign(motors, 0);
  cmd.q.assign(motors, 0.0f);
  cmd.dq.assign(motors, 0.0f);
  cmd.tau.assign(motors, 0.0f);
  cmd.Kp.assign(motors, 30.0f);
  cmd.Kd.assign(motors, 1.0f);

  const double start = quor::Time::monotonic().toSec();
  double last_report = start;
  quor::Rate rate(500.0);
  while (quor::nh()->ok()) {
    const double now = quor::Time::monotonic().toSec();
    if (seconds > 0 && now - start >= seconds) break;
    const float target = static_cast<float>(0.3 * std::sin(now - start));
    for (unsigned i = 0; i < motors; ++i) cmd.q[i] = target;
    cmd.stamp = quor::Time::now().toNsec();
    robot->publishRobotCmd(cmd);
    if (now - last_report >= 1.0) {
      last_report = now;
      std::printf("states %ld, imu %ld, joystick %ld, q[0] %.3f\n", states.load(), imus.load(),
                  joys.load(), static_cast<double>(q0.load()));
      std::fflush(stdout);
    }
    rate.sleep();
  }
  // The callbacks capture this function's locals: take them back before
  // those go. Each call returns once the old callback has stopped running.
  robot->subscribeRobotState(nullptr);
  robot->subscribeImuData(nullptr);
  robot->subscribeSensorJoy(nullptr);
  robot->subscribeDiagnosticValue(nullptr);
  return 0;
}
