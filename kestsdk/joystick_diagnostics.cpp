#include "kestsdk/joystick_diagnostics.h"

#include <memory>
#include <mutex>
#include <utility>

#include "kestsdk/api_base.h"
#include "kestsdk/console.h"
#include "kestsdk/conversions.h"
#include "kestsdk/delivery_owner.h"
#include "kestsdk/msg_map_info.h"
#include "quor/msgs/diagnostic_msgs/diagnostic_value.h"
#include "quor/msgs/sensor_msgs/joy.h"
#include "quor/node/subscriber.h"
#include "quor/process/init.h"
#include "quor/runtime/log.h"
#include "quor/runtime/time.h"

namespace kestsdk {

namespace {

// Lock order: subscription_mutex -> an owner's lock. No lock of the SDK is
// held while a callback runs: the diagnostics deliveries take turns through
// MsgMapInfo, and an owner that goes away waits for its deliveries through
// the record of running calls (DeliveryOwner), so a callback may destroy
// its own object or wait for anything the record can see.
struct SdkSubscriptions {
  // Held only while subscribing; guards the two pending flags and the
  // subscriber handles.
  std::mutex subscription_mutex;
  bool joystick_pending = true;
  bool diagnostics_pending = true;
  std::shared_ptr<quor::SubscriberBase> joystick;
  std::shared_ptr<quor::SubscriberBase> diagnostics;

  // Whose callback slots the deliveries use; cleared when that object goes.
  // Named as the slots are, so the wait of either says the same.
  DeliveryOwner joystick_owner{"subscribeSensorJoy callback"};
  DeliveryOwner diagnostics_owner{"subscribeDiagnosticValue callback"};
};

// Never destroyed: delivery and replay threads may use it while the
// process exits.
SdkSubscriptions& sdk() {
  static SdkSubscriptions* const state = new SdkSubscriptions();
  return *state;
}

}  // namespace

void forgetSubscriptionOwner(const ApiBase* object) {
  SdkSubscriptions& s = sdk();
  s.joystick_owner.forget(object);
  s.diagnostics_owner.forget(object);
}

void ApiBase::subscribeSensorJoy(SensorJoyCallback cb) {
  SdkSubscriptions& s = sdk();
  {
    // What subscribing logs reaches the sink once the lock is let go: the
    // sink is user code, and may itself subscribe.
    quor::detail::SinkLinesAfterLocks lines_after_lock;
    std::lock_guard<std::mutex> lock(s.subscription_mutex);
    if (s.joystick_pending) {
      if (quor::nh()->ok()) {
        s.joystick_owner.set(this);
        s.joystick =
            quor::subscribe<quor::sensor_msgs::Joy>("/joystick", &ApiBase::onJoy, false, false, -1);
        s.joystick_pending = false;
      } else {
        printText("ERROR: Please call init() before subscribeSensorJoy().\n");
      }
    }
  }
  sensor_joy_cb_.set(std::move(cb));
}

void ApiBase::onJoy(const std::shared_ptr<const quor::sensor_msgs::Joy>& msg) {
  if (!msg) return;
  sdk().joystick_owner.deliver([&](ApiBase& owner) {
    owner.sensor_joy_cb_.deliver([&] { return toSensorJoy(*msg); });
  });
}

void ApiBase::subscribeDiagnosticValue(DiagnosticValueCallback cb) {
  SdkSubscriptions& s = sdk();
  {
    // What subscribing logs reaches the sink once the lock is let go: the
    // sink is user code, and may itself subscribe.
    quor::detail::SinkLinesAfterLocks lines_after_lock;
    std::lock_guard<std::mutex> lock(s.subscription_mutex);
    if (s.diagnostics_pending) {
      if (quor::nh()->ok()) {
        s.diagnostics_owner.set(this);
        const double start = quor::Time::monotonic().toSec();
        auto info = std::make_shared<MsgMapInfo>(start, &ApiBase::deliverDiagnosticValue);
        s.diagnostics = quor::subscribe<quor::diagnostic_msgs::DiagnosticValue>(
            "/diagnostics_value",
            [info](const std::shared_ptr<const quor::diagnostic_msgs::DiagnosticValue>& msg) {
              onDiagnosticValue(msg, info);
            },
            true, true, -1);
        s.diagnostics_pending = false;
      } else {
        printText("ERROR: Please call init() before subscribeDiagnosticValue().\n");
      }
    }
  }
  diagnostic_value_cb_.set(std::move(cb));
}

void ApiBase::onDiagnosticValue(
    const std::shared_ptr<const quor::diagnostic_msgs::DiagnosticValue>& msg,
    const std::shared_ptr<MsgMapInfo>& info) {
  info->onValue(info, msg, quor::Time::monotonic().toSec());
}

void ApiBase::deliverDiagnosticValue(const quor::diagnostic_msgs::DiagnosticValue& msg) {
  sdk().diagnostics_owner.deliver([&](ApiBase& owner) {
    owner.diagnostic_value_cb_.deliver([&] { return toDiagnosticValue(msg); });
  });
}

}  // namespace kestsdk
