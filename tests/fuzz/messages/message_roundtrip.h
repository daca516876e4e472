#pragma once
// What the message fuzzer and the corpus replay check on one input: the
// first byte picks a message class, the rest is handed to its deserialize.
// A read that succeeds must re-serialize to a form of exactly the length
// read, which reads back to the same bytes; a read that fails must say so
// with -1. Nothing may read or write outside the buffers (the sanitizers
// watch that).
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quor/msgs/controller_msgs/imu_data.h"
#include "quor/msgs/controller_msgs/joint_cmd.h"
#include "quor/msgs/controller_msgs/joint_state.h"
#include "quor/msgs/diagnostic_msgs/diagnostic_value.h"
#include "quor/msgs/peripheral/peripheral_srv_request.h"
#include "quor/msgs/peripheral/peripheral_srv_response.h"
#include "quor/msgs/quor_msgs/get_discovery_info_request.h"
#include "quor/msgs/quor_msgs/get_discovery_info_response.h"
#include "quor/msgs/quor_msgs/log.h"
#include "quor/msgs/quor_msgs/node_info.h"
#include "quor/msgs/quor_msgs/topic_info.h"
#include "quor/msgs/quor_msgs/topic_statistics.h"
#include "quor/msgs/rosgraph_msgs/clock.h"
#include "quor/msgs/sensor_msgs/joy.h"
#include "quor/msgs/std_msgs/header.h"
#include "quor/msgs/std_msgs/string.h"

namespace msgfuzz {

constexpr int kClassCount = 16;

// A default message of class `index` (0 to 15), in a fixed order that the
// corpus files' first byte refers to.
inline std::shared_ptr<quor::Msg> makeMessage(int index) {
  using namespace quor;
  switch (index) {
    case 0: return std::make_shared<std_msgs::Header>();
    case 1: return std::make_shared<std_msgs::String>();
    case 2: return std::make_shared<rosgraph_msgs::Clock>();
    case 3: return std::make_shared<diagnostic_msgs::DiagnosticValue>();
    case 4: return std::make_shared<sensor_msgs::Joy>();
    case 5: return std::make_shared<controller_msgs::IMUData>();
    case 6: return std::make_shared<controller_msgs::JointCmd>();
    case 7: return std::make_shared<controller_msgs::JointState>();
    case 8: return std::make_shared<peripheral::PeripheralSrvRequest>();
    case 9: return std::make_shared<peripheral::PeripheralSrvResponse>();
    case 10: return std::make_shared<quor_msgs::TopicInfo>();
    case 11: return std::make_shared<quor_msgs::TopicStatistics>();
    case 12: return std::make_shared<quor_msgs::NodeInfo>();
    case 13: return std::make_shared<quor_msgs::GetDiscoveryInfoRequest>();
    case 14: return std::make_shared<quor_msgs::GetDiscoveryInfoResponse>();
    case 15: return std::make_shared<quor_msgs::Log>();
    default: return nullptr;
  }
}

// Serializes `m` into a buffer with guard bytes after its length; false when
// the result or the guard is wrong.
inline bool serializeGuarded(const quor::Msg& m, std::vector<uint8_t>* out, std::string* why) {
  const int n = m.serializedLength();
  if (n < 0) {
    *why = "negative length";
    return false;
  }
  std::vector<uint8_t> buf(static_cast<size_t>(n) + 8, 0xA5);
  const int written = m.serialize(buf.data(), n);
  if (written != n) {
    *why = "serialize wrote " + std::to_string(written) + " of " + std::to_string(n);
    return false;
  }
  for (size_t i = static_cast<size_t>(n); i < buf.size(); ++i) {
    if (buf[i] != 0xA5) {
      *why = "serialize touched the bytes after its length";
      return false;
    }
  }
  buf.resize(static_cast<size_t>(n));
  *out = std::move(buf);
  return true;
}

// Checks the wire form `body` against message class `index` (0 to 15);
// false with a reason when a property does not hold.
inline bool checkMessage(int index, const uint8_t* data, size_t size, std::string* why) {
  std::shared_ptr<quor::Msg> sut = makeMessage(index);
  sut->caller_id = "fuzz";
  // The body gets its own heap copy so that a read past its end is caught.
  std::vector<uint8_t> body(data, data + size);
  const int body_size = static_cast<int>(body.size());
  const int used = sut->deserialize(body.empty() ? nullptr : body.data(), body_size);
  if (sut->caller_id != "fuzz") {
    *why = "deserialize changed caller_id";
    return false;
  }
  (void)sut->toJson();
  if (used < 0) {
    if (used != -1) {
      *why = "failure reported as " + std::to_string(used);
      return false;
    }
    return true;
  }
  if (used > body_size) {
    *why = "used more bytes than given";
    return false;
  }
  std::vector<uint8_t> first;
  if (!serializeGuarded(*sut, &first, why)) return false;
  if (first.size() != static_cast<size_t>(used)) {
    *why = "re-serialized " + std::to_string(first.size()) + " bytes of " + std::to_string(used) + " read";
    return false;
  }
  std::shared_ptr<quor::Msg> again = makeMessage(index);
  if (again->deserialize(first.data(), static_cast<int>(first.size())) != used) {
    *why = "re-serialized form does not read back whole";
    return false;
  }
  std::vector<uint8_t> second;
  if (!serializeGuarded(*again, &second, why)) return false;
  if (second != first) {
    *why = "second round trip changed the bytes";
    return false;
  }
  return true;
}

// Checks one input: its first byte picks the class, the rest is the body.
inline bool checkInput(const uint8_t* data, size_t size, std::string* why) {
  if (size == 0) return true;
  return checkMessage(data[0] % kClassCount, data + 1, size - 1, why);
}

}  // namespace msgfuzz
