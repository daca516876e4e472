#include "quor/node/node_handle_base.h"

namespace quor {

NodeHandleBase::NodeHandleBase() = default;

NodeHandleBase::~NodeHandleBase() = default;

bool NodeHandleBase::exited() { return exited_.load(); }

const std::string& NodeHandleBase::ip_addr() { return ip_addr_; }

const std::string& NodeHandleBase::node_name() { return node_name_; }

NodeType NodeHandleBase::node_type() { return node_type_.load(); }

eprosima::fastrtps::Participant* NodeHandleBase::participant() { return participant_.load(); }

bool NodeHandleBase::inited() { return inited_.load(); }

bool NodeHandleBase::initNode(const std::string&, const std::string&) { return false; }

void NodeHandleBase::log(const std::shared_ptr<const quor_msgs::Log>&) {}

void NodeHandleBase::diag(const diagnostic_msgs::DiagnosticValue&) {}

std::string NodeHandleBase::getTopicList() { return std::string(); }

std::string NodeHandleBase::getSubscribedTopicList() { return std::string(); }

std::string NodeHandleBase::getPublishedTopicList() { return std::string(); }

std::string NodeHandleBase::getServiceList() { return std::string(); }

void NodeHandleBase::exit() {}

bool NodeHandleBase::ok() { return false; }

TransportBase* NodeHandleBase::getTransport() { return nullptr; }

std::string NodeHandleBase::getNodeList() { return std::string(); }

bool NodeHandleBase::useQosFromXml() { return false; }

bool NodeHandleBase::setDiscoverytParticipant(eprosima::fastrtps::Participant*) { return false; }

bool NodeHandleBase::publishTopicStatisticsInfo() { return false; }

bool NodeHandleBase::addPublisherTopicStatisticsInfo(quor_msgs::TopicInfo&) { return false; }

bool NodeHandleBase::delPublisherTopicStatisticsInfo(const std::string&) { return false; }

bool NodeHandleBase::addSubscriberTopicStatisticsInfo(quor_msgs::TopicInfo&) { return false; }

bool NodeHandleBase::delSubscriberTopicStatisticsInfo(const std::string&) { return false; }

void NodeHandleBase::removePublisher(unsigned int topic_id) {
  std::lock_guard<std::recursive_mutex> lock(node_mutex_);
  publishers_by_id_.erase(topic_id);
}

void NodeHandleBase::removeSubscriber(unsigned int topic_id) {
  std::lock_guard<std::recursive_mutex> lock(node_mutex_);
  subscribers_by_id_.erase(topic_id);
}

void NodeHandleBase::negotiateTopics() {}

void NodeHandleBase::negotiateTopics(SubscriberBase*) {}

void NodeHandleBase::negotiateTopics(Publisher*) {}

int NodeHandleBase::spin() { return 0; }

int NodeHandleBase::publish(unsigned int, const unsigned char*, int, const std::string&) { return 0; }

int NodeHandleBase::publish(unsigned int, const Msg*) { return 0; }

bool NodeHandleBase::advertise(Publisher&, bool, int) { return false; }

std::shared_ptr<const quor_msgs::TopicStatistics> NodeHandleBase::getTopicStatistics() {
  std::lock_guard<std::recursive_mutex> lock(statistics_mutex_);
  return topic_statistics_;
}

std::shared_ptr<const quor_msgs::TopicStatistics> NodeHandleBase::getTopicStatisticsCopy() {
  std::lock_guard<std::recursive_mutex> lock(statistics_mutex_);
  return topic_statistics_;
}

}  // namespace quor
