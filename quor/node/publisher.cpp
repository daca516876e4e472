/*
 * Builds the topic keys that every endpoint of a topic meets under and implements the sending end
 * of a topic. The constructor fixes type, MD5, definition and key; advertise adds the domain
 * suffix, records the in-process registry entry, attaches or opens the writer road and registers
 * the statistics entry. Every publish overload packs its arguments into an Outgoing and goes
 * through send, which picks the agent node, in-process signals or the DDS writer road. Senders
 * read enabled_, nh_ and intra_ as atomics without any lock, and the destructor clears them before
 * it tears the road down.
 */
#include "quor/node/publisher.h"

#include <climits>
#include <cstring>
#include <iostream>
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
// Longest DDS topic name advertise accepts, the in-process prefix included.
constexpr size_t kMaxTopicName = 255;

// Both agent transports count; a DDS node (type 0) does not.
bool isAgentNode(NodeHandleBase* nh) {
  const NodeType type = nh->node_type();
  return type == NODE_AGENT_TCP || type == NODE_AGENT_UDP;
}

// Every place this file reports from. The line a record carries is part of
// its text and stays what it has always been; reports of the publishing
// path come at most once a second per site, the rest every time.
enum Site : int {
  kDestroying,
  kTopicTooLong,
  kNotAdvertised,
  kNotAdvertisedBytes,
  kNotAdvertisedShared,
  kNoInProcess,
  kNoInProcessBytes,
  kNoInProcessShared,
  kWrongClass,
  kTooLarge,
  kTooLargeBytes,
  kTooLargeShared,
  kSiteCount
};

struct SiteLine {
  int line;
  bool throttled;
};

// Indexed by Site, so entries must stay in the enum's order: each pair is the line a record
// reports and whether that site is throttled.
constexpr SiteLine kSites[kSiteCount] = {
    {63, false},  {122, false}, {308, false}, {370, false}, {253, true}, {300, false},
    {362, false}, {245, true},  {245, true},  {285, true},  {347, true}, {228, true},
};

// One throttle per site, so a flood from one site never silences another.
ThrottledReport g_reports[kSiteCount];

bool due(Site site) { return !kSites[site].throttled || g_reports[site].dueOnWallClock(); }

int lineOf(Site site) { return kSites[site].line; }

// Allocated once and never freed, so the reference an Outgoing keeps to it stays valid for the
// life of the process.
const std::string& noCallerId() {
  static const std::string* const empty = new std::string();
  return *empty;
}

}  // namespace

// Example: topic "chat", type "std_msgs/String", md5 "abc" gives "/chat|std_msgs/String|abc"; an
// empty topic gives "/|type|md5". The reserve counts one slash and two bars.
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

// Example: with domain id "7", "/chat|t|m" becomes "/chat|t|m@7".
std::string withDomainSuffix(const std::string& key) {
  const std::string& domain = getDomainID();
  if (domain.empty()) return key;
  return key + "@" + domain;
}

// The suffix follows the MD5, so "/chat|t|m@7" still yields "/chat"; a key without "|" yields
// itself, because find returns npos.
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
  // The road is given enabled_ and nh_, which are reset above before it is made.
  road_ = makeDdsWriterRoad(enabled_, nh_);
  topic_key_ = makeTopicKey(topic, type, md5);
  topic_ = topicOfKey(topic_key_);
}

