#pragma once
// Conversions between the middleware's messages and the SDK's values.
//
// Stamps: a header stamp (unsigned 32-bit seconds and nanoseconds) becomes
// sec * 1e9 + nsec in unsigned 64-bit arithmetic, exact for every header.
// The other way, seconds = stamp / 1e9 and nanoseconds = stamp % 1e9, also
// in unsigned 64 bits; a stamp whose seconds do not fit 32 bits (after the
// year 2106) saturates at the largest header time instead of wrapping to a
// time in the past.
//
// The header's sequence number and frame name are never carried over.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>

#include "kestsdk/data_types.h"
#include "quor/msgs/controller_msgs/imu_data.h"
#include "quor/msgs/controller_msgs/joint_cmd.h"
#include "quor/msgs/controller_msgs/joint_state.h"
#include "quor/msgs/diagnostic_msgs/diagnostic_value.h"
#include "quor/msgs/sensor_msgs/joy.h"
#include "quor/runtime/time.h"

namespace kestsdk {

uint64_t stampFromTime(const quor::Time& t);
quor::Time timeFromStamp(uint64_t stamp);

// IMU doubles to SDK floats, rounded to nearest; values beyond the float
// range become infinities of their sign, NaN stays NaN.
float toFloat(double value);

// Received messages to fresh SDK values. Vectors keep the message's lengths.
std::shared_ptr<RobotState> toRobotState(const quor::controller_msgs::JointState& msg);
std::shared_ptr<ImuData> toImuData(const quor::controller_msgs::IMUData& msg);
std::shared_ptr<RobotCmd> toRobotCmd(const quor::controller_msgs::JointCmd& msg);
std::shared_ptr<SensorJoy> toSensorJoy(const quor::sensor_msgs::Joy& msg);
std::shared_ptr<DiagnosticValue> toDiagnosticValue(
    const quor::diagnostic_msgs::DiagnosticValue& msg);

// Messages whose per-motor arrays (and `na`) are sized for `motors`.
quor::controller_msgs::JointCmd sizedJointCmd(unsigned motors);
quor::controller_msgs::JointState sizedJointState(unsigned motors);

// One per-motor vector of an SDK value, by the name the size line prints.
struct VectorSize {
  const char* field;
  size_t size;
};

// The first vector whose length is not `motors`, in the given order, prints
// "ERROR: <type> <field> size(<n>) != motorNumber(<motors>)" and answers
// false; true when every length matches.
bool checkVectorSizes(const char* type, std::initializer_list<VectorSize> sizes,
                      unsigned motors);

// Writes the first `motors` elements of `cmd` into `msg` and stamps its
// header. The caller has checked that every vector of `cmd` has `motors`
// elements and that `msg` is sized for them.
void fillJointCmd(const RobotCmd& cmd, unsigned motors, quor::controller_msgs::JointCmd* msg);

// The same for a joint state; `vd` is left as it is.
void fillJointState(const RobotState& state, unsigned motors,
                    quor::controller_msgs::JointState* msg);

// A fresh IMU message: header stamp and `imustamp` from `imu.stamp`, arrays
// widened to double; euler and status stay zero.
void fillImuData(const ImuData& imu, quor::controller_msgs::IMUData* msg);

}  // namespace kestsdk
