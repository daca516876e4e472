/*
 * Checks the conversions between middleware messages and kestsdk values: header times to and from
 * 64-bit nanosecond stamps, doubles narrowed to float, and each message type mapped to its value
 * struct and back. The stamp tables use values past signed 32-bit seconds and past what a double
 * holds exactly, so any detour through signed or floating arithmetic would show up as a wrong
 * digit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "kestsdk/conversions.h"

namespace {

TEST(StampConversion, HeaderTimeToNanosecondsIsExact) {
  struct Case {
    uint32_t sec, nsec;
    uint64_t want;
  };
  // The expected stamp is sec times one billion plus nsec in unsigned 64-bit arithmetic, so 1 and
  // 500000000 give 1500000000.
  const Case kCases[] = {
      {0, 0, 0},
      {1, 500000000, 1500000000ull},
      {1700000000, 123456789, 1700000000123456789ull},
      // Beyond the signed 32-bit seconds and beyond what a double holds exactly.
      {4294967295u, 999999999u, 4294967295999999999ull},
      {2147483648u, 1, 2147483648000000001ull},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.sec << "," << c.nsec);
    quor::Time t;
    t.sec = c.sec;
    t.nsec = c.nsec;
    EXPECT_EQ(kestsdk::stampFromTime(t), c.want);
  }
}

TEST(StampConversion, NanosecondsToHeaderTimeUsesUnsignedArithmetic) {
  struct Case {
    uint64_t stamp;
    uint32_t want_sec, want_nsec;
  };
  // Seconds are the stamp divided by one billion and nanoseconds are the remainder, capped at
  // 4294967295 s and 999999999 ns, the largest header time. For example, 1500000000 splits into 1
  // and 500000000.
  const Case kCases[] = {
      {0, 0, 0},
      {1500000000ull, 1, 500000000},
      {999999999ull, 0, 999999999},
      {1700000000123456789ull, 1700000000u, 123456789u},
      // Above INT64_MAX: a signed conversion would see a negative count.
      {9300000000000000001ull, 4294967295u, 999999999u},
      {4294967295999999999ull, 4294967295u, 999999999u},
      // One nanosecond past the last representable header time saturates.
      {4295000000000000000ull, 4294967295u, 999999999u},
      {std::numeric_limits<uint64_t>::max(), 4294967295u, 999999999u},
      // Odd values that rounding through a double would change.
      {1700000000000000001ull, 1700000000u, 1u},
      {4000000000000000003ull, 4000000000u, 3u},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stamp);
    const quor::Time sut = kestsdk::timeFromStamp(c.stamp);
    EXPECT_EQ(sut.sec, c.want_sec);
    EXPECT_EQ(sut.nsec, c.want_nsec);
  }
}

TEST(StampConversion, RoundTripsEveryStampInTheHeaderRange) {
  // Only stamps up to 4294967295999999999 are listed, because larger ones saturate and cannot come
  // back unchanged.
  const uint64_t kStamps[] = {
      0, 1, 999999999ull, 1000000000ull, 1700000000000000001ull, 4294967295999999999ull};
  for (uint64_t stamp : kStamps) {
    SCOPED_TRACE(stamp);
    EXPECT_EQ(kestsdk::stampFromTime(kestsdk::timeFromStamp(stamp)), stamp);
  }
}

TEST(ToFloat, RoundsToNearestAndSaturatesToInfinity) {
  const double kBig = 1e300;
  EXPECT_EQ(kestsdk::toFloat(0.1), 0.1f);
  EXPECT_EQ(kestsdk::toFloat(-2.5), -2.5f);
  EXPECT_EQ(kestsdk::toFloat(kBig), std::numeric_limits<float>::infinity());
  EXPECT_EQ(kestsdk::toFloat(-kBig), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(kestsdk::toFloat(std::numeric_limits<double>::infinity()),
            std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(kestsdk::toFloat(std::nan(""))));
  // Float max times 1+1e-12 lies well within half a float step of float max, so rounding to
  // nearest gives float max rather than infinity. Only values past that midpoint, such as 1e300,
  // become infinite.
  const double just_above_max =
      static_cast<double>(std::numeric_limits<float>::max()) * (1 + 1e-12);
  EXPECT_EQ(kestsdk::toFloat(just_above_max), std::numeric_limits<float>::max());
}

TEST(MessageToValue, JointStateMapsVelocityToDqAndKeepsLengths) {
  quor::controller_msgs::JointState msg;
  msg.header.stamp = quor::Time(3, 7);
  msg.header.seq = 42;
  msg.q = {1, 2, 3, 4};
  msg.v = {5, 6, 7, 8};
  // Here vd has a different length and is not checked, and tau keeps two entries beside four
  // positions: each array is carried at its own length, not cut or padded to a common count.
  msg.vd = {9};
  msg.tau = {10, 11};

  const auto sut = kestsdk::toRobotState(msg);

  EXPECT_EQ(sut->stamp, 3000000007ull);
  EXPECT_EQ(sut->q, (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(sut->dq, (std::vector<float>{5, 6, 7, 8}));
  EXPECT_EQ(sut->tau, (std::vector<float>{10, 11}));
}

TEST(MessageToValue, ImuTakesTheHeaderStampNotTheUnitsStamp) {
  quor::controller_msgs::IMUData msg;
  msg.header.stamp = quor::Time(2, 5);
  // imustamp differs from the header time so the test can tell which of the two fills the stamp.
  // The header's 2 s and 5 ns give 2000000005.
  msg.imustamp = 99;
  msg.acc = {0.1, 0.2, 0.3};
  msg.gyro = {1.5, 2.5, 3.5};
  msg.quat = {1, 0, 0, 0};
  msg.euler = {7, 7, 7};

  const auto sut = kestsdk::toImuData(msg);

  EXPECT_EQ(sut->stamp, 2000000005ull);
  EXPECT_EQ(sut->acc[0], 0.1f);
  EXPECT_EQ(sut->acc[2], 0.3f);
  EXPECT_EQ(sut->gyro[1], 2.5f);
  EXPECT_EQ(sut->quat[0], 1.0f);
  EXPECT_EQ(sut->quat[3], 0.0f);
}

TEST(MessageToValue, JointCmdCarriesEveryField) {
  quor::controller_msgs::JointCmd msg;
  msg.header.stamp = quor::Time(1, 1);
  msg.q = {1};
  msg.v = {2};
  msg.tau = {3};
  msg.kp = {4};
  msg.kd = {5};
  // mode is two long while every other array is one long, which shows that each field keeps its
  // own length.
  msg.mode = {6, 7};

  const auto sut = kestsdk::toRobotCmd(msg);

  EXPECT_EQ(sut->stamp, 1000000001ull);
  EXPECT_EQ(sut->q, std::vector<float>{1});
  EXPECT_EQ(sut->dq, std::vector<float>{2});
  EXPECT_EQ(sut->tau, std::vector<float>{3});
  EXPECT_EQ(sut->Kp, std::vector<float>{4});
  EXPECT_EQ(sut->Kd, std::vector<float>{5});
  EXPECT_EQ(sut->mode, (std::vector<uint8_t>{6, 7}));
}

TEST(MessageToValue, JoyKeepsAxesAndButtons) {
  quor::sensor_msgs::Joy msg;
  msg.header.stamp = quor::Time(12, 345);
  msg.axes.assign(8, 0.25f);
  msg.buttons.assign(11, 1);
  // A negative button value checks that buttons stay signed through the copy.
  msg.buttons[10] = -3;

  const auto sut = kestsdk::toSensorJoy(msg);

  EXPECT_EQ(sut->stamp, 12000000345ull);
  EXPECT_EQ(sut->axes.size(), 8u);
  EXPECT_EQ(sut->buttons.size(), 11u);
  EXPECT_EQ(sut->buttons[10], -3);
}

TEST(MessageToValue, DiagnosticValueCarriesEveryField) {
  quor::diagnostic_msgs::DiagnosticValue msg;
  msg.header.stamp = quor::Time(4, 0);
  msg.level = 2;
  msg.name = "motor";
  msg.code = -17;
  msg.message = "too hot";

  const auto sut = kestsdk::toDiagnosticValue(msg);

  EXPECT_EQ(sut->stamp, 4000000000ull);
  EXPECT_EQ(sut->level, 2);
  EXPECT_EQ(sut->name, "motor");
  EXPECT_EQ(sut->code, -17);
  EXPECT_EQ(sut->message, "too hot");
}

TEST(ValueToMessage, JointCmdTakesDqAsVelocityAndKeepsTheHeaderRest) {
  kestsdk::RobotCmd cmd;
  cmd.stamp = 1500000000ull;
  cmd.mode = {1, 2};
  cmd.q = {0.5f, 0.25f};
  cmd.dq = {1, 2};
  cmd.tau = {3, 4};
  cmd.Kp = {5, 6};
  cmd.Kd = {7, 8};
  quor::controller_msgs::JointCmd sut;
  sut.q.resize(2);
  sut.v.resize(2);
  sut.tau.resize(2);
  sut.kp.resize(2);
  sut.kd.resize(2);
  sut.mode.resize(2);
  // seq and frame_id are set before the fill to show that only the header's stamp is written. The
  // test first sizes each array to the count it passes as the second argument.
  sut.header.seq = 9;
  sut.header.frame_id = "base";

  kestsdk::fillJointCmd(cmd, 2, &sut);

  EXPECT_EQ(sut.header.stamp, quor::Time(1, 500000000));
  EXPECT_EQ(sut.header.seq, 9u);
  EXPECT_EQ(sut.header.frame_id, "base");
  EXPECT_EQ(sut.v, (std::vector<float>{1, 2}));
  EXPECT_EQ(sut.kp, (std::vector<float>{5, 6}));
  EXPECT_EQ(sut.kd, (std::vector<float>{7, 8}));
  EXPECT_EQ(sut.mode, (std::vector<uint8_t>{1, 2}));
}

TEST(ValueToMessage, ImuKeepsTheStampAsUnitStampAndWidensExactly) {
  kestsdk::ImuData imu;
  imu.stamp = 1500000000ull;
  imu.acc[1] = 0.1f;
  imu.quat[3] = 1.0f;
  quor::controller_msgs::IMUData sut;

  kestsdk::fillImuData(imu, &sut);

  EXPECT_EQ(sut.imustamp, 1500000000ull);
  EXPECT_EQ(sut.header.stamp.sec, 1u);
  EXPECT_EQ(sut.header.stamp.nsec, 500000000u);
  // The expected value is 0.1f widened to double, not the double 0.1, so the copy must widen the
  // float exactly. status and euler, which the test never sets, come out zero.
  EXPECT_EQ(sut.acc[1], static_cast<double>(0.1f));
  EXPECT_EQ(sut.quat[3], 1.0);
  EXPECT_EQ(sut.status, 0u);
  EXPECT_EQ(sut.euler[0], 0.0);
}

TEST(ValueToMessage, JointStateLeavesAccelerationAlone) {
  kestsdk::RobotState state;
  state.stamp = 7;
  state.tau = {1};
  state.q = {2};
  state.dq = {3};
  quor::controller_msgs::JointState sut;
  sut.q.resize(1);
  sut.v.resize(1);
  // vd is preset to 9 and must still read 9 afterwards. The stamp of 7 ns is under one second, so
  // it lands wholly in nsec.
  sut.vd = {9};
  sut.tau.resize(1);

  kestsdk::fillJointState(state, 1, &sut);

  EXPECT_EQ(sut.header.stamp.nsec, 7u);
  EXPECT_EQ(sut.v[0], 3.0f);
  EXPECT_EQ(sut.vd[0], 9.0f);
}

}  // namespace
