#pragma once
// The reference of the benchmarks: plain Fast DDS with the node's
// transports and discovery settings, a plain octet-sequence type, and
// writers and readers with the same QoS as the Publisher and the
// subscriber. Payloads carry the same bytes as the middleware's samples.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fastrtps/Domain.h>
#include <fastrtps/TopicDataType.h>
#include <fastrtps/attributes/ParticipantAttributes.h>
#include <fastrtps/attributes/PublisherAttributes.h>
#include <fastrtps/attributes/SubscriberAttributes.h>
#include <fastrtps/participant/Participant.h>
#include <fastrtps/publisher/Publisher.h>
#include <fastrtps/subscriber/Subscriber.h>
#include <fastrtps/subscriber/SubscriberListener.h>

#include "quor/node/dds/qos.h"
#include "quor/node/dds/transport_settings.h"

namespace rawdds {

namespace fr = eprosima::fastrtps;

struct RawSample {
  std::vector<uint8_t> data;
};

// A plain octet sequence in CDR: encapsulation, count, octets.
class RawType : public fr::TopicDataType {
 public:
  RawType() {
    setName("RawOctets");
    m_typeSize = 0x800044;
    m_isGetKeyDefined = false;
  }
  bool serialize(void* data, fr::rtps::SerializedPayload_t* payload) override {
    const auto* sample = static_cast<RawSample*>(data);
    const uint32_t n = static_cast<uint32_t>(sample->data.size());
    if (payload->max_size < 8 + n) return false;
    payload->data[0] = 0;
    payload->data[1] = 1;  // CDR little-endian
    payload->data[2] = payload->data[3] = 0;
    std::memcpy(payload->data + 4, &n, 4);
    if (n != 0) std::memcpy(payload->data + 8, sample->data.data(), n);
    payload->length = 8 + n;
    payload->encapsulation = CDR_LE;
    return true;
  }
  bool deserialize(fr::rtps::SerializedPayload_t* payload, void* data) override {
    if (payload->length < 8) return false;
    uint32_t n = 0;
    std::memcpy(&n, payload->data + 4, 4);
    if (n > payload->length - 8) return false;
    static_cast<RawSample*>(data)->data.assign(payload->data + 8, payload->data + 8 + n);
    return true;
  }
  std::function<uint32_t()> getSerializedSizeProvider(void* data) override {
    return [data] { return 8 + static_cast<uint32_t>(static_cast<RawSample*>(data)->data.size()); };
  }
  void* createData() override { return new RawSample(); }
  void deleteData(void* data) override { delete static_cast<RawSample*>(data); }
  bool getKey(void*, fr::rtps::InstanceHandle_t*, bool) override { return false; }
};

inline fr::Participant* rawParticipant(const char* name, RawType* type) {
  fr::ParticipantAttributes attributes;
  fr::Domain::getDefaultParticipantAttributes(attributes);
  quor::setDiscoverySettings(attributes);
  quor::applyTransports(quor::readTransportSettings(), attributes);
  attributes.rtps.setName(name);
  fr::Participant* participant = fr::Domain::createParticipant(attributes, nullptr);
  if (participant != nullptr) fr::Domain::registerType(participant, type);
  return participant;
}

// The Publisher's writer QoS with history `depth`, in `mode`.
inline fr::Publisher* rawWriter(fr::Participant* participant, const std::string& topic, int depth,
                                fr::PublishModeQosPolicyKind mode) {
  fr::PublisherAttributes a = quor::writerAttributes(topic, depth, false, "RawOctets");
  a.qos.m_publishMode.kind = mode;
  return fr::Domain::createPublisher(participant, a, nullptr);
}

// The subscriber's reader QoS.
inline fr::Subscriber* rawReader(fr::Participant* participant, const std::string& topic,
                                 bool reliable, fr::SubscriberListener* listener) {
  fr::SubscriberAttributes a = quor::readerAttributes(topic, false, reliable, false, "RawOctets");
  return fr::Domain::createSubscriber(participant, a, listener);
}

}  // namespace rawdds
