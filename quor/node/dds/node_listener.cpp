/*
 * Turns the library's participant, reader and writer discovery callbacks into adds and removes in
 * the discovery registries, keeping only names of this process's domain id. Reader and writer
 * events share one path that strips the domain suffix with acceptDomain, then picks a registry by
 * how many "|" parts the topic key has.
 */
#include "quor/node/dds/node_listener.h"

#include <vector>

#include "quor/node/dds/discovery_registry.h"
#include "quor/node/list_text.h"
#include "quor/runtime/caller_id.h"

namespace quor {

namespace rtps = eprosima::fastrtps::rtps;

namespace {

constexpr const char* kResponseMark = "srv";

void recordEndpoint(const std::string& key, const GUID_t& guid, bool discovered, bool is_reader) {
  std::string accepted;
  if (!acceptDomain(key, &accepted)) return;
  const std::vector<std::string> parts = topicSplit(accepted, "|");
  // Example: with domain id "7", the key "chatter|std_msgs/String|abc@7" gives three parts, so a
  // writer event adds a publisher record.
  if (parts.size() == 3) {
    const DiscoveredTopic record{parts[0], parts[1], parts[2]};
    if (is_reader) {
      if (discovered) {
        addSubscriberInfo(guid, record);
      } else {
        removeSubscriberInfo(guid);
      }
    } else if (discovered) {
      addPublisherInfo(guid, record);
    } else {
      removePublisherInfo(guid);
    }
    return;
  }
  // Only writers marked as responses count as services; the record keeps parts 0, 2 and 3 and
  // drops the mark.
  if (parts.size() == 4 && !is_reader && parts[1] == kResponseMark) {
    if (discovered) {
      addServiceInfo(guid, DiscoveredTopic{parts[0], parts[2], parts[3]});
    } else {
      removeServiceInfo(guid);
    }
  }
}

}  // namespace

bool acceptDomain(const std::string& text, std::string* accepted) {
  const std::string& domain = getDomainID();
  const size_t at = text.find('@');
  if (at == std::string::npos) {
    if (!domain.empty()) return false;
    *accepted = text;
    return true;
  }
  // The whole remainder after the first "@" must equal the id: with an empty id, "name@" passes as
  // "name" and "name@x" fails.
  if (text.compare(at + 1, std::string::npos, domain) != 0) return false;
  *accepted = text.substr(0, at);
  return true;
}

void onEndpointDiscovery(const rtps::ReaderProxyData& proxy, bool discovered, bool is_reader) {
  recordEndpoint(proxy.topicName().to_string(), proxy.guid(), discovered, is_reader);
}

void onEndpointDiscovery(const rtps::WriterProxyData& proxy, bool discovered, bool is_reader) {
  recordEndpoint(proxy.topicName().to_string(), proxy.guid(), discovered, is_reader);
}

NodeListener::~NodeListener() = default;

void NodeListener::onParticipantDiscovery(eprosima::fastrtps::Participant*,
                                          rtps::ParticipantDiscoveryInfo&& info) {
  switch (info.status) {
    case rtps::ParticipantDiscoveryInfo::DISCOVERED_PARTICIPANT: {
      std::string name;
      // A name from another domain is skipped, yet removals go by GUID alone and run whatever the
      // name.
      if (acceptDomain(info.info.m_participantName.to_string(), &name)) addNodeInfo(info.info.m_guid, name);
      break;
    }
    case rtps::ParticipantDiscoveryInfo::REMOVED_PARTICIPANT:
    case rtps::ParticipantDiscoveryInfo::DROPPED_PARTICIPANT:
      removeNodeInfo(info.info.m_guid);
      break;
    default:
      break;
  }
}

void NodeListener::onSubscriberDiscovery(eprosima::fastrtps::Participant*, rtps::ReaderDiscoveryInfo&& info) {
  // Returned early because every status that is not a discovery would otherwise remove the reader.
  if (info.status == rtps::ReaderDiscoveryInfo::CHANGED_QOS_READER) return;
  onEndpointDiscovery(info.info, info.status == rtps::ReaderDiscoveryInfo::DISCOVERED_READER, true);
}

void NodeListener::onPublisherDiscovery(eprosima::fastrtps::Participant*, rtps::WriterDiscoveryInfo&& info) {
  if (info.status == rtps::WriterDiscoveryInfo::CHANGED_QOS_WRITER) return;
  onEndpointDiscovery(info.info, info.status == rtps::WriterDiscoveryInfo::DISCOVERED_WRITER, false);
}

NodeListener* nodeListener() {
  static NodeListener* const instance = new NodeListener();
  return instance;
}

}  // namespace quor
