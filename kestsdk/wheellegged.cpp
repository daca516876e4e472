#include "kestsdk/wheellegged.h"

#include <utility>

#include "kestsdk/controller_core.h"
#include "platform/timer_resolution.h"

namespace kestsdk {

namespace {

constexpr unsigned kMotors = 16;
const ControllerSpec kSpec{"Wheellegged", kMotors, "/RobotStateWheel", "/RobotCmdWheel",
                           "kest_wheel"};

// Built by the one instance's constructor, before getInstance returns it.
ControllerCore* g_core = nullptr;

}  // namespace

Wheellegged* Wheellegged::getInstance() {
  static Wheellegged* const instance = new Wheellegged();
  return instance;
}

Wheellegged::Wheellegged() {
  platform::beginTimerResolution(1);
  g_core = new ControllerCore(
      kSpec, this,
      [this](const quor::controller_msgs::JointState& msg) { deliverRobotState(msg); },
      [this](const quor::controller_msgs::IMUData& msg) { deliverImuData(msg); });
}

Wheellegged::Wheellegged(const Wheellegged& other) : ApiBase(other) {
  platform::beginTimerResolution(1);
}

Wheellegged::~Wheellegged() {
  // First, while the object is whole: every source that hands values to it
  // stops, and what they hand over on other threads ends, before any part
  // of it (this class's first) goes.
  g_core->forgetOwner(this);
  platform::endTimerResolution(1);
}

bool Wheellegged::init(const std::string& ip) { return g_core->init(ip); }

unsigned int Wheellegged::getMotorNumber() { return kMotors; }

void Wheellegged::subscribeImuData(ImuDataCallback cb) { ApiBase::subscribeImuData(std::move(cb)); }

void Wheellegged::subscribeRobotState(RobotStateCallback cb) {
  ApiBase::subscribeRobotState(std::move(cb));
}

bool Wheellegged::publishRobotCmd(const RobotCmd& cmd) { return g_core->publishRobotCmd(cmd); }

void Wheellegged::subscribeSensorJoy(SensorJoyCallback cb) {
  ApiBase::subscribeSensorJoy(std::move(cb));
}

void Wheellegged::subscribeDiagnosticValue(DiagnosticValueCallback cb) {
  ApiBase::subscribeDiagnosticValue(std::move(cb));
}

}  // namespace kestsdk
