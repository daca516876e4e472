/*
 * Fills the library's attribute structures for the node's participant discovery, publisher writers
 * and subscriber readers. Both endpoint builders start from the library's default attributes and
 * then set type and topic through setSampleTopic. Only without qos_from_xml do they also overwrite
 * history, reliability and timing, so a loaded profile otherwise keeps those. The writer's history
 * depth is clamped against the max_samples found in the defaults, so the defaults must be loaded
 * before historyDepth runs.
 */
#include "quor/node/dds/qos.h"

#include <fastrtps/Domain.h>

namespace quor {

namespace fr = eprosima::fastrtps;

void setDiscoverySettings(fr::ParticipantAttributes& attributes) {
  auto& discovery = attributes.rtps.builtin.discovery_config;
  discovery.discoveryProtocol = fr::rtps::DiscoveryProtocol_t::SIMPLE;
  discovery.use_SIMPLE_EndpointDiscoveryProtocol = true;
  discovery.use_STATIC_EndpointDiscoveryProtocol = false;
  discovery.m_simpleEDP.use_PublicationWriterANDSubscriptionReader = true;
  discovery.m_simpleEDP.use_PublicationReaderANDSubscriptionWriter = true;
  // The lease is longer than six announcement periods (20 s against 3 s), so a few lost
  // announcements do not drop a live participant.
  discovery.leaseDuration = fr::Duration_t(20, 0);
  discovery.leaseDuration_announcementperiod = fr::Duration_t(3, 0);
  discovery.initial_announcements.count = 30;
  discovery.initial_announcements.period = fr::Duration_t(0.1);
}

int32_t historyDepth(int queue_size, const fr::PublisherAttributes& attributes) {
  // A non-positive queue becomes depth 1: queue_size 0 or -1 gives 1, and 7000 against max_samples
  // 5000 gives 5000.
  int32_t depth = queue_size < 1 ? 1 : queue_size;
  const int32_t limit = attributes.topic.resourceLimitsQos.max_samples;
  // A limit of zero or below is taken as no limit, and the depth passes unchanged.
  if (limit > 0 && depth > limit) depth = limit;
  return depth;
}

fr::PublisherAttributes writerAttributes(const std::string& dds_topic, int queue_size,
                                         bool qos_from_xml, const std::string& type_name) {
  fr::PublisherAttributes attributes;
  // Must come first: historyDepth below reads max_samples from these defaults, so the clamp
  // follows whatever the default profile sets.
  fr::Domain::getDefaultPublisherAttributes(attributes);
  setSampleTopic(attributes, dds_topic, type_name);
  if (!qos_from_xml) {
    setKeepLast(attributes, historyDepth(queue_size, attributes));
    // Writers are always reliable here, whatever the subscriber side asks; a write may block for
    // up to 10 s.
    attributes.qos.m_reliability.kind = fr::RELIABLE_RELIABILITY_QOS;
    attributes.qos.m_reliability.max_blocking_time = fr::Duration_t(10, 0);
    // The publish mode stays the default profile's: synchronous unless a
    // loaded profile asks otherwise. The asynchronous writer thread of this
    // library version costs a 1 kHz loop its tail latency and a share of
    // its cycles; very large messages over slow links may still want it.
    attributes.qos.disable_heartbeat_piggyback = true;
    attributes.times.heartbeatPeriod = fr::Duration_t(3, 0);
    attributes.times.nackResponseDelay = fr::Duration_t(0.1);
  }
  return attributes;
}

fr::SubscriberAttributes readerAttributes(const std::string& dds_topic, bool latch, bool reliable,
                                          bool qos_from_xml, const std::string& type_name) {
  fr::SubscriberAttributes attributes;
  fr::Domain::getDefaultSubscriberAttributes(attributes);
  setSampleTopic(attributes, dds_topic, type_name);
  // Durability and the reliability upgrade sit outside the qos_from_xml branch, so they override a
  // loaded profile too.
  attributes.qos.m_durability.kind =
      latch ? fr::TRANSIENT_LOCAL_DURABILITY_QOS : fr::VOLATILE_DURABILITY_QOS;
  // Reliability is only ever raised here; without latch or reliable it stays at the default
  // profile's kind.
  if (latch || reliable) attributes.qos.m_reliability.kind = fr::RELIABLE_RELIABILITY_QOS;
  if (!qos_from_xml) {
    // The reader keeps depth 1 whatever queue size the subscriber asked for; the listener's own
    // queue does the bounding.
    setKeepLast(attributes, 1);
    attributes.qos.m_reliability.max_blocking_time = fr::Duration_t(10, 0);
  }
  return attributes;
}

}  // namespace quor
