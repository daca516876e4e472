#pragma once
// Helpers of the robot tests: well-formed values for a motor count, the
// lines a child printed, and two children on one DDS domain.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestsdk/api_base.h"
#include "kestsdk/data_types.h"
#include "tests/support/child_process.h"

namespace robottest {

inline kestsdk::RobotCmd commandFor(unsigned motors, uint64_t stamp = 0) {
  kestsdk::RobotCmd cmd;
  cmd.stamp = stamp;
  cmd.mode.assign(motors, 0);
  cmd.q.assign(motors, 0.0f);
  cmd.dq.assign(motors, 0.0f);
  cmd.tau.assign(motors, 0.0f);
  cmd.Kp.assign(motors, 0.0f);
  cmd.Kd.assign(motors, 0.0f);
  return cmd;
}

inline kestsdk::RobotState stateFor(unsigned motors, uint64_t stamp = 0) {
  kestsdk::RobotState state;
  state.stamp = stamp;
  state.tau.assign(motors, 0.0f);
  state.q.assign(motors, 0.0f);
  state.dq.assign(motors, 0.0f);
  return state;
}

using testsupport::describe;
using testsupport::runPair;

// Takes back every callback of `robot` when it goes, so callbacks that
// capture a child's locals never run after those are gone. Declare it after
// the locals the callbacks use.
class CallbacksTakenBack {
 public:
  explicit CallbacksTakenBack(kestsdk::ApiBase* robot) : robot_(robot) {}
  CallbacksTakenBack(const CallbacksTakenBack&) = delete;
  CallbacksTakenBack& operator=(const CallbacksTakenBack&) = delete;
  ~CallbacksTakenBack() {
    robot_->subscribeRobotState(nullptr);
    robot_->subscribeImuData(nullptr);
    robot_->subscribeRobotCmdForSim(nullptr);
    // These two would subscribe when nothing is subscribed yet; an empty
    // callback there only prints the no-node line before init.
    if (subscribed_joy_) robot_->subscribeSensorJoy(nullptr);
    if (subscribed_diag_) robot_->subscribeDiagnosticValue(nullptr);
  }
  void joystickToo() { subscribed_joy_ = true; }
  void diagnosticsToo() { subscribed_diag_ = true; }

 private:
  kestsdk::ApiBase* robot_;
  bool subscribed_joy_ = false;
  bool subscribed_diag_ = false;
};

}  // namespace robottest
