#pragma once
// What the DDS node has discovered on the bus, in four process-wide
// registries: nodes (participants), topic writers, topic readers and
// services (the response writers of service servers), each keyed by the
// GUID text of the entity. The node listener (quor/node/dds/node_listener.h)
// fills them from the library's discovery events; the node's own
// participant enters itself at start-up. The node, topic and service lists
// read them when no discovery server answers.
//
// An entry stays until the library reports its entity gone: a peer that
// leaves cleanly disappears at once, a peer that crashes only when its
// lease runs out (20 s unless a profile says otherwise). Exit does not clear
// the registries; they live, never destroyed, until the process ends.
//
// One recursive lock guards all four, so discovery threads and list calls
// on any thread may meet. Nothing calls out of the registries while holding
// it.
#include <string>

#include <fastdds/rtps/common/Guid.h>

namespace quor {

// One discovered endpoint. For a service: the service name, with the type
// and MD5 of its response topic.
struct DiscoveredTopic {
  std::string topic;
  std::string type;
  std::string md5;
};

using eprosima::fastrtps::rtps::GUID_t;

// The twelve prefix bytes as two lower-case hex digits each, then the four
// entity bytes in lower-case hex without leading zeros, all joined by '.':
// a participant's own entity id reads "0.0.1.c1".
std::string guidText(const GUID_t& guid);

// Each adds an entry under the GUID's text; an entry already there keeps
// its first record.
void addNodeInfo(const GUID_t& guid, const std::string& name);
void addPublisherInfo(const GUID_t& guid, const DiscoveredTopic& record);
void addSubscriberInfo(const GUID_t& guid, const DiscoveredTopic& record);
void addServiceInfo(const GUID_t& guid, const DiscoveredTopic& record);

// Each erases the entry under the GUID's text, if any.
void removeNodeInfo(const GUID_t& guid);
void removePublisherInfo(const GUID_t& guid);
void removeSubscriberInfo(const GUID_t& guid);
void removeServiceInfo(const GUID_t& guid);

// The list texts built from the registries (quor/node/list_text.h gives the
// lines). Nodes: one line per entry in GUID-text order, equal names kept,
// under a header counting them. Topics: the lines of the publishers and/or
// subscribers in byte-wise order, each distinct line once, no header (an
// empty text when none). Services: the distinct lines in byte-wise order
// under a header counting them.
std::string localNodeList();
std::string localTopicList(bool publishers, bool subscribers);
std::string localServiceList();

}  // namespace quor
