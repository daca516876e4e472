#pragma once
// What the DDS sample fuzzer and its corpus replay check on one input: the
// road a received sample takes before a callback sees it. The first byte
// picks a message class; the rest is the serialized payload the DDS library
// hands to the sample type's deserialize. What it accepts must lie within
// the payload and write back to octets that read back the same; octets of
// at least the caller-id block then give a caller id the block holds, and
// the body after the block goes through the message checks of
// tests/fuzz/messages. Nothing may read or write outside the buffers (the
// sanitizers watch that).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fastdds/rtps/common/SerializedPayload.h>

#include "quor/node/dds/quor_dds_msg_pub_sub_type.h"
#include "quor/runtime/caller_id.h"
#include "tests/fuzz/messages/message_roundtrip.h"

namespace samplefuzz {

// How far along the road an input went.
enum class Stage {
  kEmpty,          // no input at all
  kRefusedByType,  // the sample type's deserialize said no
  kShortOctets,    // accepted, but shorter than the caller-id block
  kMessage,        // reached the message's deserialize
};

// Checks one input; false with a reason when a property does not hold.
// `stage`, when given, receives how far the input went.
inline bool checkSample(const uint8_t* data, size_t size, std::string* why, Stage* stage = nullptr) {
  Stage ignored;
  Stage& reached = stage != nullptr ? *stage : ignored;
  reached = Stage::kEmpty;
  if (size == 0) return true;
  const int index = data[0] % msgfuzz::kClassCount;
  QUORDDSMsgPubSubType type;
  // A payload of exactly the input's capacity, so a read past it is caught.
  // (The payload type owns a raw buffer and must not be copied.)
  eprosima::fastrtps::rtps::SerializedPayload_t payload(static_cast<uint32_t>(size - 1));
  if (size > 1) std::memcpy(payload.data, data + 1, size - 1);
  payload.length = static_cast<uint32_t>(size - 1);
  QUORDDSMsg sample;
  if (!type.deserialize(&payload, &sample)) {
    reached = Stage::kRefusedByType;
    return true;
  }
  // Encapsulation and count come first: the octets cannot be more than the
  // rest of the payload.
  if (sample.data.size() + 8 > payload.length) {
    *why = "accepted " + std::to_string(sample.data.size()) + " octets from a payload of " +
           std::to_string(payload.length);
    return false;
  }

  // Written back in the form every writer of the system uses, the octets
  // must read back unchanged, in exactly the size the type announced.
  const uint32_t announced = type.getSerializedSizeProvider(&sample)();
  eprosima::fastrtps::rtps::SerializedPayload_t written(announced);
  if (!type.serialize(&sample, &written)) {
    *why = "accepted octets do not serialize";
    return false;
  }
  if (written.length != announced) {
    *why = "serialized " + std::to_string(written.length) + " bytes, announced " +
           std::to_string(announced);
    return false;
  }
  QUORDDSMsg again;
  if (!type.deserialize(&written, &again) || again.data != sample.data) {
    *why = "serialized sample does not read back the same";
    return false;
  }

  if (sample.data.size() < static_cast<size_t>(quor::kCallerIdBlockSize)) {
    reached = Stage::kShortOctets;
    return true;
  }
  // Exactly the octets, on the heap: a read past them is caught.
  const std::vector<uint8_t> octets(sample.data);
  const int len = static_cast<int>(octets.size());
  const std::string caller = quor::getCallerId(octets.data(), len);
  if (caller.size() > static_cast<size_t>(quor::kCallerIdMaxLength) ||
      caller.compare(0, std::string::npos, reinterpret_cast<const char*>(octets.data()) + 4,
                     caller.size()) != 0) {
    *why = "caller id is not the one the block holds";
    return false;
  }
  reached = Stage::kMessage;
  return msgfuzz::checkMessage(index, octets.data() + quor::kCallerIdBlockSize,
                               octets.size() - quor::kCallerIdBlockSize, why);
}

}  // namespace samplefuzz
