#pragma once
// The five values a robot program exchanges with the robot, and the callback
// type of each. Stamps are nanoseconds on the sender's clock, taken from (or
// written into) the message header; nothing here carries units of its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quor/runtime/export.h"

namespace kestsdk {

// One joint command; every vector has one element per motor.
struct QUOR_EXPORT RobotCmd {
  uint64_t stamp = 0;
  std::vector<uint8_t> mode;
  std::vector<float> q;
  std::vector<float> dq;
  std::vector<float> tau;
  std::vector<float> Kp;
  std::vector<float> Kd;
};

// One joint state as the robot measured it.
struct QUOR_EXPORT RobotState {
  uint64_t stamp = 0;
  std::vector<float> tau;
  std::vector<float> q;
  std::vector<float> dq;
};

// One sample of the inertial unit.
struct QUOR_EXPORT ImuData {
  uint64_t stamp = 0;
  float acc[3] = {};
  float gyro[3] = {};
  float quat[4] = {};
};

// One joystick reading.
struct QUOR_EXPORT SensorJoy {
  uint64_t stamp = 0;
  std::vector<float> axes;
  std::vector<int32_t> buttons;
};

// One diagnostic report; `level` is 0 OK, 1 WARN, 2 ERROR.
struct QUOR_EXPORT DiagnosticValue {
  uint64_t stamp = 0;
  int32_t level = 0;
  std::string name;
  int32_t code = 0;
  std::string message;
};

// Every delivery hands over a fresh object that nothing else refers to; the
// receiver may keep the pointer as long as it likes.
using RobotCmdCallback = std::function<void(const std::shared_ptr<const RobotCmd>&)>;
using RobotStateCallback = std::function<void(const std::shared_ptr<const RobotState>&)>;
using ImuDataCallback = std::function<void(const std::shared_ptr<const ImuData>&)>;
using SensorJoyCallback = std::function<void(const std::shared_ptr<const SensorJoy>&)>;
using DiagnosticValueCallback = std::function<void(const std::shared_ptr<const DiagnosticValue>&)>;

}  // namespace kestsdk
