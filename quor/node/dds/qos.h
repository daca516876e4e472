#pragma once
// The quality of service of every library entity the DDS node makes: its
// participant's discovery, the writer of a publisher and the reader of a
// subscriber. The benchmarks' plain-library references and the tests' raw
// peers build theirs from the same functions, so what they compare with or
// stand in for cannot drift from what the node really uses.
#include <cstdint>
#include <string>

#include <fastrtps/attributes/ParticipantAttributes.h>
#include <fastrtps/attributes/PublisherAttributes.h>
#include <fastrtps/attributes/SubscriberAttributes.h>

#include "quor/node/dds/quor_dds_msg_pub_sub_type.h"

namespace quor {

// The node's discovery: simple discovery of participants and endpoints, a
// 20 s lease announced every 3 s, 30 first announcements 0.1 s apart.
void setDiscoverySettings(eprosima::fastrtps::ParticipantAttributes& attributes);

// What every endpoint of the node sets, profiles or not: the sample type,
// the DDS topic name and history memory that reuses its buffers.
template <class EndpointAttributes>
void setSampleTopic(EndpointAttributes& attributes, const std::string& dds_topic,
                    const std::string& type_name) {
  attributes.topic.topicDataType = type_name;
  attributes.topic.topicName = dds_topic;
  attributes.historyMemoryPolicy = eprosima::fastrtps::rtps::DYNAMIC_REUSABLE_MEMORY_MODE;
}

// An unkeyed topic that keeps the last `depth` samples.
template <class EndpointAttributes>
void setKeepLast(EndpointAttributes& attributes, int32_t depth) {
  attributes.topic.topicKind = eprosima::fastrtps::rtps::NO_KEY;
  attributes.topic.historyQos.kind = eprosima::fastrtps::KEEP_LAST_HISTORY_QOS;
  attributes.topic.historyQos.depth = depth;
}

// A depth below one is no history at all, and one above the library's
// sample limit (max_samples, 5000 unless a profile says otherwise) makes the
// library refuse the writer: either way every publish would wait for it in
// vain. The queue is kept within what the library accepts.
int32_t historyDepth(int queue_size, const eprosima::fastrtps::PublisherAttributes& attributes);

// A publisher's writer on `dds_topic` with history `queue_size` (kept within
// historyDepth). With `qos_from_xml` only the topic comes from here and the
// rest from the loaded profile.
eprosima::fastrtps::PublisherAttributes writerAttributes(
    const std::string& dds_topic, int queue_size, bool qos_from_xml,
    const std::string& type_name = QUORDDSMsgPubSubType::kTypeName);

// A subscriber's reader on `dds_topic`: latched topics are transient-local
// and reliable, reliable ones reliable, the rest as the default profile.
eprosima::fastrtps::SubscriberAttributes readerAttributes(
    const std::string& dds_topic, bool latch, bool reliable, bool qos_from_xml,
    const std::string& type_name = QUORDDSMsgPubSubType::kTypeName);

}  // namespace quor