// Order matters: enabled_ goes false first, so a concurrent send stops at its first check; then
// the road is detached and nh_ cleared. The code waits 10 ms (0 s plus 10,000,000 ns) before it
// removes the statistics and table entries.
Publisher::~Publisher() {
  mtrace(quor_msgs::Log::INFO, kSource, lineOf(kDestroying), "quor::Publisher::~Publisher",
         false, "~Publisher Begin topic_name: %s.", topic_.c_str());
  negotiated_ = false;
  enabled_ = false;
  road_->detach();
  nh_ = nullptr;
  Duration(0, 10000000).wallSleep();
  // Uses the process's node rather than nh_, which is already null here, so this also runs for a
  // publisher that was never advertised.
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
  // The prefix "/__intra__" is 10 characters, so an in-process key longer than 245 characters is
  // refused, while a plain one may reach 255.
  const std::string dds_topic = intra ? kIntraPrefix + topic_key_ : topic_key_;
  if (dds_topic.size() > kMaxTopicName) {
    std::cout << "Topic name \"" << topic_ << "\" too length!" << std::endl;
    mtrace(quor_msgs::Log::ERROR, kSource, lineOf(kTopicTooLong), "quor::Publisher::advertise",
           false,
           "Topic name \"%s\" too length!", topic_.c_str());
    return false;
  }
  // The count first: a clear between the two makes the entry kept here look
  // stale, never the other way round.
  const uint64_t generation = intraProcessGeneration();
  intra_entry_ = registerIntraProcess(topic_key_, type_, md5_);
  intra_generation_ = generation;

  // An already attached road is only re-enabled; a road that attaches (DDS node) opens its writer;
  // agent nodes are enabled with no writer. With a null node, or a failed attach on a non-agent
  // node, the publisher stays disabled and the call still returns true.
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

  // Only endpoints that are not in-process and have a node enter the statistics, with topic id 0.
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

// One publish, whichever overload made it: what it carries and the sites
// its reports go to.
struct Publisher::Outgoing {
  enum Form { kMessage, kBytes, kShared };
  Form form;
  // Serialized into the payload (also the message of the shared form).
  const Msg* message;
  // Copied into the payload instead, `length` of them.
  const unsigned char* bytes;
  int length;
  // Handed on as it is to subscribers of this process.
  const std::shared_ptr<const Msg>* shared;
  const std::string& caller_id;
  Site not_advertised;
  Site no_in_process;
  Site too_large;

  // False when something to send is missing: no message, a negative length,
  // bytes missing, or a length that overflows once the caller-id block is
  // added.
  bool complete() const {
    if (form != kBytes) return message != nullptr;
    return length >= 0 && (bytes != nullptr || length == 0) &&
           length <= INT_MAX - kCallerIdBlockSize;
  }

  // The message's length on the wire, or -1.
  int payloadLength() const { return form == kBytes ? length : message->serializedLength(); }

  // Writes the `payload_length` bytes of the message at `body`.
  bool fill(unsigned char* body, int payload_length) const {
    if (form != kBytes) return message->serialize(body, payload_length) >= 0;
    if (payload_length > 0) std::memcpy(body, bytes, static_cast<size_t>(payload_length));
    return true;
  }
};

int Publisher::publish(const Msg* message) {
  // Each overload names its own report sites, so each one is throttled separately.
  return send({Outgoing::kMessage, message, nullptr, 0, nullptr, noCallerId(), kNotAdvertised,
               kNoInProcess, kTooLarge});
}

int Publisher::publish(const Msg& message) { return publish(&message); }

int Publisher::publish(const unsigned char* data, int len, const std::string& caller_id) {
  return send({Outgoing::kBytes, nullptr, data, len, nullptr, caller_id, kNotAdvertisedBytes,
               kNoInProcessBytes, kTooLargeBytes});
}

int Publisher::publish(const std::shared_ptr<const Msg>& message) {
  return send({Outgoing::kShared, message.get(), nullptr, 0, &message, noCallerId(),
               kNotAdvertisedShared, kNoInProcessShared, kTooLargeShared});
}

int Publisher::send(const Outgoing& out) {
  if (!enabled_.load()) {
    if (due(out.not_advertised)) {
      // The shared form has always named the whole key here.
      const std::string& name = out.form == Outgoing::kShared ? topic_key_ : topic_;
      mtrace(quor_msgs::Log::ERROR, kSource, lineOf(out.not_advertised), kPublishFunction, false,
             "%s topic_name: %s, please advertise.", kPublishFunction, name.c_str());
    }
    return -1;
  }
  NodeHandleBase* node = nh_.load();
  // A null node, such as one cleared by the destructor, or an incomplete request returns -1
  // without a report.
  if (node == nullptr || !out.complete()) return -1;
  const bool intra = intra_.load();
  // Agent nodes get the request as it is; the node frames it and does its own size handling, so
  // the checks below are skipped.
  if (!intra && isAgentNode(node)) {
    if (out.form == Outgoing::kBytes) {
      return node->publish(topic_id_.load(), out.bytes, out.length, out.caller_id);
    }
    return node->publish(topic_id_.load(), out.message);
  }
  // A shared message in-process is handed on as it is and never serialized.
  int length = -1;
  // Messages and bytes are sized here. The shared form is sized only on the DDS road below, so
  // in-process delivery never serializes it.
  if (out.form != Outgoing::kShared) {
    length = out.payloadLength();
    if (length < 0 || length > INT_MAX - kCallerIdBlockSize) return -1;
  }

  if (intra) {
    if (!node->ok()) return -1;
    return out.form == Outgoing::kShared ? handOn(out) : emitRaw(out, length);
  }

  road_->waitForWriter();
  // The shared form re-checks enabled, writer and node after the wait and only then serializes.
  if (out.form == Outgoing::kShared) {
    if (!enabled_.load() || !road_->hasWriter() || !node->ok()) return -1;
    length = out.payloadLength();
    if (length < 0) return -1;
  }
  // With the 32-byte caller-id block, any message over 0x800040 - 32 = 0x800020 bytes is refused,
  // and the report gives the full size it would have needed.
  if (length > kPayloadLimit - kCallerIdBlockSize) {
    if (due(out.too_large)) {
      const long long size = static_cast<long long>(length) + kCallerIdBlockSize;
      mtrace(quor_msgs::Log::ERROR, kSource, lineOf(out.too_large), kPublishFunction, false,
             "%s topic_name: %s, message too large (%lld > %d)", kPublishFunction,
             topic_.c_str(), size, kPayloadLimit);
    }
    return -1;
  }
  const int size = length + kCallerIdBlockSize;
  // sampleBody prepares the caller-id block and returns where the message goes; whether fill
  // succeeded is passed to writeSample.
  unsigned char* body = road_->sampleBody(size, out.caller_id);
  return road_->writeSample(size, out.fill(body, length));
}

// The buffer holds the caller-id block followed by the serialized message. A failed fill returns
// -1 before any signal is looked up.
int Publisher::emitRaw(const Outgoing& out, int length) const {
  const int size = length + kCallerIdBlockSize;
  std::vector<uint8_t> buffer(static_cast<size_t>(size));
  setCallerId(buffer.data(), size, out.caller_id);
  if (!out.fill(buffer.data() + kCallerIdBlockSize, length)) return -1;
  const std::shared_ptr<RawSignal> signal = intraSignal(&NodeIntraProcess::raw_signal);
  if (!signal) {
    reportNoInProcess(out.no_in_process);
    return -1;
  }
  signal->emit(buffer.data(), size);
  return 0;
}

int Publisher::handOn(const Outgoing& out) const {
  // Subscribers receive this very object and treat it as their message
  // class: only a message of the publisher's type and MD5 may go.
  if (!messageMatches(*out.message)) {
    if (due(kWrongClass)) {
      mtrace(quor_msgs::Log::ERROR, kSource, lineOf(kWrongClass), kPublishFunction, false,
             "%s topic_name: %s, message type %s does not match %s.", kPublishFunction,
             topic_.c_str(), out.message->getType().c_str(), type_.c_str());
    }
    return -1;
  }
  const std::shared_ptr<MessageSignal> signal = intraSignal(&NodeIntraProcess::message_signal);
  if (!signal) {
    reportNoInProcess(out.no_in_process);
    return -1;
  }
  // Emits the caller's shared_ptr itself, so every subscriber shares that one object.
  signal->emit(*out.shared);
  return 0;
}

// The entry kept at advertise is used only while the registry generation is unchanged; otherwise
// the registry is searched by topic_key_. The member pointer selects raw_signal or message_signal.
template <class Signal>
std::shared_ptr<Signal> Publisher::intraSignal(std::shared_ptr<Signal> NodeIntraProcess::*which) const {
  if (intra_entry_ && intraProcessGeneration() == intra_generation_) return (*intra_entry_).*which;
  const std::shared_ptr<NodeIntraProcess> found = findIntraProcess(topic_key_);
  return found ? (*found).*which : nullptr;
}

void Publisher::reportNoInProcess(int site) const {
  const Site s = static_cast<Site>(site);
  if (!due(s)) return;
  mtrace(quor_msgs::Log::ERROR, kSource, lineOf(s), kPublishFunction, false,
         "%s topic_name: %s, no intra_process.", kPublishFunction, topic_.c_str());
}

// Only classes that passed are cached. Another class with the same type and MD5 replaces the
// cache, and concurrent callers only rewrite one pointer.
bool Publisher::messageMatches(const Msg& message) const {
  const std::type_info* seen = &typeid(message);
  if (verified_class_.load(std::memory_order_acquire) == seen) return true;
  if (message.getType() != type_ || message.getMD5() != md5_) return false;
  verified_class_.store(seen, std::memory_order_release);
  return true;
}

// On agent nodes the answer is 1 once negotiated, whatever the real count; otherwise the road's
// count of matched readers.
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
