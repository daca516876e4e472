#include "quor/node/subscription_state.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "quor/msgs/quor_msgs/log.h"
#include "quor/node/subscriber_base.h"
#include "quor/runtime/contain.h"
#include "quor/runtime/log.h"
#include "quor/runtime/throttled_report.h"
#include "quor/runtime/time.h"

namespace quor {

namespace {

// The subscriptions whose gate the calling thread is inside, innermost last,
// so a teardown on this thread does not wait for its own callers.
thread_local std::vector<const SubscriptionState*> t_inside;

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

DeliveryGate::DeliveryGate(SubscriptionState& state) : state_(state), open_(false) {
  // Count in first, then look: the teardown clears `active` first, then
  // counts. Sequential consistency makes one of the two see the other.
  state_.inside.fetch_add(1);
  if (state_.active.load()) {
    open_ = true;
    t_inside.push_back(&state_);
  } else {
    state_.inside.fetch_sub(1);
  }
}

DeliveryGate::~DeliveryGate() {
  if (!open_) return;
  auto it = std::find(t_inside.rbegin(), t_inside.rend(), &state_);
  if (it != t_inside.rend()) t_inside.erase(std::next(it).base());
  state_.inside.fetch_sub(1);
}

void closeDeliveries(SubscriptionState& state) {
  state.active.store(false);
  const int own = static_cast<int>(std::count(t_inside.begin(), t_inside.end(), &state));
  const Duration pause(0, 200000);
  while (state.inside.load() > own) {
    pause.wallSleep();
  }
}

void deliverPayload(SubscriptionState& state, unsigned char* data, int len) {
  DeliveryGate gate(state);
  if (!gate.open() || !state.enabled.load(std::memory_order_relaxed)) return;
  runContained([&] { state.owner->callback(data, len); },
               [&state](const char* what) { reportThrow(state, what); });
}

}  // namespace quor
