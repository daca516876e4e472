#pragma once
// The sending end of one topic.
//
// A publisher is made from a topic and a message type, announced once
// through NodeHandleBase::advertise, and then sends with publish. A message
// goes one of three ways: to the topic's DDS writer (DDS node), as a frame to
// the agent (agent nodes), or synchronously to the subscribers of this
// process (advertised with the in-process flag).
//
// Topic key, the one name under which every endpoint of a topic meets:
//   "/" + topic (unless it starts with "/") + "|" + type + "|" + md5,
//   then "@" + domain id when one is set (added by advertise).
// The DDS topic name is the key, with "/__intra__" in front for in-process
// publishers, and must stay below 256 characters.
//
// Payload of every sample and frame: the 32-byte caller-id block, then the
// message's wire form; at most kPayloadLimit bytes in all.
//
// publish returns the bytes handed on (DDS: payload size; agent: frame
// size), 0 for in-process delivery, -1 for every failure (agent nodes add -2
// not connected, -3 write failed). It may run on several threads at once and
// takes no lock of the publisher; on the DDS path it waits up to 3 s for the
// writer, which the entity pool creates shortly after advertise.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>

#include "quor/node/bus_road.h"
#include "quor/node/process_node.h"
#include "quor/runtime/export.h"

namespace quor {

class Msg;
class NodeHandleBase;
class NodeIntraProcess;

// Largest payload of one sample: caller-id block plus serialized message.
constexpr int kPayloadLimit = 0x800040;

// Key without the domain suffix: "/" + topic (unless it starts with "/"),
// "|" + type, "|" + md5.
QUOR_EXPORT std::string makeTopicKey(const std::string& topic, const std::string& type,
                         const std::string& md5);

// `key` followed by "@" and the process's domain id when one is set.
QUOR_EXPORT std::string withDomainSuffix(const std::string& key);

// The topic part of a key: up to its first "|", or the whole key.
QUOR_EXPORT std::string topicOfKey(const std::string& key);

class QUOR_EXPORT Publisher {
 public:
  Publisher(const std::string& topic, const std::string& type, const std::string& md5,
            const std::string& definition);
  Publisher(const std::string& topic, const Msg& message);
  ~Publisher();

  // A copy would share the writer and its teardown with the original; the
  // system never copies a publisher, so copies are not offered.
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Called by NodeHandleBase::advertise, not by applications. False only when
  // the DDS topic name is too long; the publisher then stays disabled.
  // On the DDS node `queue_size` is the writer's history depth, kept within
  // what the library accepts: at least 1 and at most its sample limit
  // (max_samples of the resource limits, 5000 unless a profile sets
  // another), so 0 gives 1 and 10000 gives 5000. The writer is created
  // shortly afterwards on the entity pool; should the library still refuse
  // it (a profile whose QoS it rejects), the reason is logged once as an
  // ERROR, getEnabled turns false and every publish on the DDS road returns
  // -1 at once.
  bool advertise(NodeHandleBase* nh, bool intra, int queue_size);

  int publish(const Msg* message);
  int publish(const Msg& message);
  // `len` bytes of an already serialized message, sent after a caller-id
  // block naming `caller_id` (the node name when empty).
  int publish(const unsigned char* data, int len, const std::string& caller_id);
  // In-process, subscribers receive this very object, not a copy.
  int publish(const std::shared_ptr<const Msg>& message);

  // Agent nodes: 1 once negotiated. DDS node: the number of matched readers.
  int getNumSubscribers() const;
  std::string getTopic() const;
  std::string getMsgType() const;
  std::string getMsgMD5() const;
  std::string getMsgDef() const;

  bool negotiated() const;
  void setNegotiated(bool negotiated);
  bool getEnabled() const;
  void setEnabled(bool enabled);
  int getEndpointType() const;
  void setEndpointType(int endpoint_type);
  unsigned int getTopicId() const;
  void setTopicId(unsigned int topic_id);

 private:
  void initialize(const std::string& topic, const std::string& type, const std::string& md5,
                  const std::string& definition);
  struct Outgoing;
  // The one way of every publish overload: the enabled check, the agent,
  // in-process delivery, the wait for the writer, the size check, the write.
  int send(const Outgoing& out);
  // In-process delivery of the serialized message (`length` bytes after the
  // caller-id block); 0 or -1.
  int emitRaw(const Outgoing& out, int length) const;
  // In-process delivery of the shared message itself; 0 or -1.
  int handOn(const Outgoing& out) const;
  // One signal of the topic's in-process entry (the one kept at advertise
  // while the registry has not been emptied since, else the registry's), or
  // null when there is none. The emit holds this reference: a subscriber's
  // callback may empty the registry (shutdown) and drop this publisher, and
  // the signal must outlive the emit that runs it.
  template <class Signal>
  std::shared_ptr<Signal> intraSignal(std::shared_ptr<Signal> NodeIntraProcess::*which) const;
  // The ERROR of a topic without in-process entry, from log site `site`.
  void reportNoInProcess(int site) const;
  // True when `message` has this publisher's type and MD5; remembers the
  // last class that passed so the check costs one comparison afterwards.
  bool messageMatches(const Msg& message) const;

  std::atomic<NodeHandleBase*> nh_{nullptr};
  std::atomic<int> endpoint_type_{0};
  std::atomic<unsigned int> topic_id_{0xFFFFFFFFu};
  std::string type_;
  std::string md5_;
  std::string definition_;
  std::string topic_key_;
  // Topic part of topic_key_, kept ready for the hot path's error lines.
  std::string topic_;
  std::atomic<bool> negotiated_{false};
  std::atomic<bool> enabled_{false};
  std::atomic<bool> intra_{false};
  // The writer on the node's bus; it reads enabled_ and nh_, declared above.
  std::unique_ptr<WriterRoad> road_;
  mutable std::atomic<const std::type_info*> verified_class_{nullptr};
  // Set by advertise: the registry entry of topic_key_ and the registry's
  // generation when it was found.
  std::shared_ptr<NodeIntraProcess> intra_entry_;
  uint64_t intra_generation_ = 0;
};

// Makes a publisher of `topic` for message class T and advertises it on the
// process's node (the advertise result is not checked: a publisher that
// could not be advertised reports "please advertise." when used).
template <class T>
std::shared_ptr<Publisher> advertise(const std::string& topic, bool intra, int queue_size) {
  auto publisher = std::make_shared<Publisher>(topic, T());
  nh()->advertise(*publisher, intra, queue_size);
  return publisher;
}

}  // namespace quor
