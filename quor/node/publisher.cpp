#include "quor/node/publisher.h"

#include <climits>
#include <cstring>
#include <iostream>
#include <mutex>
#include <shared_mutex>
#include <typeinfo>
#include <vector>

#include "quor/msgs/msg.h"
#include "quor/msgs/quor_msgs/log.h"
#include "quor/msgs/quor_msgs/topic_info.h"
#include "quor/node/intra_process.h"
#include "quor/node/node_handle_base.h"
#include "quor/runtime/caller_id.h"
#include "quor/runtime/log.h"
#include "quor/runtime/throttled_report.h"
#include "quor/runtime/time.h"

namespace quor {

namespace {

constexpr const char* kSource = "src/publisher";
constexpr const char* kPublishFunction = "quor::Publisher::publish";
constexpr const char* kIntraPrefix = "/__intra__";
constexpr size_t kMaxTopicName = 255;
bool isAgentNode(NodeHandleBase* nh) {
  const NodeType type = nh->node_type();
  return type == NODE_AGENT_TCP || type == NODE_AGENT_UDP;
}

ThrottledReport g_advertise_report_253;
ThrottledReport g_no_intra_report_245;
ThrottledReport g_too_large_report_228;
ThrottledReport g_too_large_report_285;
ThrottledReport g_too_large_report_347;
ThrottledReport g_wrong_class_report;

}  // namespace

std::string makeTopicKey(const std::string& topic, const std::string& type,
                         const std::string& md5) {
  std::string key;
  key.reserve(topic.size() + type.size() + md5.size() + 3);
  if (topic.empty() || topic[0] != '/') key += '/';
  key += topic;
  key += '|';
  key += type;
  key += '|';
  key += md5;
  return key;
}

std::string withDomainSuffix(const std::string& key) {
  const std::string& domain = getDomainID();
  if (domain.empty()) return key;
  return key + "@" + domain;
}

std::string topicOfKey(const std::string& key) { return key.substr(0, key.find('|')); }

Publisher::Publisher(const std::string& topic, const std::string& type, const std::string& md5,
                     const std::string& definition) {
  initialize(topic, type, md5, definition);
}

Publisher::Publisher(const std::string& topic, const Msg& message) {
  initialize(topic, message.getType(), message.getMD5(), message.getDefinition());
}

void Publisher::initialize(const std::string& topic, const std::string& type,
                           const std::string& md5, const std::string& definition) {
  topic_id_ = 0xFFFFFFFFu;
  endpoint_type_ = 0;
  nh_ = nullptr;
  type_ = type;
  md5_ = md5;
  definition_ = definition;
  negotiated_ = false;
  enabled_ = false;
  intra_ = false;
  road_ = makeDdsWriterRoad(enabled_, nh_);
  topic_key_ = makeTopicKey(topic, type, md5);
  topic_ = topicOfKey(topic_key_);
}

Publisher::~Publisher() {
  mtrace(quor_msgs::Log::INFO, kSource, 63, "quor::Publisher::~Publisher",
         false, "~Publisher Begin topic_name: %s.", topic_.c_str());
  negotiated_ = false;
  enabled_ = false;
  road_->detach();
  nh_ = nullptr;
  Duration(0, 10000000).wallSleep();
  NodeHandleBase* node = nh();
  node->delPublisherTopicStatisticsInfo(topic_key_);
  // Runs after any creation this publisher posted; the road's cells outlive
  // the publisher until the removal is done.
  road_->close(topic_);
  node->removePublisher(topic_id_.load());
}

bool Publisher::advertise(NodeHandleBase* nh, bool intra, int queue_size) {
  nh_ = nh;
  topic_key_ = withDomainSuffix(topic_key_);
  const std::string dds_topic = intra ? kIntraPrefix + topic_key_ : topic_key_;
  if (dds_topic.size() > kMaxTopicName) {
    std::cout << "Topic name \"" << topic_ << "\" too length!" << std::endl;
    mtrace(quor_msgs::Log::ERROR, kSource, 122, "quor::Publisher::advertise", false,
           "Topic name \"%s\" too length!", topic_.c_str());
    return false;
  }
  registerIntraProcess(topic_key_, type_, md5_);

  if (road_->attached()) {
    negotiated_ = true;
    enabled_ = true;
  } else if (road_->attach(nh)) {
    road_->open(dds_topic, topic_, queue_size, nh->useQosFromXml());
    negotiated_ = true;
    enabled_ = true;
  } else if (nh != nullptr && isAgentNode(nh)) {
    negotiated_ = true;
    enabled_ = true;
  }
  intra_ = intra;

  if (!intra && nh != nullptr) {
    quor_msgs::TopicInfo info;
    info.topic_id = 0;
    info.topic_name = topic_key_;
    info.message_type = type_;
    info.md5sum = md5_;
    info.definition = definition_;
    nh->addPublisherTopicStatisticsInfo(info);
  }
  return true;
}

int Publisher::emitRaw(unsigned char* buffer, int size, int line) const {
  std::shared_ptr<NodeIntraProcess> entry = findIntraProcess(topic_key_);
  if (!entry) {
    mtrace(quor_msgs::Log::ERROR, kSource, line, kPublishFunction, false,
           "%s topic_name: %s, no intra_process.", kPublishFunction, topic_.c_str());
    return -1;
  }
  entry->raw_signal->emit(buffer, size);
  return 0;
}

int Publisher::publish(const Msg* message) {
  if (!enabled_.load()) {
    mtrace(quor_msgs::Log::ERROR, kSource, 308, kPublishFunction, false,
           "%s topic_name: %s, please advertise.", kPublishFunction, topic_.c_str());
    return -1;
  }
  NodeHandleBase* node = nh_.load();
  if (message == nullptr || node == nullptr) return -1;
  const bool intra = intra_.load();
  if (!intra && isAgentNode(node)) {
    return node->publish(topic_id_.load(), message);
  }
  const int length = message->serializedLength();
  if (length < 0 || length > INT_MAX - kCallerIdBlockSize) return -1;
  const int size = length + kCallerIdBlockSize;

  if (intra) {
    if (!node->ok()) return -1;
    std::vector<uint8_t> buffer(static_cast<size_t>(size));
    setCallerId(buffer.data(), size, std::string());
    if (message->serialize(buffer.data() + kCallerIdBlockSize, length) < 0) return -1;
    return emitRaw(buffer.data(), size, 300);
  }

  road_->waitForWriter();
  if (size > kPayloadLimit) {
    if (g_too_large_report_285.dueOnWallClock()) {
      mtrace(quor_msgs::Log::ERROR, kSource, 285, kPublishFunction, false,
             "%s topic_name: %s, message too large (%d > %d)", kPublishFunction, topic_.c_str(),
             size, kPayloadLimit);
    }
    return -1;
  }
  unsigned char* body = road_->sampleBody(size, std::string());
  return road_->writeSample(size, message->serialize(body, length) >= 0);
}

int Publisher::publish(const Msg& message) { return publish(&message); }

int Publisher::publish(const unsigned char* data, int len, const std::string& caller_id) {
  if (!enabled_.load()) {
    mtrace(quor_msgs::Log::ERROR, kSource, 370, kPublishFunction, false,
           "%s topic_name: %s, please advertise.", kPublishFunction, topic_.c_str());
    return -1;
  }
  NodeHandleBase* node = nh_.load();
  // A negative length, bytes missing, or a length that overflows once the
  // caller-id block is added: nothing sensible to send.
  if (node == nullptr || len < 0 || (data == nullptr && len > 0) ||
      len > INT_MAX - kCallerIdBlockSize) {
    return -1;
  }
  const bool intra = intra_.load();
  if (!intra && isAgentNode(node)) {
    return node->publish(topic_id_.load(), data, len, caller_id);
  }
  const int size = len + kCallerIdBlockSize;

  if (intra) {
    if (!node->ok()) return -1;
    std::vector<uint8_t> buffer(static_cast<size_t>(size));
    setCallerId(buffer.data(), size, caller_id);
    if (len > 0) std::memcpy(buffer.data() + kCallerIdBlockSize, data, static_cast<size_t>(len));
    return emitRaw(buffer.data(), size, 362);
  }

  road_->waitForWriter();
  if (size > kPayloadLimit) {
    if (g_too_large_report_347.dueOnWallClock()) {
      mtrace(quor_msgs::Log::ERROR, kSource, 347, kPublishFunction, false,
             "%s topic_name: %s, message too large (%d > %d)", kPublishFunction, topic_.c_str(),
             size, kPayloadLimit);
    }
    return -1;
  }
  unsigned char* body = road_->sampleBody(size, caller_id);
  if (len > 0) std::memcpy(body, data, static_cast<size_t>(len));
  return road_->writeSample(size, true);
}

int Publisher::publish(const std::shared_ptr<const Msg>& message) {
  if (!enabled_.load()) {
    if (g_advertise_report_253.dueOnWallClock()) {
      mtrace(quor_msgs::Log::ERROR, kSource, 253, kPublishFunction, false,
             "%s topic_name: %s, please advertise.", kPublishFunction, topic_key_.c_str());
    }
    return -1;
  }
  NodeHandleBase* node = nh_.load();
  if (!message || node == nullptr) return -1;
  const bool intra = intra_.load();
  if (!intra && isAgentNode(node)) {
    return node->publish(topic_id_.load(), message.get());
  }
  if (intra) {
    if (!node->ok()) return -1;
    // Subscribers receive this very object and treat it as their message
    // class: only a message of the publisher's type and MD5 may go.
    if (!messageMatches(*message)) {
      if (g_wrong_class_report.dueOnWallClock()) {
        mtrace(quor_msgs::Log::ERROR, kSource, 245, kPublishFunction, false,
               "%s topic_name: %s, message type %s does not match %s.", kPublishFunction,
               topic_.c_str(), message->getType().c_str(), type_.c_str());
      }
      return -1;
    }
    std::shared_ptr<NodeIntraProcess> entry = findIntraProcess(topic_key_);
    if (!entry) {
      if (g_no_intra_report_245.dueOnWallClock()) {
        mtrace(quor_msgs::Log::ERROR, kSource, 245, kPublishFunction, false,
               "%s topic_name: %s, no intra_process.", kPublishFunction, topic_.c_str());
      }
      return -1;
    }
    entry->message_signal->emit(message);
    return 0;
  }

  road_->waitForWriter();
  if (!enabled_.load() || !road_->hasWriter() || !node->ok()) return -1;
  const int length = message->serializedLength();
  if (length < 0) return -1;
  if (length > kPayloadLimit - kCallerIdBlockSize) {
    if (g_too_large_report_228.dueOnWallClock()) {
      const long long size = static_cast<long long>(length) + kCallerIdBlockSize;
      mtrace(quor_msgs::Log::ERROR, kSource, 228, kPublishFunction, false,
             "%s topic_name: %s, message too large (%lld > %d)", kPublishFunction,
             topic_.c_str(), size, kPayloadLimit);
    }
    return -1;
  }
  const int size = length + kCallerIdBlockSize;
  unsigned char* body = road_->sampleBody(size, std::string());
  return road_->writeSample(size, message->serialize(body, length) >= 0);
}

bool Publisher::messageMatches(const Msg& message) const {
  const std::type_info* seen = &typeid(message);
  if (verified_class_.load(std::memory_order_acquire) == seen) return true;
  if (message.getType() != type_ || message.getMD5() != md5_) return false;
  verified_class_.store(seen, std::memory_order_release);
  return true;
}

int Publisher::getNumSubscribers() const {
  NodeHandleBase* node = nh_.load();
  if (node != nullptr && negotiated_.load() && isAgentNode(node)) return 1;
  return road_->matchedCount();
}

std::string Publisher::getTopic() const { return topic_; }
std::string Publisher::getMsgType() const { return type_; }
std::string Publisher::getMsgMD5() const { return md5_; }
std::string Publisher::getMsgDef() const { return definition_; }
bool Publisher::negotiated() const { return negotiated_.load(); }
void Publisher::setNegotiated(bool negotiated) { negotiated_ = negotiated; }
bool Publisher::getEnabled() const {
  // The in-process road needs no writer.
  return enabled_.load() && (intra_.load() || !road_->failed());
}
void Publisher::setEnabled(bool enabled) { enabled_ = enabled; }
int Publisher::getEndpointType() const { return endpoint_type_.load(); }
void Publisher::setEndpointType(int endpoint_type) { endpoint_type_ = endpoint_type; }
unsigned int Publisher::getTopicId() const { return topic_id_.load(); }
void Publisher::setTopicId(unsigned int topic_id) { topic_id_ = topic_id; }

}  // namespace quor
