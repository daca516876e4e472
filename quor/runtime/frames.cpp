/*
 * Resolves frame names against a prefix, rejects quaternions whose squared norm strays from 1, and
 * exports an affinity call that does nothing.
 */
#include "quor/runtime/frames.h"

#include <cmath>
#include <sstream>

namespace quor {

namespace tf {

namespace {

void checkSquaredNorm(double x, double y, double z, double w) {
  // Checks the squared norm, not the norm. For (0, 0, 0, 1.004), s is about 1.008 and passes.
  const double s = x * x + y * y + z * z + w * w;
  // Written so that a NaN magnitude fails the check instead of passing it.
  if (std::fabs(s - 1.0) <= 0.01) return;
  std::ostringstream message;
  message << "Quaternion malformed, magnitude: " << s << " should be 1.0\n";
  throw InvalidArgumentException(message.str());
}

}  // namespace

std::string resolve(const std::string& prefix, const std::string& frame) {
  // Traced: prefix "robot" with frame "base" gives "/robot/base", and so does prefix "/robot". An
  // empty prefix gives "/base".
  if (!frame.empty() && frame[0] == '/') return frame;
  if (!prefix.empty() && prefix[0] == '/') return prefix + "/" + frame;
  if (!prefix.empty()) return "/" + prefix + "/" + frame;
  return "/" + frame;
}

// Returns exactly what resolve does and checks nothing.
std::string assert_resolved(const std::string& prefix, const std::string& frame) {
  return resolve(prefix, frame);
}

void assertQuaternionValid(const Quaternion& q) { checkSquaredNorm(q.x, q.y, q.z, q.w); }

void assertQuaternionValid(const geometry_msgs::Quaternion& q) {
  checkSquaredNorm(q.x, q.y, q.z, q.w);
}

}  // namespace tf

namespace cpu {

// Ignores the cpu number.
bool setaffinity(int /*cpu*/) { return true; }

}  // namespace cpu

}  // namespace quor
