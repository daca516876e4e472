#pragma once
// The DDS node (node type 0): the process joins the DDS bus as one
// participant of the library's fastrtps layer.
//
// initNode creates the participant with its transports and the listener
// that fills the discovery registries (quor/node/dds/node_listener.h),
// registers the one sample type QUORDDSMsg and opens the node's own
// endpoints: "/quorout" for log records (published from the pool
// "quor_logger"), "/diagnostics_value", and the entity pool "quor_gpool" on
// which every writer and reader of the process is created and removed. exit
// drains the log pool, drops the participant and tears the library down as
// the entity pool's last task.
//
// The instance is created on first use and never destroyed (detached
// threads may still reach it while the process ends); exit runs once at
// process exit instead.
#include <memory>
#include <string>

#include "quor/node/node_handle_base.h"

class QUORDDSMsgPubSubType;

namespace quor {

class NodeHandle : public NodeHandleBase {
 public:
  static NodeHandle* getInstance();

  ~NodeHandle() override;

  // Starts the node; `ip` is not used by the DDS node. False when the
  // participant cannot be created (nothing is logged then), and after exit:
  // the node runs once per process.
  bool initNode(const std::string& name, const std::string& ip) override;
  // Publishes `record` on "/quorout" from the log pool; dropped while the
  // node is not ready (still starting, or exit has begun).
  void log(const std::shared_ptr<const quor_msgs::Log>& record) override;
  // Publishes `value` on "/diagnostics_value" on the caller's thread and logs
  // it by its level.
  void diag(const diagnostic_msgs::DiagnosticValue& value) override;
  void exit() override;
  // True while the node has a participant.
  bool ok() override;
  // True when QUOR_FASTRTPS_DEFAULT_PROFILES_FILE is present (even empty):
  // discovery and endpoint QoS then come from the XML profiles.
  bool useQosFromXml() override;
  // Adopts a participant made elsewhere (no listener, no discovery entry);
  // the result of registering the sample type with it. Null: false.
  bool setDiscoverytParticipant(ParticipantHandle* participant) override;

  // The node, topic and service lists (quor/node/list_text.h gives the
  // texts): from the discovery server's "/quordiscovery" service when one is
  // configured and answers within 0.5 s, in the order of its reply;
  // otherwise from this node's discovery registries. Any thread may ask.
  std::string getNodeList() override;
  std::string getTopicList() override;
  std::string getSubscribedTopicList() override;
  std::string getPublishedTopicList() override;
  std::string getServiceList() override;

 private:
  NodeHandle();

  std::unique_ptr<QUORDDSMsgPubSubType> type_support_;
};

}  // namespace quor
