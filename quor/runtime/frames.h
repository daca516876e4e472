#pragma once
// Helpers for programs that handle coordinate frames: resolving a frame name
// against a prefix and checking that a quaternion is normalised. Also the
// CPU affinity call exported beside them.
#include <stdexcept>
#include <string>

#include "quor/runtime/export.h"

namespace quor {

namespace geometry_msgs {
// The message form of a rotation.
struct QUOR_EXPORT Quaternion {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  double w = 0.0;
};
}  // namespace geometry_msgs

namespace tf {

class QUOR_EXPORT TransformException : public std::runtime_error {
 public:
  explicit TransformException(const std::string& message) : std::runtime_error(message) {}
};

class QUOR_EXPORT InvalidArgumentException : public TransformException {
 public:
  explicit InvalidArgumentException(const std::string& message) : TransformException(message) {}
};

struct QUOR_EXPORT Quaternion {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  double w = 0.0;
};

// An absolute frame stays as it is; otherwise the frame is placed under the
// prefix (given a leading '/' when it lacks one), or under the root.
QUOR_EXPORT std::string resolve(const std::string& prefix, const std::string& frame);
QUOR_EXPORT std::string assert_resolved(const std::string& prefix, const std::string& frame);

// Throws InvalidArgumentException ("Quaternion malformed, magnitude: <s>
// should be 1.0\n") unless the squared norm s is within 0.01 of 1. A
// component that is not a number never passes.
QUOR_EXPORT void assertQuaternionValid(const Quaternion& q);
QUOR_EXPORT void assertQuaternionValid(const geometry_msgs::Quaternion& q);

}  // namespace tf

namespace cpu {
// Placeholder kept for programs that call it: pins nothing, returns true.
QUOR_EXPORT bool setaffinity(int cpu);
}  // namespace cpu

}  // namespace quor
