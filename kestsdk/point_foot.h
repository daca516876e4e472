#pragma once
// Controller of a point-foot robot (6 motors): joint states on "/RobotStatePointFoot",
// IMU samples on "/ImuData", joint commands on "/RobotCmdPointFoot".
//
// One instance per process (getInstance). init checks the robot's address,
// joins the middleware on the interface in the robot's subnet and succeeds
// once per process; the state and IMU callbacks then run on this class's
// worker thread, newest sample first: samples that arrive while a callback
// runs are coalesced to the newest.
#include <string>

#include "kestsdk/api_base.h"
#include "quor/runtime/export.h"

namespace kestsdk {

class QUOR_EXPORT PointFoot : public ApiBase {
 public:
  // The one instance; built on first use and never destroyed, because the
  // worker and the delivery threads may use it while the process exits.
  static PointFoot* getInstance();

  PointFoot(const PointFoot& other);
  PointFoot& operator=(const PointFoot& other) = default;
  ~PointFoot() override;

  bool init(const std::string& ip) override;
  unsigned int getMotorNumber() override;
  void subscribeImuData(ImuDataCallback cb) override;
  void subscribeRobotState(RobotStateCallback cb) override;
  // False before this class's init (with a line at most once a second), after
  // a shutdown, on a vector whose length is not the motor count (one line
  // naming the first such vector), and when the command could not be sent.
  // Calls may overlap; they are serialised.
  bool publishRobotCmd(const RobotCmd& cmd) override;
  void subscribeSensorJoy(SensorJoyCallback cb) override;
  void subscribeDiagnosticValue(DiagnosticValueCallback cb) override;
  // Asks the robot's peripheral service for light effect 0 to 20 and waits
  // up to 3 s for the answer: true when it came. An effect outside the table
  // is named in a line and asked all the same, as a request of no device
  // (dev_type 0, dev_cmd 0, no data). False before this class's init (with
  // a line at most once a second) and after a shutdown, with nothing sent.
  bool setRobotLightEffect(int effect) override;

 private:
  PointFoot();
};

}  // namespace kestsdk
