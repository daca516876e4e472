#pragma once
// The point-foot robot's light effects: effect numbers 0 to 20, each one
// request of the peripheral service for the battery light (device
// LIGHT_BAT). Effects 0-6 are red, 7-13 blue and 14-20 white, each colour
// with its seven patterns (the last data byte, 1 to 7).
#include "quor/msgs/peripheral/peripheral_srv_request.h"

namespace kestsdk {

// Number of light effects; valid effects are 0 to kLightEffectCount - 1.
constexpr int kLightEffectCount = 21;

// Fills `request`'s device, command and data for `effect` (its id is left to
// the service client). False, leaving `request` unchanged, for an effect
// outside the table.
bool lightEffectRequest(int effect, quor::peripheral::PeripheralSrvRequest* request);

}  // namespace kestsdk
