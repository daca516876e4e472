#pragma once
// Controller of a wheel-legged robot (16 motors): joint states on
// "/RobotStateWheel", IMU samples on "/ImuData", joint commands on "/RobotCmdWheel".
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

class QUOR_EXPORT Wheellegged : public ApiBase {
 public:
  // The one instance; built on first use and never destroyed, because the
  // worker and the delivery threads may use it while the process exits.
  static Wheellegged* getInstance();

  Wheellegged(const Wheellegged& other);
  Wheellegged& operator=(const Wheellegged& other) = default;
  ~Wheellegged() override;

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

 private:
  Wheellegged();
};

}  // namespace kestsdk
