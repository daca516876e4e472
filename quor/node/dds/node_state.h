#pragma once
// Process-wide state of the DDS node shared by its start-up and its
// log/diagnostics/exit halves. Every object here lives for the rest of the
// process once created (the log pool excepted, which exit stops and drops).
//
// Lock order: the start-up lock before the log lock; the log lock is held
// only to hand a record to the log pool or to take the pool away, never
// while waiting.
#include <atomic>
#include <memory>
#include <mutex>

namespace quor {

class Publisher;
class SubscriberBase;
template <class T>
class ServiceClient;

namespace quor_msgs {
struct GetDiscoveryInfo;
}  // namespace quor_msgs
class ThreadPool;

namespace dds_node {

// The node may publish log records.
extern std::atomic<bool> ready;
// Serializes initNode and exit.
std::mutex& lifecycleMutex();
// Guards logPool.
std::mutex& logMutex();
// "quor_logger"; null before initNode and after exit.
std::shared_ptr<ThreadPool>& logPool();
// "/quorout" and "/diagnostics_value"; created once, never deleted.
extern std::atomic<Publisher*> logPublisher;
extern std::atomic<Publisher*> diagPublisher;
// "/clock" under the simulated clock; created once, never deleted.
extern std::atomic<SubscriberBase*> clockSubscriber;
// "/quordiscovery" when QUOR_DISCOVERY_SERVER is set; created once, never
// deleted. The node, topic and service lists ask it first.
extern std::atomic<ServiceClient<quor_msgs::GetDiscoveryInfo>*> discoveryClient;
// Set once exit has stopped the entity pool; the next initNode makes a new
// one.
extern std::atomic<bool> entityPoolStopped;

}  // namespace dds_node

}  // namespace quor
