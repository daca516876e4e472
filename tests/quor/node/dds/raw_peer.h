#pragma once
// Test peers on the DDS bus built from the library alone: participants with
// a raw reader or a raw writer of QUORDDSMsg samples, standing in for a
// subscriber or publisher of another process or participant. Also the
// start-up of the DDS node the way quor::init does it for node type 0.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastrtps/Domain.h>
#include <fastrtps/attributes/ParticipantAttributes.h>
#include <fastrtps/attributes/PublisherAttributes.h>
#include <fastrtps/attributes/SubscriberAttributes.h>
#include <fastrtps/participant/Participant.h>
#include <fastrtps/participant/ParticipantListener.h>
#include <fastrtps/publisher/Publisher.h>
#include <fastrtps/utils/IPLocator.h>
#include <fastrtps/rtps/common/MatchingInfo.h>
#include <fastrtps/subscriber/SampleInfo.h>
#include <fastrtps/subscriber/Subscriber.h>
#include <fastrtps/subscriber/SubscriberListener.h>

#include "platform/env.h"
#include "quor/node/dds/node_handle.h"
#include "quor/node/dds/qos.h"
#include "quor/node/dds/quor_dds_msg_pub_sub_type.h"
#include "quor/runtime/caller_id.h"
#include "tests/support/child_process.h"

