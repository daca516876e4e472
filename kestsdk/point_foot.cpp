#include "kestsdk/point_foot.h"

#include <memory>
#include <mutex>
#include <utility>

#include "kestsdk/console.h"
#include "kestsdk/controller_core.h"
#include "kestsdk/light_effects.h"
#include "platform/timer_resolution.h"
#include "quor/node/service_client.h"

namespace kestsdk {

namespace {

constexpr unsigned kMotors = 6;
const ControllerSpec kSpec{"PointFoot", kMotors, "/RobotStatePointFoot", "/RobotCmdPointFoot",
                           "kest_pointfoot"};

// Built by the one instance's constructor, before getInstance returns it.
ControllerCore* g_core = nullptr;

using PeripheralClient = quor::ServiceClient<quor::peripheral::PeripheralSrv>;

// The peripheral service client made by a successful init, and the
// missing-init throttle of setRobotLightEffect. Never destroyed, like the
// core: a light-effect call may still run while the process exits.
struct Lights {
  std::mutex mutex;  // guards client
  std::shared_ptr<PeripheralClient> client;
  quor::ThrottledReport throttle;
};

Lights& lights() {
  static Lights* const instance = new Lights();
  return *instance;
}

}  // namespace

PointFoot* PointFoot::getInstance() {
  static PointFoot* const instance = new PointFoot();
  return instance;
}

PointFoot::PointFoot() {
  platform::beginTimerResolution(1);
  g_core = new ControllerCore(
      kSpec, this,
      [this](const quor::controller_msgs::JointState& msg) { deliverRobotState(msg); },
      [this](const quor::controller_msgs::IMUData& msg) { deliverImuData(msg); });
}

PointFoot::PointFoot(const PointFoot& other) : ApiBase(other) { platform::beginTimerResolution(1); }

PointFoot::~PointFoot() {
  // First, while the object is whole: every source that hands values to it
  // stops, and what they hand over on other threads ends, before any part
  // of it (this class's first) goes.
  g_core->forgetOwner(this);
  platform::endTimerResolution(1);
}

bool PointFoot::init(const std::string& ip) {
  // The peripheral client comes first, right after the node: its reply
  // reader then has the longest time to find the robot's service before
  // the first light effect is asked.
  return g_core->init(ip, [] {
    auto client = quor::serviceClient<quor::peripheral::PeripheralSrv>("/srv/peripheral");
    std::lock_guard<std::mutex> lock(lights().mutex);
    lights().client = std::move(client);
  });
}

unsigned int PointFoot::getMotorNumber() { return kMotors; }

void PointFoot::subscribeImuData(ImuDataCallback cb) { ApiBase::subscribeImuData(std::move(cb)); }

void PointFoot::subscribeRobotState(RobotStateCallback cb) {
  ApiBase::subscribeRobotState(std::move(cb));
}

bool PointFoot::publishRobotCmd(const RobotCmd& cmd) { return g_core->publishRobotCmd(cmd); }

void PointFoot::subscribeSensorJoy(SensorJoyCallback cb) {
  ApiBase::subscribeSensorJoy(std::move(cb));
}

void PointFoot::subscribeDiagnosticValue(DiagnosticValueCallback cb) {
  ApiBase::subscribeDiagnosticValue(std::move(cb));
}

bool PointFoot::setRobotLightEffect(int effect) {
  if (!quor::nh()->ok()) {
    if (!g_core->initDone()) g_core->reportMissingInit(&lights().throttle);
    return false;
  }
  quor::peripheral::PeripheralSrvRequest request;
  quor::peripheral::PeripheralSrvResponse response;
  if (!lightEffectRequest(effect, &request)) {
    // Still sent, as a request of no device: the robot answers it.
    printFormatted("ERROR: Unknow light effect type: %d.\n", effect);
  }
  std::shared_ptr<PeripheralClient> client;
  {
    std::lock_guard<std::mutex> lock(lights().mutex);
    client = lights().client;
  }
  // The node was started, but not by this class's init.
  if (!client) return false;
  return client->call(request, response, 3.0);
}

}  // namespace kestsdk
