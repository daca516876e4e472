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
  // The switch is tested here, for every road and every subscriber class: a
  // switched-off subscriber may be connected in-process again (a move
  // connects it whatever the switch says), and a program's own class need
  // not read the switch. It is read inside the count, beside the mark, so a
  // delivery that finds it on is named and counted as before: an in-process
  // one is seen by a switch-off's wait or stopped by the mark. A connection
  // made after a switch-off was made under the subscriber's lock after the
  // switch went down, and a delivery takes it from the signal's table under
  // that table's lock: such a delivery reads the switch off (or a later
  // value).
  detail::enterCall(&state_, call_id_);
  state_.inside.fetch_add(1);
  if (state_.active.load() && state_.enabled.load(std::memory_order_relaxed) &&
      (call_id_ == kPoolDelivery || call_id_ > state_.given_up_epochs.load())) {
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

namespace {

// Raises the mark to `epoch` unless it stands higher already.
void raiseGivenUp(SubscriptionState& state, uint64_t epoch) {
  uint64_t mark = state.given_up_epochs.load();
  while (mark < epoch && !state.given_up_epochs.compare_exchange_weak(mark, epoch)) {
  }
}

}  // namespace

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

void waitForInProcessCalls(SubscriptionState& state, uint64_t last_epoch, const std::string& topic) {
  if (last_epoch < 1) return;
  // The gate counts in, then reads the mark; this raises the mark, then
  // reads the count, all sequentially consistent. Either the delivery sees
  // the mark and stays out, or this load reads its count (or a later one of
  // the same chain of read-modify-writes) and so has synchronized with its
  // entry in the record, which the wait below then sees.
  raiseGivenUp(state, last_epoch);
  (void)state.inside.load();
  detail::waitForOthers(&state, 1, last_epoch,
                        [&topic] { ThreadPool::reportBlocked(topic, detail::kLongWaitSeconds); });
}

void deliverPayload(SubscriptionState& state, unsigned char* data, int len) {
  DeliveryGate gate(state);
  if (!gate.open()) return;
  runContained([&] { state.owner->callback(data, len); },
               [&state](const char* what) { reportThrow(state, what); });
}

}  // namespace quor
