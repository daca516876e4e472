#include "quor/node/subscription_state.h"

#include <string>

#include "quor/msgs/quor_msgs/log.h"
#include "quor/runtime/call_record.h"
#include "quor/node/subscriber_base.h"
#include "quor/runtime/contain.h"
#include "quor/runtime/log.h"
#include "quor/runtime/thread_pool.h"
#include "quor/runtime/throttled_report.h"

namespace quor {

namespace {

ThrottledReport g_throw_report;

void reportThrow(SubscriptionState& state, const char* what) {
  if (!g_throw_report.dueOnWallClock()) return;
  std::string topic;
  {
    std::lock_guard<std::mutex> lock(state.queue_mutex);
    topic = state.topic;
  }
  mtrace(quor_msgs::Log::ERROR, "src/subscriber", __LINE__, "quor::deliverPayload", false,
         "Callback of topic %s threw: %s", topic.c_str(), what);
}

}  // namespace

DeliveryGate::DeliveryGate(SubscriptionState& state, uint64_t call_id)
    : state_(state), call_id_(call_id), open_(false) {
  // Named in the thread's record before it counts in, so a teardown that
  // counts it can tell whose delivery it is. Count in first, then look: the
  // teardown clears `active` first, then counts. Sequential consistency
  // makes one of the two see the other.
  detail::enterCall(&state_, call_id_);
  state_.inside.fetch_add(1);
  if (state_.active.load()) {
    open_ = true;
    return;
  }
  state_.inside.fetch_sub(1);
  detail::leaveCall(&state_, call_id_);
}

DeliveryGate::~DeliveryGate() {
  if (!open_) return;
  state_.inside.fetch_sub(1);
  detail::leaveCall(&state_, call_id_);
}

void reportLongWait(SubscriptionState& state) {
  std::string topic;
  {
    std::lock_guard<std::mutex> lock(state.queue_mutex);
    topic = state.topic;
  }
  ThreadPool::reportBlocked(topic, detail::kLongWaitSeconds);
}

bool closeDeliveries(SubscriptionState& state) {
  state.active.store(false);
  if (state.inside.load() <= detail::callsOfThisThread(&state, 0, detail::kLastCallId)) return true;
  // No bound: the subscriber's memory may not go while its callback runs.
  // A callback that waits for something the tearing-down thread holds keeps
  // it here for good; the warning then tells the user where it hangs.
  if (detail::waitForOthers(&state, 0, detail::kLastCallId, [&state] { reportLongWait(state); })) {
    return true;
  }
  state.waiter_left_inside.store(true);
  return false;
}

void waitForInProcessCalls(SubscriptionState& state, uint64_t last_epoch) {
  if (last_epoch < 1) return;
  detail::waitForOthers(&state, 1, last_epoch, [&state] { reportLongWait(state); });
}

void deliverPayload(SubscriptionState& state, unsigned char* data, int len) {
  DeliveryGate gate(state);
  if (!gate.open() || !state.enabled.load(std::memory_order_relaxed)) return;
  runContained([&] { state.owner->callback(data, len); },
               [&state](const char* what) { reportThrow(state, what); });
}

}  // namespace quor
