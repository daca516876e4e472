#include "quor/node/publisher.h"

#include <climits>
#include <cstring>
#include <iostream>
#include <mutex>
#include <shared_mutex>
#include <typeinfo>
#include <vector>

#include <fastrtps/Domain.h>
#include <fastrtps/attributes/PublisherAttributes.h>
#include <fastrtps/participant/Participant.h>
#include <fastrtps/publisher/Publisher.h>

#include "quor/msgs/msg.h"
#include "quor/msgs/quor_msgs/log.h"
#include "quor/msgs/quor_msgs/topic_info.h"
#include "quor/node/dds/entity_pool.h"
#include "quor/node/dds/pub_listener.h"
#include "quor/node/dds/qos.h"
#include "quor/node/dds/quor_dds_msg_pub_sub_type.h"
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
// A publishing thread keeps its sample buffer between publishes up to this
// size, so steady publishing allocates nothing; a larger one is given back.
constexpr size_t kKeptSampleCapacity = 1 << 20;

namespace fr = eprosima::fastrtps;

bool isAgentNode(NodeHandleBase* nh) {
  const NodeType type = nh->node_type();
  return type == NODE_AGENT_TCP || type == NODE_AGENT_UDP;
}

// The DDS sample of the calling thread, sized for `size` bytes with a zeroed
// caller-id block naming `caller_id`.
QUORDDSMsg& threadSample(int size, const std::string& caller_id) {
  thread_local QUORDDSMsg sample;
  sample.data.resize(static_cast<size_t>(size));
  std::memset(sample.data.data(), 0, kCallerIdBlockSize);
  setCallerId(sample.data.data(), size, caller_id);
  return sample;
}

void releaseLargeSample(QUORDDSMsg& sample) {
  if (sample.data.capacity() > kKeptSampleCapacity) {
    std::vector<uint8_t>().swap(sample.data);
  }
}

// Why the library may have refused a writer of these attributes, for the
// one report of a failed creation.
std::string refusalReason(const fr::PublisherAttributes& attributes) {
  if (!attributes.topic.checkQos()) {
    return "its history (depth " + std::to_string(attributes.topic.historyQos.depth) +
           ") does not fit its resource limits (max_samples " +
           std::to_string(attributes.topic.resourceLimitsQos.max_samples) + ")";
  }
  return "the library refused its quality of service";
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
  participant_ = makeSharedSlot<fr::Participant>();
  writer_ = makeSharedSlot<fr::Publisher>();
  writer_failed_ = std::make_shared<std::atomic<bool>>(false);
  nh_ = nullptr;
  type_ = type;
  md5_ = md5;
  definition_ = definition;
  negotiated_ = false;
  enabled_ = false;
  intra_ = false;
  listener_ = std::make_shared<PubListener>();
  topic_key_ = makeTopicKey(topic, type, md5);
  topic_ = topicOfKey(topic_key_);
}

