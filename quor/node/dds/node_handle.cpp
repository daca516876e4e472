#include "quor/node/dds/node_handle.h"

#include <cstdlib>
#include <string>

#include <fastrtps/Domain.h>
#include <fastrtps/attributes/ParticipantAttributes.h>
#include <fastrtps/participant/Participant.h>

#include "platform/env.h"
#include "platform/process.h"
#include "platform/thread_names.h"
#include "quor/msgs/diagnostic_msgs/diagnostic_value.h"
#include "quor/msgs/quor_msgs/get_discovery_info.h"
#include "quor/msgs/quor_msgs/log.h"
#include "quor/node/dds/discovery_registry.h"
#include "quor/node/dds/entity_pool.h"
#include "quor/node/dds/library_settings.h"
#include "quor/node/dds/log_consumer.h"
#include "quor/node/dds/node_listener.h"
#include "quor/node/dds/node_state.h"
#include "quor/node/dds/participant_handle.h"
#include "quor/node/dds/qos.h"
#include "quor/node/dds/quor_dds_msg_pub_sub_type.h"
#include "quor/node/dds/transport_settings.h"
#include "quor/msgs/rosgraph_msgs/clock.h"
#include "quor/node/publisher.h"
#include "quor/node/service_client.h"
#include "quor/node/subscriber.h"
#include "quor/runtime/caller_id.h"
#include "quor/runtime/log.h"
#include "quor/runtime/thread_pool.h"
#include "quor/runtime/time.h"

namespace quor {

namespace fr = eprosima::fastrtps;

namespace dds_node {

std::atomic<bool> ready{false};
std::atomic<Publisher*> logPublisher{nullptr};
std::atomic<Publisher*> diagPublisher{nullptr};
std::atomic<SubscriberBase*> clockSubscriber{nullptr};
std::atomic<ServiceClient<quor_msgs::GetDiscoveryInfo>*> discoveryClient{nullptr};
std::atomic<bool> entityPoolStopped{false};

std::mutex& lifecycleMutex() {
  static std::mutex* const mutex = new std::mutex();
  return *mutex;
}

std::mutex& logMutex() {
  static std::mutex* const mutex = new std::mutex();
  return *mutex;
}

std::shared_ptr<ThreadPool>& logPool() {
  static auto* const pool = new std::shared_ptr<ThreadPool>();
  return *pool;
}

}  // namespace dds_node

namespace {

void exitAtProcessEnd() {
  // A forked copy has none of the threads the node's exit waits for; the
  // node is the parent's.
  if (platform::isForkedCopy()) return;
  NodeHandle::getInstance()->exit();
}

}  // namespace

NodeHandle* NodeHandle::getInstance() {
  // Never destroyed: detached threads may use it while the process ends.
  static NodeHandle* const instance = new NodeHandle();
  return instance;
}

NodeHandle::NodeHandle() : type_support_(new QUORDDSMsgPubSubType()) {}

NodeHandle::~NodeHandle() { exit(); }

bool NodeHandle::useQosFromXml() {
  std::string value;
  return platform::getEnv("QUOR_FASTRTPS_DEFAULT_PROFILES_FILE", &value);
}

bool NodeHandle::setDiscoverytParticipant(ParticipantHandle* handle) {
  fr::Participant* participant = libraryParticipant(handle);
  if (participant == nullptr) return false;
  participant_ = handle;
  return fr::Domain::registerType(participant, type_support_.get());
}

bool NodeHandle::initNode(const std::string& name, const std::string&) {
  // What start-up logs (its settings, the endpoints it makes) reaches the
  // sink once the lifecycle lock is let go: the sink is user code, and may
  // itself start or end the node.
  detail::SinkLinesAfterLocks lines_after_lock;
  std::lock_guard<std::mutex> lifecycle(dds_node::lifecycleMutex());
  // The library's teardown deleted every writer and reader, but the node's
  // own endpoints still point at theirs: a new participant would have them
  // write through deleted writers. The node ends once per process.
  if (exited_.load()) {
    mtrace(quor_msgs::Log::ERROR, "src/node_handle", 108, "quor::NodeHandle::initNode", true,
           "QUOR node has exited and cannot be started again!");
    return false;
  }
  node_name_ = name;

  // A running entity pool is kept: replacing it would drop the creations
  // and removals still queued on it and break their order.
  if (!entityPool() || dds_node::entityPoolStopped.load()) {
    setEntityPool(std::make_shared<ThreadPool>(1, "quor_gpool"));
    dds_node::entityPoolStopped = false;
  }

  silenceLibraryLog();

  if (participant_.load() == nullptr) {
    prepareLibrarySettings();
    fr::ParticipantAttributes attributes;
    fr::Domain::getDefaultParticipantAttributes(attributes);
    if (!useQosFromXml()) setDiscoverySettings(attributes);
    applyTransports(readTransportSettings(), attributes);

    std::string participant_name = name;
    if (!getDomainID().empty()) participant_name += "@" + getDomainID();
    attributes.rtps.setName(participant_name.c_str());

    fr::Participant* participant = nullptr;
    {
      platform::ScopedThreadName library(kLibraryThreadName);
      participant = fr::Domain::createParticipant(attributes, nodeListener());
    }
    if (participant == nullptr) return false;
    participant_ = participantHandle(participant);
    fr::Domain::registerType(participant, type_support_.get());
    // A participant never discovers itself: the node enters its own name.
    addNodeInfo(participant->getGuid(), name);

    // The library's process-wide objects exist now; a handler registered
    // after them runs before they are destroyed at process exit.
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { std::atexit(exitAtProcessEnd); });
  }

  inited_ = true;

  std::string discovery_server;
  if (dds_node::discoveryClient.load() == nullptr &&
      platform::getEnv("QUOR_DISCOVERY_SERVER", &discovery_server) && !discovery_server.empty()) {
    // Asked by the node, topic and service lists before they fall back on
    // what this node discovered itself.
    auto* client = new ServiceClient<quor_msgs::GetDiscoveryInfo>("/quordiscovery");
    client->serviceClient(this);
    dds_node::discoveryClient = client;
  }

  if (dds_node::clockSubscriber.load() == nullptr && Time::getType() == SIM_TIME) {
    // The simulated time follows the last clock received.
    auto* subscriber = new Subscriber<rosgraph_msgs::Clock>(
        "/clock", [](const std::shared_ptr<const rosgraph_msgs::Clock>& message) {
          Time::setTime(message->clock);
        });
    subscriber->subscribe(this, false, false, -1);
    dds_node::clockSubscriber = subscriber;
  }

  if (dds_node::logPublisher.load() == nullptr) {
    auto* publisher = new Publisher("/quorout", quor_msgs::Log());
    publisher->advertise(this, false, 100);
    dds_node::logPublisher = publisher;
  }
  if (dds_node::diagPublisher.load() == nullptr) {
    auto* publisher = new Publisher("/diagnostics_value", diagnostic_msgs::DiagnosticValue());
    publisher->advertise(this, false, 100);
    dds_node::diagPublisher = publisher;
  }
  {
    std::lock_guard<std::mutex> lock(dds_node::logMutex());
    if (!dds_node::logPool()) {
      dds_node::logPool() = std::make_shared<ThreadPool>(1, "quor_logger");
    }
  }

  Duration(0.5).wallSleep();
  dds_node::ready = true;
  return true;
}

}  // namespace quor

namespace quor {

NodeHandleBase* ddsNodeHandle() { return NodeHandle::getInstance(); }

}  // namespace quor