namespace testpeer {

namespace fr = eprosima::fastrtps;

// The domain id of this process as quor::init would store it.
inline std::string domainIdFromEnvironment() {
  std::string id = platform::getEnvOr("QUOR_DOMAIN_ID");
  std::transform(id.begin(), id.end(), id.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return id;
}

// Starts the DDS node of this (child) process under `name`.
inline bool startNode(const std::string& name) {
  quor::detail::setDomainID(domainIdFromEnvironment());
  quor::setNodeName(name);
  return quor::NodeHandle::getInstance()->initNode(name, "");
}

// Names and announced unicast addresses of the participants a peer
// discovers.
class DiscoveryLog : public fr::ParticipantListener {
 public:
  void onParticipantDiscovery(fr::Participant*, fr::rtps::ParticipantDiscoveryInfo&& info) override {
    if (info.status != fr::rtps::ParticipantDiscoveryInfo::DISCOVERED_PARTICIPANT) return;
    std::vector<std::string> addresses;
    for (const auto& locator : info.info.metatraffic_locators.unicast) {
      addresses.push_back(fr::rtps::IPLocator::toIPv4string(locator));
    }
    for (const auto& locator : info.info.default_locators.unicast) {
      addresses.push_back(fr::rtps::IPLocator::toIPv4string(locator));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    participants_[info.info.m_participantName.to_string()] = addresses;
  }

  std::map<std::string, std::vector<std::string>> participants() {
    std::lock_guard<std::mutex> lock(mutex_);
    return participants_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> participants_;
};

// Attributes of a raw participant that talks over loopback only and
// announces itself often, so it meets the node under test quickly.
inline fr::ParticipantAttributes loopbackParticipant(const std::string& name) {
  fr::ParticipantAttributes pattr;
  fr::Domain::getDefaultParticipantAttributes(pattr);
  pattr.rtps.setName(name.c_str());
  pattr.rtps.useBuiltinTransports = false;
  auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
  udp->interfaceWhiteList.push_back("127.0.0.1");
  udp->sendBufferSize = 16777216;
  udp->receiveBufferSize = 16777216;
  pattr.rtps.userTransports.push_back(udp);
  pattr.rtps.builtin.discovery_config.initial_announcements.count = 30;
  pattr.rtps.builtin.discovery_config.initial_announcements.period = fr::Duration_t(0.1);
  return pattr;
}

// Topic and QoS of a raw QUORDDSMsg endpoint (publisher or subscriber
// attributes): the node's topic shape, with the peer's own depth,
// reliability and durability, which the tests choose to meet or miss the
// node's endpoints.
template <class EndpointAttributes>
void setRawEndpoint(EndpointAttributes& attr, const std::string& dds_topic, int depth,
                    bool reliable, bool transient_local) {
  quor::setSampleTopic(attr, dds_topic, QUORDDSMsgPubSubType::kTypeName);
  quor::setKeepLast(attr, depth);
  attr.qos.m_reliability.kind =
      reliable ? fr::RELIABLE_RELIABILITY_QOS : fr::BEST_EFFORT_RELIABILITY_QOS;
  attr.qos.m_durability.kind =
      transient_local ? fr::TRANSIENT_LOCAL_DURABILITY_QOS : fr::VOLATILE_DURABILITY_QOS;
}

// A raw participant on loopback with one reader of QUORDDSMsg samples.
class RawReader : public fr::SubscriberListener {
 public:
  RawReader(const std::string& dds_topic, const std::string& participant_name,
            bool reliable = true, bool transient_local = false) {
    participant_ = fr::Domain::createParticipant(loopbackParticipant(participant_name), &discovery_);
    if (participant_ == nullptr) return;
    fr::Domain::registerType(participant_, &type_);
    fr::SubscriberAttributes sattr;
    fr::Domain::getDefaultSubscriberAttributes(sattr);
    setRawEndpoint(sattr, dds_topic, 100, reliable, transient_local);
    reader_ = fr::Domain::createSubscriber(participant_, sattr, this);
  }

  ~RawReader() override {
    if (participant_ != nullptr) fr::Domain::removeParticipant(participant_);
  }

  bool ready() const { return reader_ != nullptr; }
  DiscoveryLog& discovery() { return discovery_; }
  int matched() const { return matched_.load(); }

  void onNewDataMessage(fr::Subscriber* sub) override {
    QUORDDSMsg sample;
    fr::SampleInfo_t info;
    while (sub->takeNextData(&sample, &info)) {
      if (info.sampleKind != fr::rtps::ALIVE) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      samples_.push_back(sample.data);
      cv_.notify_all();
    }
  }

  void onSubscriptionMatched(fr::Subscriber*, fr::rtps::MatchingInfo& info) override {
    if (info.status == fr::rtps::MATCHED_MATCHING) {
      ++matched_;
    } else {
      --matched_;
    }
  }

  // Waits until `count` samples have arrived, at most `timeout`.
  bool waitForSamples(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return samples_.size() >= count; });
  }

  std::vector<std::vector<uint8_t>> samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }

 private:
  QUORDDSMsgPubSubType type_;
  DiscoveryLog discovery_;
  fr::Participant* participant_ = nullptr;
  fr::Subscriber* reader_ = nullptr;
  std::atomic<int> matched_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> samples_;
};

// A raw participant on loopback with one writer of QUORDDSMsg samples, with
// the reliability and durability given.
class RawWriter {
 public:
  RawWriter(const std::string& dds_topic, bool reliable, bool transient_local) {
    participant_ = fr::Domain::createParticipant(loopbackParticipant("raw_writer"), nullptr);
    if (participant_ == nullptr) return;
    fr::Domain::registerType(participant_, &type_);
    fr::PublisherAttributes wattr;
    fr::Domain::getDefaultPublisherAttributes(wattr);
    setRawEndpoint(wattr, dds_topic, 10, reliable, transient_local);
    writer_ = fr::Domain::createPublisher(participant_, wattr, nullptr);
  }

  ~RawWriter() {
    if (participant_ != nullptr) fr::Domain::removeParticipant(participant_);
  }

  bool ready() const { return writer_ != nullptr; }

  bool write(const std::vector<unsigned char>& payload) {
    QUORDDSMsg sample;
    sample.data = payload;
    return writer_->write(&sample);
  }

 private:
  QUORDDSMsgPubSubType type_;
  fr::Participant* participant_ = nullptr;
  fr::Publisher* writer_ = nullptr;
};

}  // namespace testpeer
