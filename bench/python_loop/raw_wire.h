#pragma once
// The plain Fast DDS loop of the Python-loop benchmark: the topics, QoS and
// sample bytes of the point-foot robot's command and state, written and read
// directly on the library, as the reference the middleware's loops are
// measured against.
#include <cstring>
#include <string>

#include "bench/raw_dds.h"
#include "platform/env.h"
#include "quor/msgs/controller_msgs/joint_cmd.h"
#include "quor/msgs/controller_msgs/joint_state.h"
#include "quor/node/publisher.h"
#include "quor/runtime/caller_id.h"

namespace loopbench {

namespace fr = eprosima::fastrtps;

constexpr unsigned kMotors = 6;  // the point-foot robot's

// The topic key the SDK's endpoints use, with this run's domain id.
template <class Message>
std::string rawKey(const std::string& topic) {
  Message prototype;
  return quor::makeTopicKey(topic, prototype.getType(), prototype.getMD5()) + "@" +
         platform::getEnvOr("QUOR_DOMAIN_ID");
}

// The sample a Publisher writes: the caller-id block, then the wire form.
inline bool fillSample(const quor::Msg& message, const std::string& caller, rawdds::RawSample* out) {
  const int length = message.serializedLength();
  const int size = length + quor::kCallerIdBlockSize;
  out->data.assign(static_cast<size_t>(size), 0);
  quor::setCallerId(out->data.data(), size, caller);
  return message.serialize(out->data.data() + quor::kCallerIdBlockSize, length) >= 0;
}

// The message of a sample; false when the bytes do not hold one.
inline bool readSample(const rawdds::RawSample& sample, quor::Msg* message) {
  if (sample.data.size() < size_t(quor::kCallerIdBlockSize)) return false;
  const int length = static_cast<int>(sample.data.size()) - quor::kCallerIdBlockSize;
  return message->deserialize(sample.data.data() + quor::kCallerIdBlockSize, length) >= 0;
}

// One participant with the command and state endpoints of one side: the
// SDK's writers (depth 50, reliable, synchronous as the Publisher's
// default) and its best-effort readers.
class RawSide {
 public:
  RawSide(const char* name, const std::string& write_topic, const std::string& read_topic,
          fr::SubscriberListener* listener) {
    participant_ = rawdds::rawParticipant(name, &type_);
    if (participant_ == nullptr) return;
    writer_ = rawdds::rawWriter(participant_, write_topic, 50, fr::SYNCHRONOUS_PUBLISH_MODE);
    reader_ = rawdds::rawReader(participant_, read_topic, false, listener);
  }
  ~RawSide() {
    if (participant_ != nullptr) fr::Domain::removeParticipant(participant_);
  }
  bool ready() const { return writer_ != nullptr && reader_ != nullptr; }
  bool write(rawdds::RawSample& sample) { return writer_->write(&sample); }

 private:
  rawdds::RawType type_;
  fr::Participant* participant_ = nullptr;
  fr::Publisher* writer_ = nullptr;
  fr::Subscriber* reader_ = nullptr;
};

}  // namespace loopbench
