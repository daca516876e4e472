// The DDS node's node, topic and service lists.
#include <string>
#include <vector>

#include "quor/msgs/quor_msgs/get_discovery_info.h"
#include "quor/node/dds/discovery_registry.h"
#include "quor/node/dds/node_handle.h"
#include "quor/node/dds/node_state.h"
#include "quor/node/list_text.h"
#include "quor/node/service_client.h"

namespace quor {

namespace {

// How long a list waits for the discovery server's reply.
constexpr double kDiscoveryTimeout = 0.5;

// False when no discovery server is configured or none answered in time.
bool askDiscoveryServer(quor_msgs::GetDiscoveryInfoResponse* response) {
  ServiceClient<quor_msgs::GetDiscoveryInfo>* client = dds_node::discoveryClient.load();
  // Null when no discovery server was configured at start-up, which sends every list to this
  // node's own registries.
  if (client == nullptr) return false;
  quor_msgs::GetDiscoveryInfoRequest request;
  // A false result from call makes the caller fall back on the local lists as well.
  return client->call(request, *response, kDiscoveryTimeout);
}

std::string topicLines(const std::vector<quor_msgs::TopicInfo>& entries) {
  std::string text;
  // One line per entry in reply order, with no header, unlike the node and service lists.
  for (const auto& entry : entries) text += topicListLine(entry.topic_name, entry.message_type, entry.md5sum);
  return text;
}

}  // namespace

std::string NodeHandle::getNodeList() {
  quor_msgs::GetDiscoveryInfoResponse response;
  if (!askDiscoveryServer(&response)) return localNodeList();
  // The header counts the reply's entries, so a reply with three nodes gives a header for 3 and
  // three lines.
  std::string text = nodeListHeader(response.nodes.size());
  for (const auto& node : response.nodes) text += nodeListLine(node.node_name);
  return text;
}

std::string NodeHandle::getTopicList() {
  quor_msgs::GetDiscoveryInfoResponse response;
  if (!askDiscoveryServer(&response)) return localTopicList(true, true);
  // Publishers then subscribers, concatenated: a topic both published and subscribed appears on
  // two lines.
  return topicLines(response.publishers) + topicLines(response.subscribers);
}

std::string NodeHandle::getSubscribedTopicList() {
  quor_msgs::GetDiscoveryInfoResponse response;
  if (!askDiscoveryServer(&response)) return localTopicList(false, true);
  return topicLines(response.subscribers);
}

std::string NodeHandle::getPublishedTopicList() {
  quor_msgs::GetDiscoveryInfoResponse response;
  // The flags are published then subscribed, so this asks for published topics only.
  if (!askDiscoveryServer(&response)) return localTopicList(true, false);
  return topicLines(response.publishers);
}

std::string NodeHandle::getServiceList() {
  quor_msgs::GetDiscoveryInfoResponse response;
  if (!askDiscoveryServer(&response)) return localServiceList();
  // Built like the node list: a header counting the services, then one line for each.
  std::string text = serviceListHeader(response.services.size());
  for (const auto& service : response.services) {
    text += serviceListLine(service.topic_name, service.message_type, service.md5sum);
  }
  return text;
}

}  // namespace quor
