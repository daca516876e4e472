/*
 * Tests frame-name resolution and quaternion validation under quor::tf. resolve and
 * assert_resolved must give the same result for every case. assertQuaternionValid accepts
 * near-unit quaternions in both the tf and geometry_msgs forms and throws on others. The tf form's
 * message reports the squared magnitude. cpu::setaffinity is checked only to return true.
 */
#include "quor/runtime/frames.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

TEST(FramesTest, ResolveFrameNames) {
  struct Case { const char* prefix; const char* frame; const char* want; };
  // A frame starting with '/' is used as is, whatever the prefix. Otherwise it goes under the
  // prefix, with a leading '/' added if missing: 'robot' and 'base' give '/robot/base'.
  const Case kCases[] = {
      {"", "base", "/base"},
      {"robot", "base", "/robot/base"},
      {"/robot", "base", "/robot/base"},
      {"robot", "/map", "/map"},
      {"/robot", "/map", "/map"},
      {"", "/map", "/map"},
      {"", "", "/"},
      {"robot", "", "/robot/"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "'" << c.prefix << "' '" << c.frame << "'");
    EXPECT_EQ(quor::tf::resolve(c.prefix, c.frame), c.want);
    EXPECT_EQ(quor::tf::assert_resolved(c.prefix, c.frame), c.want);
  }
}

TEST(FramesTest, QuaternionsWithinTheToleranceAreValid) {
  struct Case { double x, y, z, w; };
  // w = 1.004 gives a squared magnitude of about 1.008, inside the tolerance, while w = 1.01 below
  // gives 1.0201 and throws. w = -1 is still unit length.
  const Case kCases[] = {{0, 0, 0, 1}, {0, 0, 0, 1.004}, {0.5, 0.5, 0.5, 0.5}, {0, 0, 0, -1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << "," << c.z << "," << c.w);
    quor::tf::Quaternion sut{c.x, c.y, c.z, c.w};
    EXPECT_NO_THROW(quor::tf::assertQuaternionValid(sut));
    quor::geometry_msgs::Quaternion msg{c.x, c.y, c.z, c.w};
    EXPECT_NO_THROW(quor::tf::assertQuaternionValid(msg));
  }
}

TEST(FramesTest, MalformedQuaternionsThrowWithTheirMagnitude) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  struct Case { double x, y, z, w; const char* want; };
  // The printed magnitude is x² + y² + z² + w², so {1, 1, 0, 0} gives 2, and NaN or infinity carry
  // through into the text.
  const Case kCases[] = {
      {0, 0, 0, 1.01, "Quaternion malformed, magnitude: 1.0201 should be 1.0\n"},
      {0, 0, 0, 0, "Quaternion malformed, magnitude: 0 should be 1.0\n"},
      {1, 1, 0, 0, "Quaternion malformed, magnitude: 2 should be 1.0\n"},
      {kNaN, 0, 0, 1, "Quaternion malformed, magnitude: nan should be 1.0\n"},
      {0, 0, 0, kInf, "Quaternion malformed, magnitude: inf should be 1.0\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    try {
      quor::tf::assertQuaternionValid(quor::tf::Quaternion{c.x, c.y, c.z, c.w});
      ADD_FAILURE() << "no exception";
    } catch (const quor::tf::InvalidArgumentException& e) {
      EXPECT_STREQ(e.what(), c.want);
    }
    // The geometry_msgs overload is only checked to throw a TransformException, not for its
    // message.
    EXPECT_THROW(quor::tf::assertQuaternionValid(quor::geometry_msgs::Quaternion{c.x, c.y, c.z, c.w}),
                 quor::tf::TransformException);
  }
}

TEST(FramesTest, SetAffinityIsANoOpThatSucceeds) {
  // Any argument, even -1, gives true.
  EXPECT_TRUE(quor::cpu::setaffinity(0));
  EXPECT_TRUE(quor::cpu::setaffinity(-1));
}

}  // namespace
