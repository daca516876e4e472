#pragma once
// The abstract node of a process. Exactly one node handle serves a process
// (reached through quor::nh()): the DDS node (node type 0) or the agent node
// (node types 1 and 2). This base holds what both kinds share: name and
// agent address, life-cycle flags, the DDS participant, the topic-statistics
// record with its "/quorstatistics" publisher, and the endpoint tables the
// agent node keeps by topic id.
//
// Locks: the node lock guards the three tables; the statistics lock guards
// the statistics record and its publisher. Both are recursive. Nothing here
// holds the node lock while taking the statistics lock or the other way
// round; a subclass that needs both takes the node lock first. Nothing is
// sent under either. The statistics publication lock, taken before both,
// keeps publications of the record one at a time.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "quor/runtime/export.h"

namespace quor {

// The DDS library's participant, opaque outside the DDS node
// (quor/node/dds/participant_handle.h turns it back).
class ParticipantHandle;

class Msg;
class Publisher;
class SubscriberBase;
template <class T, class U>
class Subscriber;
template <class T>
class ServiceClient;
class TransportBase;
class ThreadPool;

namespace quor_msgs {
class Log;
class TopicInfo;
class TopicStatistics;
}  // namespace quor_msgs

namespace diagnostic_msgs {
class DiagnosticValue;
}  // namespace diagnostic_msgs

enum NodeType : int32_t {
  NODE_DDS = 0,
  NODE_AGENT_TCP = 1,
  NODE_AGENT_UDP = 2,
};

class QUOR_EXPORT NodeHandleBase {
 public:
  NodeHandleBase();
  NodeHandleBase(const NodeHandleBase&) = delete;
  NodeHandleBase& operator=(const NodeHandleBase&) = delete;

  // The virtual operations, in slot order.
  virtual ~NodeHandleBase();
  virtual bool exited();
  virtual const std::string& ip_addr();
  virtual const std::string& node_name();
  virtual NodeType node_type();
  virtual ParticipantHandle* participant();
  virtual bool inited();
  virtual bool initNode(const std::string& name, const std::string& ip);
  virtual void log(const std::shared_ptr<const quor_msgs::Log>& record);
  virtual void diag(const diagnostic_msgs::DiagnosticValue& value);
  virtual std::string getTopicList();
  virtual std::string getSubscribedTopicList();
  virtual std::string getPublishedTopicList();
  virtual std::string getServiceList();
  virtual void exit();
  virtual bool ok();
  virtual TransportBase* getTransport();
  virtual std::string getNodeList();
  virtual bool useQosFromXml();
  // The spelling is part of the exported interface.
  virtual bool setDiscoverytParticipant(ParticipantHandle* participant);
  virtual bool publishTopicStatisticsInfo();
  virtual bool addPublisherTopicStatisticsInfo(quor_msgs::TopicInfo& info);
  virtual bool delPublisherTopicStatisticsInfo(const std::string& topic_name);
  virtual bool addSubscriberTopicStatisticsInfo(quor_msgs::TopicInfo& info);
  virtual bool delSubscriberTopicStatisticsInfo(const std::string& topic_name);
  virtual void removePublisher(unsigned int topic_id);
  virtual void removeSubscriber(unsigned int topic_id);
  virtual void negotiateTopics();
  virtual void negotiateTopics(SubscriberBase* subscriber);
  virtual void negotiateTopics(Publisher* publisher);
  virtual int spin();
  virtual int publish(unsigned int topic_id, const unsigned char* data, int length,
                      const std::string& caller_id);
  virtual int publish(unsigned int topic_id, const Msg* message);

  // Announces a publisher on this node: the DDS node hands it to the
  // publisher's own advertise; agent nodes first give it a topic id and enter
  // it in the publishers-by-id table. False before initNode and once the
  // node has exited.
  bool advertise(Publisher& publisher, bool intra, int queue_size);

  // Registers a typed subscriber on this node: the DDS node hands it to the
  // subscriber's own subscribe; agent nodes first give it a topic id, a
  // delivery pool and a table entry. False before initNode and once the node
  // has exited. The node does not own the subscriber. Defined beside the
  // subscriber (quor/node/subscriber.h).
  template <class T>
  bool subscribe(Subscriber<T, void>* sub, bool latch, bool reliable, int queue_size);

  // Registers a service client on this node: on the DDS node the client
  // subscribes its response side and advertises its request publisher; on
  // agent nodes both share one channel. False before initNode and once the
  // node has exited. Defined beside the client (quor/node/service_client.h).
  template <class T>
  bool serviceClient(ServiceClient<T>* client);

  // A second owner of the live statistics record (no copy, no lock). Readers
  // that walk its lists must use getTopicStatisticsCopy instead.
  std::shared_ptr<const quor_msgs::TopicStatistics> getTopicStatistics();

  // A copy of the statistics record taken under the statistics lock, so it
  // never shows a list half-changed by a concurrent add or delete.
  std::shared_ptr<const quor_msgs::TopicStatistics> getTopicStatisticsCopy();

 protected:
  // The agent half of subscribe: a fresh topic id, a one-thread delivery
  // pool and a table entry, then the subscriber's own subscribe and the
  // announcement to the agent. A subscriber subscribed again leaves its
  // earlier id behind entirely, so no table keeps a stale entry of it.
  // False once the node has exited.
  bool subscribeOnAgent(SubscriberBase* sub, bool latch, bool reliable, int queue_size);

  // The agent half of serviceClient: one fresh topic id for both endpoints
  // of the client (its response side `client` and its `request` publisher),
  // entered in both tables with a delivery pool, then subscribed, advertised
  // and announced. False once the node has exited. Defined beside the
  // client.
  bool serviceClientOnAgent(SubscriberBase* client, Publisher* request);

  // Guards the three tables below.
  std::recursive_mutex node_mutex_;
  std::string node_name_;
  std::string ip_addr_;
  std::atomic<bool> exited_{false};
  std::atomic<bool> inited_{false};
  std::atomic<NodeType> node_type_{NODE_DDS};
  std::atomic<ParticipantHandle*> participant_{nullptr};
  // Guards topic_statistics_ and statistics_publisher_.
  std::recursive_mutex statistics_mutex_;
  std::shared_ptr<quor_msgs::TopicStatistics> topic_statistics_;
  // Created by the first publication and kept for the life of the process.
  Publisher* statistics_publisher_ = nullptr;
  // The record's node field, fixed by the first publication.
  std::string statistics_node_;
  // Held for a whole publishTopicStatisticsInfo.
  std::mutex statistics_publish_mutex_;
  std::map<uint32_t, Publisher*> publishers_by_id_;
  std::map<uint32_t, SubscriberBase*> subscribers_by_id_;
  std::map<uint32_t, std::shared_ptr<ThreadPool>> pools_by_id_;
};

// The process-wide DDS node handle (node type 0), created on first use and
// never destroyed. Defined by the DDS node.
QUOR_EXPORT NodeHandleBase* ddsNodeHandle();

// The process-wide agent node handle of `type` (NODE_AGENT_TCP or
// NODE_AGENT_UDP), never destroyed. Defined by the agent node.
QUOR_EXPORT NodeHandleBase* agentNodeHandle(NodeType type);

}  // namespace quor
