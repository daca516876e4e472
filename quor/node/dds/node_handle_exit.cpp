// The DDS node's log, diagnostics, ok and exit.
#include <fastrtps/Domain.h>

#include "quor/msgs/diagnostic_msgs/diagnostic_value.h"
#include "quor/msgs/quor_msgs/log.h"
#include "quor/node/dds/entity_pool.h"
#include "quor/node/dds/node_handle.h"
#include "quor/node/dds/node_state.h"
#include "quor/node/intra_process.h"
#include "quor/node/publisher.h"
#include "quor/runtime/log.h"
#include "quor/runtime/thread_pool.h"
#include "quor/runtime/time.h"

namespace quor {

namespace {

constexpr const char* kSource = "src/node_handle";

}  // namespace

bool NodeHandle::ok() { return participant_.load() != nullptr; }

void NodeHandle::log(const std::shared_ptr<const quor_msgs::Log>& record) {
  if (!dds_node::ready.load() || !record) return;
  Publisher* publisher = dds_node::logPublisher.load();
  if (publisher == nullptr) return;
  // Under the log lock the pool cannot be taken away by exit between the
  // test and the hand-over; a record that comes after exit began finds the
  // flag clear or the pool gone and is dropped.
  std::lock_guard<std::mutex> lock(dds_node::logMutex());
  const std::shared_ptr<ThreadPool>& pool = dds_node::logPool();
  if (!dds_node::ready.load() || !pool) return;
  pool->schedule(
      [record, publisher]() { publisher->publish(std::shared_ptr<const Msg>(record)); }, -1);
}

void NodeHandle::diag(const diagnostic_msgs::DiagnosticValue& value) {
  Publisher* publisher = dds_node::diagPublisher.load();
  if (publisher == nullptr) return;
  publisher->publish(value);
  const char* function = "quor::NodeHandle::diag";
  switch (value.level) {
    case diagnostic_msgs::DiagnosticValue::OK:
      mtrace(quor_msgs::Log::INFO, kSource, 569, function, false,
             "DiagnosticValue - (name: %s, level: OK, code: %d, message: %s)", value.name.c_str(),
             value.code, value.message.c_str());
      break;
    case diagnostic_msgs::DiagnosticValue::WARN:
      mtrace(quor_msgs::Log::WARN, kSource, 571, function, false,
             "DiagnosticValue - (name: %s, level: WARN, code: %d, message: %s)",
             value.name.c_str(), value.code, value.message.c_str());
      break;
    case diagnostic_msgs::DiagnosticValue::ERROR:
      mtrace(quor_msgs::Log::ERROR, kSource, 573, function, false,
             "DiagnosticValue - (name: %s, level: ERROR, code: %d, message: %s)",
             value.name.c_str(), value.code, value.message.c_str());
      break;
    default:
      break;
  }
}

void NodeHandle::exit() {
  // The pools' warnings of a wait that lasted reach the sink once the
  // lifecycle lock is let go, as start-up's lines do.
  detail::SinkLinesAfterLocks lines_after_lock;
  std::lock_guard<std::mutex> lifecycle(dds_node::lifecycleMutex());
  if (participant_.load() == nullptr) return;
  dds_node::ready = false;

  std::shared_ptr<ThreadPool> log_pool;
  {
    std::lock_guard<std::mutex> lock(dds_node::logMutex());
    log_pool.swap(dds_node::logPool());
  }
  if (log_pool) {
    for (int round = 0; round < 300 && !log_pool->empty(); ++round) {
      Duration(0, 10000000).wallSleep();
    }
    log_pool->shutdown(3);
    log_pool.reset();
  }

  participant_ = nullptr;
  exited_ = true;
  clearIntraProcess();
  Duration(1, 0).wallSleep();

  std::shared_ptr<ThreadPool> pool = entityPool();
  if (pool) {
    postEntityTask([]() {
      // Writes in progress on other threads finish first; later ones find
      // the node not ok and never reach a deleted writer.
      std::unique_lock<std::shared_mutex> hold(entityLock());
      eprosima::fastrtps::Domain::stopAll();
    });
    for (int round = 0; round < 3000 && !pool->empty(); ++round) {
      Duration(0, 1000000).wallSleep();
    }
    pool->shutdown(3);
    dds_node::entityPoolStopped = true;
  }
}

}  // namespace quor
