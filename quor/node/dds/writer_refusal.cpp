#include "quor/node/dds/writer_refusal.h"

#include <cstdio>

#include <fastrtps/attributes/PublisherAttributes.h>

namespace quor {

namespace {

namespace fr = eprosima::fastrtps;
using Attributes = fr::PublisherAttributes;

bool keepsLast(const Attributes& a) {
  return a.topic.historyQos.kind == fr::KEEP_LAST_HISTORY_QOS;
}

// A sample limit of zero or below is no limit to the library.
bool limited(int32_t limit) { return limit > 0; }

std::string seconds(const fr::Duration_t& d) {
  if (d == fr::c_TimeInfinite) return "infinite";
  char text[32];
  std::snprintf(text, sizeof(text), "%.9g s", static_cast<double>(d.to_ns()) * 1e-9);
  return text;
}

struct Check {
  bool (*broken)(const Attributes&);
  std::string (*reason)(const Attributes&);
};

// The library's checks of a writer of the older layer: the topic against the
// registered type, the writer's own quality of service, then the topic's
// history against its resource limits. The limits that concern only keyed
// topics are left out: the node's one sample type has no key, so a keyed
// topic is refused by the first check already.
const Check kChecks[] = {
    {[](const Attributes& a) { return a.topic.topicKind == fr::rtps::WITH_KEY; },
     [](const Attributes&) {
       return std::string("its topic is keyed (WITH_KEY), but the message type has no key");
     }},
    {[](const Attributes& a) { return a.qos.m_durability.kind == fr::PERSISTENT_DURABILITY_QOS; },
     [](const Attributes&) {
       return std::string("its durability PERSISTENT is not supported by the library");
     }},
    {[](const Attributes& a) {
       return a.qos.m_destinationOrder.kind == fr::BY_SOURCE_TIMESTAMP_DESTINATIONORDER_QOS;
     },
     [](const Attributes&) {
       return std::string("its destination order BY_SOURCE_TIMESTAMP is not supported by the library");
     }},
    {[](const Attributes& a) {
       const auto& l = a.qos.m_liveliness;
       return (l.kind == fr::AUTOMATIC_LIVELINESS_QOS ||
               l.kind == fr::MANUAL_BY_PARTICIPANT_LIVELINESS_QOS) &&
              l.lease_duration < fr::c_TimeInfinite && l.lease_duration <= l.announcement_period;
     },
     [](const Attributes& a) {
       const auto& l = a.qos.m_liveliness;
       return "its liveliness lease (" + seconds(l.lease_duration) +
              ") is not longer than its announcement period (" + seconds(l.announcement_period) +
              ")";
     }},
    {[](const Attributes& a) {
       const auto& limits = a.topic.resourceLimitsQos;
       return keepsLast(a) && limited(limits.max_samples) &&
              a.topic.historyQos.depth > limits.max_samples;
     },
     [](const Attributes& a) {
       return "its history (depth " + std::to_string(a.topic.historyQos.depth) +
              ") does not fit its resource limits (max_samples " +
              std::to_string(a.topic.resourceLimitsQos.max_samples) + ")";
     }},
    {[](const Attributes& a) { return keepsLast(a) && a.topic.historyQos.depth <= 0; },
     [](const Attributes& a) {
       return "its history (depth " + std::to_string(a.topic.historyQos.depth) +
              ") keeps no sample";
     }},
    {[](const Attributes& a) {
       const auto& limits = a.topic.resourceLimitsQos;
       return limited(limits.max_samples) && limits.allocated_samples > limits.max_samples;
     },
     [](const Attributes& a) {
       const auto& limits = a.topic.resourceLimitsQos;
       return "its resource limits allocate more samples than they allow (allocated_samples " +
              std::to_string(limits.allocated_samples) + " > max_samples " +
              std::to_string(limits.max_samples) + ")";
     }},
};

}  // namespace

std::string refusalReason(const Attributes& attributes) {
  for (const Check& check : kChecks) {
    if (check.broken(attributes)) return check.reason(attributes);
  }
  return "the library refused its quality of service";
}

}  // namespace quor
