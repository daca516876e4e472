#pragma once
// Carries samples from a subscriber's DDS reader to its callback.
//
// The library calls onNewDataMessage on its own threads. The listener takes
// one sample there, appends it to the subscription's own queue of waiting
// samples and makes sure one delivery task of the subscription is queued on
// a delivery pool, whose thread later calls the subscriber's callback with
// the sample's bytes. User code never runs on the library's threads.
//
// Each subscription bounds its own queue with its queue size (a full queue
// drops its oldest sample), also when all subscriptions share one pool
// (QUOR_ONE_TAKER=1, the pool "quor_one_taker"): a busy topic never pushes
// out the samples of another. On a shared pool a subscription delivers one
// sample per task and queues itself again behind the others, so the topics
// take turns.
//
// The listener and every task it queues hold the subscription state, never
// the subscriber: a task that outlives the subscriber finds the state's
// owner gone and delivers nothing.
#include <atomic>
#include <memory>

#include <fastrtps/subscriber/SubscriberListener.h>

#include "quor/node/subscription_state.h"

namespace quor {

class SubListener : public eprosima::fastrtps::SubscriberListener {
 public:
  // Reads QUOR_ONE_TAKER: 1 selects the shared pool; an invalid value logs
  // an ERROR and leaves the subscription a pool of its own.
  explicit SubListener(std::shared_ptr<SubscriptionState> state);
  // Stops and frees the subscription's own pool; the shared one stays.
  ~SubListener() override;

  SubListener(const SubListener&) = delete;
  SubListener& operator=(const SubListener&) = delete;

  // Takes one sample of `reader` unless the subscription is torn down or
  // disabled (the sample then stays in the reader for a later notification).
  void onNewDataMessage(eprosima::fastrtps::Subscriber* reader) override;

  // Counts the writers the reader has matched (on the library's threads);
  // matchedCount reads the count on any thread.
  void onSubscriptionMatched(eprosima::fastrtps::Subscriber* reader,
                             eprosima::fastrtps::rtps::MatchingInfo& info) override;
  int matchedCount() const { return matched_count_.load(); }

  // True when deliveries go to the shared pool.
  bool oneTaker() const { return one_taker_; }

  // Stops the subscription's own pool, dropping what waits and waiting up to
  // 3 s for a delivery in progress (not when called from that delivery).
  // The pool object stays until the listener goes.
  void stopPool();

  // Queues `sample` for delivery (the work of onNewDataMessage after the
  // take; also the way tests feed samples without a reader).
  void enqueue(std::shared_ptr<QUORDDSMsg> sample);

 private:
  std::shared_ptr<SubscriptionState> state_;
  bool one_taker_ = false;
  std::atomic<int> matched_count_{0};
};

}  // namespace quor
