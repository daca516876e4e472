/*
 * One test that checks default-built SDK values start blank: every command, state and joystick
 * vector is empty, every IMU element and stamp is zero, and a diagnostic has zero level and code
 * and empty name and message.
 */
#include <gtest/gtest.h>

#include <memory>

#include "kestsdk/data_types.h"

namespace {

TEST(DataTypes, NewValuesAreZeroAndEmpty) {
  const kestsdk::RobotCmd cmd;
  const kestsdk::RobotState state;
  const kestsdk::ImuData imu;
  const kestsdk::SensorJoy joy;
  const kestsdk::DiagnosticValue diag;

  EXPECT_EQ(cmd.stamp, 0u);
  EXPECT_TRUE(cmd.mode.empty() && cmd.q.empty() && cmd.dq.empty() && cmd.tau.empty() &&
              cmd.Kp.empty() && cmd.Kd.empty());
  EXPECT_TRUE(state.tau.empty() && state.q.empty() && state.dq.empty());
  // Each element is compared against exactly 0.0f, so any nonzero start fails, while a range with
  // no elements passes.
  for (float v : imu.acc) EXPECT_EQ(v, 0.0f);
  for (float v : imu.gyro) EXPECT_EQ(v, 0.0f);
  for (float v : imu.quat) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(imu.stamp, 0u);
  EXPECT_TRUE(joy.axes.empty() && joy.buttons.empty());
  EXPECT_EQ(diag.level, 0);
  EXPECT_EQ(diag.code, 0);
  EXPECT_TRUE(diag.name.empty() && diag.message.empty());
}

}  // namespace
