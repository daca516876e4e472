#pragma once
// Simulator side of a point-foot robot (6 motors): receives the joint
// commands on "/RobotCmdPointFoot" and publishes joint states on
// "/RobotStatePointFoot" and IMU samples on "/ImuData", so a controller runs
// unchanged against it.
//
// One instance per process (getInstance). init succeeds once per process;
// the command callback then runs on this class's worker thread, newest
// command first: commands that arrive while it runs are coalesced to the
// newest.
#include <string>

#include "kestsdk/api_base.h"
#include "quor/runtime/export.h"

namespace kestsdk {

class QUOR_EXPORT PointFootSim : public ApiBase {
 public:
  // The one instance; built on first use and never destroyed, because the
  // worker and the delivery threads may use it while the process exits.
  static PointFootSim* getInstance();

  PointFootSim(const PointFootSim& other);
  PointFootSim& operator=(const PointFootSim& other) = default;
  ~PointFootSim() override;

  // `ip` is the middleware's address list, used unchanged (for example
  // "127.0.0.1" for a simulator on the controller's host). Also reports a
  // "calibration" diagnostic of level OK once the node runs.
  bool init(const std::string& ip) override;
  unsigned int getMotorNumber() override;
  void subscribeRobotCmdForSim(RobotCmdCallback cb) override;
  // False before this class's init (with a line at most once a second),
  // after a shutdown, on a vector whose length is not the motor count (one
  // line naming the first such vector: tau, q, dq), and when the state could
  // not be sent. Calls may overlap; they are serialised.
  bool publishRobotStateForSim(const RobotState& state) override;
  // As above, without size checks: the arrays have fixed lengths.
  bool publishImuDataForSim(const ImuData& imu) override;

  // Follows the joint states on "/RobotStatePointFoot" (its own output and
  // any other publisher's) on the delivery thread. Subscribes once per
  // process, then stores `cb`. Called while no node runs it subscribes
  // nothing and prints "ERROR: Please call init() before
  // subscribeRobotStateForVis()."; a later call once the node runs subscribes.
  void subscribeRobotStateForVis(RobotStateCallback cb);

 private:
  PointFootSim();
};

}  // namespace kestsdk
