#include "quor/node/service_client.h"

#include <cmath>
#include <vector>

#include "quor/msgs/quor_msgs/log.h"
#include "quor/node/topic_lists.h"
#include "quor/runtime/thread_pool.h"
#include "quor/runtime/log.h"
#include "quor/runtime/time.h"

namespace quor {

namespace {

constexpr const char* kSource = "os/service_client";
constexpr const char* kRegistrationSource = "os/node_handle_base";

// About 3 s in all before a call goes ahead without a matched server.
constexpr int kServerPolls = 60;
constexpr double kServerPollSeconds = 0.05;

// Longest wait of one call: a year in milliseconds, far below what the
// steady clock's arithmetic can hold.
constexpr int64_t kMaxCallMillis = 365LL * 24 * 3600 * 1000;

}  // namespace

namespace detail {

bool readResponseId(const unsigned char* data, int len, uint32_t* id) {
  if (data == nullptr || len < kCallerIdBlockSize + 4) return false;
  const unsigned char* p = data + kCallerIdBlockSize;
  *id = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
        static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  return true;
}

int64_t callTimeoutMillis(double timeout_s) {
  // NaN fails every comparison and ends here too.
  if (!(timeout_s > 0.0)) return 0;
  const double millis = std::trunc(timeout_s * 1000.0);
  if (millis >= static_cast<double>(kMaxCallMillis)) return kMaxCallMillis;
  return static_cast<int64_t>(millis);
}

void waitForServer(const Publisher& publisher, const std::string& service,
                   const std::function<bool()>& reply_side_ready) {
  const auto ready = [&] {
    return publisher.getNumSubscribers() >= 1 && (!reply_side_ready || reply_side_ready());
  };
  for (int i = 0; i < kServerPolls && !ready(); ++i) Duration(kServerPollSeconds).wallSleep();
  if (publisher.getNumSubscribers() >= 1) return;
  mtrace(quor_msgs::Log::WARN, kSource, 64, "call", false, "Cannot find service [%s].",
         service.c_str());
}

void lookUpService(const Publisher& publisher, const std::string& service, const std::string& md5,
                   const std::function<bool()>& reply_side_ready) {
  // An empty list (a node without lists, or an agent that has not sent
  // one yet) finds nothing and the call waits for a server.
  std::vector<ShapeTopicInfo> services;
  getServiceList(services);
  for (const ShapeTopicInfo& entry : services) {
    if (entry.name != service) continue;
    if (entry.md5 != md5) {
      mtrace(quor_msgs::Log::WARN, kSource, 56, "call", false, "Service MD5 does not match [srv: %s, svc: %s].",
             entry.md5.c_str(), md5.c_str());
      return;
    }
    break;
  }
  waitForServer(publisher, service, reply_side_ready);
}

void warnCallTimeout(const std::string& service, uint32_t id) {
  mtrace(quor_msgs::Log::WARN, kSource, 82, "call", false, "Service[%s] call_req.id: %u, call timeout",
         service.c_str(), id);
}

bool nodeReadyForServiceClient(NodeHandleBase* node) {
  if (node == nullptr || !node->inited()) {
    mtrace(quor_msgs::Log::ERROR, kRegistrationSource, 275, "serviceClient", false, "QUOR no inited!");
    return false;
  }
  // An exited node carries no request and delivers no response any more.
  return !node->exited();
}

}  // namespace detail

bool NodeHandleBase::serviceClientOnAgent(SubscriberBase* client, Publisher* request) {
  const uint32_t id = guid::uint32();
  std::shared_ptr<ThreadPool> replaced;
  {
    std::lock_guard<std::recursive_mutex> lock(node_mutex_);
    // An exited node has let go of its pools for good: a pool made now
    // would have a thread that nothing stops.
    if (exited_.load()) return false;
    // The UDP link needs no confirmation from the agent.
    if (node_type() == NODE_AGENT_UDP) {
      client->setNegotiated(true);
      request->setNegotiated(true);
    }
    std::shared_ptr<ThreadPool>& slot = pools_by_id_[id];
    replaced = std::move(slot);
    slot = std::make_shared<ThreadPool>(1, "quor_pool");
    client->setTopicId(id);
    request->setTopicId(id);
    subscribers_by_id_[id] = client;
    publishers_by_id_[id] = request;
  }
  // A pool stops outside the node lock: stopping waits for its delivery.
  replaced.reset();
  client->subscribe(this, false, false, -1);
  request->advertise(this, false, 50);
  negotiateTopics(client);
  negotiateTopics(request);
  mtrace(quor_msgs::Log::DEBUG, kRegistrationSource, 267, "serviceClient", false,
         "serviceClient Subscribers[%u] topic_id: %u, topic_name: %s | Publishers[%d] topic_id: %u, "
         "topic_name: %s",
         id, client->getTopicId(), client->getTopic().c_str(), static_cast<int>(id),
         request->getTopicId(), request->getTopic().c_str());
  return true;
}

// The two services of the system, compiled once into the library.
template class ServiceClient<peripheral::PeripheralSrv>;
template class ServiceClient<quor_msgs::GetDiscoveryInfo>;

}  // namespace quor
