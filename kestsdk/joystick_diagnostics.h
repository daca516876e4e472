#pragma once
// The process-wide joystick ("/joystick") and diagnostics
// ("/diagnostics_value") subscriptions of the robot interface. The
// subscribing operations themselves are ApiBase members; see api_base.h.
namespace kestsdk {

class ApiBase;

// Called when `object` is destroyed: the subscriptions it owns stop
// delivering to it, and once this returns no delivery to it runs on another
// thread (see DeliveryOwner).
void forgetSubscriptionOwner(const ApiBase* object);

}  // namespace kestsdk
