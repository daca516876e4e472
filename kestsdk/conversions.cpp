/*
 * Converts between middleware messages and SDK values. Stamps move between header times and 64-bit
 * nanosecond counts, and IMU doubles narrow through toFloat. Received messages become new shared
 * values, and the fill functions write an SDK value into a message already sized for publishing.
 * Callers run checkVectorSizes before filling.
 */
#include "kestsdk/conversions.h"

#include "kestsdk/console.h"

#include <cmath>
#include <limits>

namespace kestsdk {

namespace {
constexpr uint64_t kNsecPerSec = 1000000000ull;
}  // namespace

uint64_t stampFromTime(const quor::Time& t) {
  // sec 2, nsec 500 gives 2000000500; even the largest header (about 4.29e18) stays below the
  // 64-bit limit.
  return static_cast<uint64_t>(t.sec) * kNsecPerSec + static_cast<uint64_t>(t.nsec);
}

quor::Time timeFromStamp(uint64_t stamp) {
  const uint64_t sec = stamp / kNsecPerSec;
  // A stamp of 2^32 * 1e9 has sec 4294967296, one past the 32-bit maximum, and so gives TIME_MAX.
  if (sec > std::numeric_limits<uint32_t>::max()) return quor::TIME_MAX;
  quor::Time t;
  t.sec = static_cast<uint32_t>(sec);
  t.nsec = static_cast<uint32_t>(stamp % kNsecPerSec);
  return t;
}

float toFloat(double value) {
  // A finite double beyond the float range has no defined conversion in C++;
  // give it the infinity IEEE rounding would.
  constexpr double kMax = static_cast<double>(std::numeric_limits<float>::max());
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  if (value > kMax || value < -kMax) {
    // Values that still round to FLT_MAX keep doing so.
    const double limit = kMax + std::ldexp(1.0, 127 - 24);
    if (value >= limit) return std::numeric_limits<float>::infinity();
    if (value <= -limit) return -std::numeric_limits<float>::infinity();
    return value > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
  }
  return static_cast<float>(value);
}

std::shared_ptr<RobotState> toRobotState(const quor::controller_msgs::JointState& msg) {
  auto out = std::make_shared<RobotState>();
  out->stamp = stampFromTime(msg.header.stamp);
  out->tau = msg.tau;
  out->q = msg.q;
  // The message's `v` becomes `dq`; the state's `vd` is not carried over.
  out->dq = msg.v;
  return out;
}

std::shared_ptr<ImuData> toImuData(const quor::controller_msgs::IMUData& msg) {
  auto out = std::make_shared<ImuData>();
  out->stamp = stampFromTime(msg.header.stamp);
  for (int i = 0; i < 3; ++i) out->acc[i] = toFloat(msg.acc[i]);
  for (int i = 0; i < 3; ++i) out->gyro[i] = toFloat(msg.gyro[i]);
  for (int i = 0; i < 4; ++i) out->quat[i] = toFloat(msg.quat[i]);
  return out;
}

std::shared_ptr<RobotCmd> toRobotCmd(const quor::controller_msgs::JointCmd& msg) {
  auto out = std::make_shared<RobotCmd>();
  out->stamp = stampFromTime(msg.header.stamp);
  out->tau = msg.tau;
  out->q = msg.q;
  out->dq = msg.v;
  out->Kd = msg.kd;
  out->Kp = msg.kp;
  out->mode = msg.mode;
  return out;
}

std::shared_ptr<SensorJoy> toSensorJoy(const quor::sensor_msgs::Joy& msg) {
  auto out = std::make_shared<SensorJoy>();
  out->stamp = stampFromTime(msg.header.stamp);
  out->axes = msg.axes;
  out->buttons = msg.buttons;
  return out;
}

std::shared_ptr<DiagnosticValue> toDiagnosticValue(
    const quor::diagnostic_msgs::DiagnosticValue& msg) {
  auto out = std::make_shared<DiagnosticValue>();
  out->stamp = stampFromTime(msg.header.stamp);
  out->level = msg.level;
  out->code = msg.code;
  out->message = msg.message;
  out->name = msg.name;
  return out;
}

void fillJointCmd(const RobotCmd& cmd, unsigned motors, quor::controller_msgs::JointCmd* msg) {
  msg->header.stamp = timeFromStamp(cmd.stamp);
  for (unsigned i = 0; i < motors; ++i) {
    // The loop indexes without bounds checks; it relies on checkVectorSizes for `cmd` and
    // sizedJointCmd for `msg`.
    msg->tau[i] = cmd.tau[i];
    msg->q[i] = cmd.q[i];
    msg->v[i] = cmd.dq[i];
    msg->kd[i] = cmd.Kd[i];
    msg->kp[i] = cmd.Kp[i];
    msg->mode[i] = cmd.mode[i];
  }
}

void fillJointState(const RobotState& state, unsigned motors,
                    quor::controller_msgs::JointState* msg) {
  msg->header.stamp = timeFromStamp(state.stamp);
  for (unsigned i = 0; i < motors; ++i) {
    msg->tau[i] = state.tau[i];
    msg->q[i] = state.q[i];
    msg->v[i] = state.dq[i];
  }
}

void fillImuData(const ImuData& imu, quor::controller_msgs::IMUData* msg) {
  msg->header.stamp = timeFromStamp(imu.stamp);
  // imustamp takes the raw 64-bit stamp, while the header goes through timeFromStamp and may
  // saturate.
  msg->imustamp = imu.stamp;
  for (int i = 0; i < 3; ++i) msg->acc[i] = imu.acc[i];
  for (int i = 0; i < 3; ++i) msg->gyro[i] = imu.gyro[i];
  for (int i = 0; i < 4; ++i) msg->quat[i] = imu.quat[i];
}

quor::controller_msgs::JointCmd sizedJointCmd(unsigned motors) {
  quor::controller_msgs::JointCmd msg;
  // `na` is set with the array lengths, so the count and the arrays agree.
  msg.na = motors;
  msg.q.resize(motors);
  msg.v.resize(motors);
  msg.tau.resize(motors);
  msg.kp.resize(motors);
  msg.kd.resize(motors);
  msg.mode.resize(motors);
  return msg;
}

quor::controller_msgs::JointState sizedJointState(unsigned motors) {
  quor::controller_msgs::JointState msg;
  msg.na = motors;
  msg.q.resize(motors);
  msg.v.resize(motors);
  // `vd` gets its full length even though fillJointState never writes it.
  msg.vd.resize(motors);
  msg.tau.resize(motors);
  return msg;
}

bool checkVectorSizes(const char* type, std::initializer_list<VectorSize> sizes,
                      unsigned motors) {
  for (const auto& s : sizes) {
    if (s.size != motors) {
      // The casts match the format: size to unsigned long for %lu, motors to int for %d. A
      // 7-element q for 8 motors prints "ERROR: RobotCmd q size(7) != motorNumber(8)".
      printFormatted("ERROR: %s %s size(%lu) != motorNumber(%d)\n", type, s.field,
                     static_cast<unsigned long>(s.size), static_cast<int>(motors));
      // Only the first mismatch in the given order is reported.
      return false;
    }
  }
  return true;
}

}  // namespace kestsdk