Publisher::~Publisher() {
  mtrace(quor_msgs::Log::INFO, kSource, 63, "quor::Publisher::~Publisher",
         false, "~Publisher Begin topic_name: %s.", topic_.c_str());
  negotiated_ = false;
  enabled_ = false;
  participant_->store(nullptr);
  nh_ = nullptr;
  Duration(0, 10000000).wallSleep();
  NodeHandleBase* node = nh();
  node->delPublisherTopicStatisticsInfo(topic_key_);
  // The removal runs after any creation this publisher posted; the task owns
  // the writer cell and the listener, which it frees when it is done (or
  // when a stopped pool drops it unrun, once the library is gone).
  postEntityTask([topic = topic_, writer = writer_, listener = listener_]() {
    fr::Publisher* publisher = writer->exchange(nullptr);
    if (publisher != nullptr) {
      fr::Domain::removePublisher(publisher);
    }
    mtrace(quor_msgs::Log::INFO, kSource, 84, __func__, false,
           "~Publisher Ended topic_name: %s.", topic.c_str());
  });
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

  if (participant_->load() != nullptr) {
    negotiated_ = true;
    enabled_ = true;
  } else {
    if (writer_->load() == nullptr && nh != nullptr) {
      participant_->store(nh->participant());
    }
    if (participant_->load() != nullptr) {
      fr::PublisherAttributes attributes =
          writerAttributes(dds_topic, queue_size, nh->useQosFromXml());
      const bool posted = postEntityTask([participant = participant_, writer = writer_,
                                          failed = writer_failed_, attributes,
                                          listener = listener_, topic = topic_]() {
        fr::Participant* part = participant->load();
        if (part == nullptr || !listener) return;
        fr::Publisher* created = fr::Domain::createPublisher(part, attributes, listener.get());
        if (created == nullptr) {
          // Said once here; publishes then fail at once instead of each
          // waiting for a writer that never comes.
          failed->store(true);
          mtrace(quor_msgs::Log::ERROR, kSource, 224, "quor::Publisher::advertise", false,
                 "Writer of topic %s could not be created: %s.", topic.c_str(),
                 refusalReason(attributes).c_str());
        }
        writer->store(created);
      });
      if (!posted) writer_failed_->store(true);
      negotiated_ = true;
      enabled_ = true;
    } else if (nh != nullptr && isAgentNode(nh)) {
      negotiated_ = true;
      enabled_ = true;
    }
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

fr::Publisher* Publisher::waitForWriter() const {
  fr::Publisher* writer = writer_->load();
  for (int round = 0; writer == nullptr && round < 3000 && enabled_.load() &&
                     !writer_failed_->load();
       ++round) {
    Duration(0, 1000000).wallSleep();
    writer = writer_->load();
  }
  return writer;
}

int Publisher::writeSample(void* sample, int size) const {
  // Shared hold of the entity lock: the library teardown waits for this
  // write instead of deleting the writer under it.
  std::shared_lock<std::shared_mutex> hold(entityLock());
  NodeHandleBase* node = nh_.load();
  fr::Publisher* writer = writer_->load();
  if (!enabled_.load() || writer == nullptr || node == nullptr || !node->ok()) {
    return -1;
  }
  return writer->write(sample) ? size : -1;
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

  waitForWriter();
  if (size > kPayloadLimit) {
    if (g_too_large_report_285.dueOnWallClock()) {
      mtrace(quor_msgs::Log::ERROR, kSource, 285, kPublishFunction, false,
             "%s topic_name: %s, message too large (%d > %d)", kPublishFunction, topic_.c_str(),
             size, kPayloadLimit);
    }
    return -1;
  }
  QUORDDSMsg& sample = threadSample(size, std::string());
  int result = -1;
  if (message->serialize(sample.data.data() + kCallerIdBlockSize, length) >= 0) {
    result = writeSample(&sample, size);
  }
  releaseLargeSample(sample);
  return result;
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

  waitForWriter();
  if (size > kPayloadLimit) {
    if (g_too_large_report_347.dueOnWallClock()) {
      mtrace(quor_msgs::Log::ERROR, kSource, 347, kPublishFunction, false,
             "%s topic_name: %s, message too large (%d > %d)", kPublishFunction, topic_.c_str(),
             size, kPayloadLimit);
    }
    return -1;
  }
  QUORDDSMsg& sample = threadSample(size, caller_id);
  if (len > 0) {
    std::memcpy(sample.data.data() + kCallerIdBlockSize, data, static_cast<size_t>(len));
  }
  const int result = writeSample(&sample, size);
  releaseLargeSample(sample);
  return result;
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

  waitForWriter();
  if (!enabled_.load() || writer_->load() == nullptr || !node->ok()) return -1;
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
  QUORDDSMsg& sample = threadSample(size, std::string());
  int result = -1;
  if (message->serialize(sample.data.data() + kCallerIdBlockSize, length) >= 0) {
    result = writeSample(&sample, size);
  }
  releaseLargeSample(sample);
  return result;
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
  return listener_ ? listener_->matchedCount() : 0;
}

std::string Publisher::getTopic() const { return topic_; }
std::string Publisher::getMsgType() const { return type_; }
std::string Publisher::getMsgMD5() const { return md5_; }
std::string Publisher::getMsgDef() const { return definition_; }
bool Publisher::negotiated() const { return negotiated_.load(); }
void Publisher::setNegotiated(bool negotiated) { negotiated_ = negotiated; }
bool Publisher::getEnabled() const {
  // The in-process road needs no writer.
  return enabled_.load() && (intra_.load() || !writer_failed_->load());
}
void Publisher::setEnabled(bool enabled) { enabled_ = enabled; }
int Publisher::getEndpointType() const { return endpoint_type_.load(); }
void Publisher::setEndpointType(int endpoint_type) { endpoint_type_ = endpoint_type; }
unsigned int Publisher::getTopicId() const { return topic_id_.load(); }
void Publisher::setTopicId(unsigned int topic_id) { topic_id_ = topic_id; }

}  // namespace quor
