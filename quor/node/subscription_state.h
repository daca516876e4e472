#pragma once
// What a subscription shares with everything that can outlive the subscriber
// object: the library's listener thread, deliveries waiting in a pool, the
// reader creation and removal tasks on the entity pool, the in-process
// signals' connected functions, and the agent node's per-topic pools. Those
// hold this state by shared pointer and reach the subscriber only through a
// DeliveryGate.
//
// The gate: a delivery first counts itself in, then looks at `active`; the
// teardown first clears `active`, then waits until every delivery that got
// in on another thread has left. Both steps are sequentially consistent, so
// either the delivery sees the subscription closed or the teardown sees the
// delivery and waits for it. No lock is held around user code, so a callback
// may publish, subscribe, or destroy subscribers (its own included) freely.
//
// Each delivery inside the gate is also a call in its thread's record
// (quor/runtime/call_record.h), named by this state and an id: 0 for a
// delivery by a pool, the connection's epoch for an in-process one, so a
// switch-off or a move waits for the in-process calls of every connection
// given up (also one given up by another thread, or by the callback
// itself), and not for pool deliveries. A signal hands a delivery its
// function before the delivery names itself here; one given up in between
// is stopped by given_up_epochs, which the gate reads after naming itself
// and counting in, and the switch-off or move raises before it waits (the
// same order as `active` and the teardown). A teardown does not wait for a delivery whose
// thread is itself waiting, directly or through others, for a call the
// tearing-down thread is inside (two callbacks that drop, or switch off,
// each other's subscriber at once; a callback and a timer's callback that
// drop each other): that delivery would never leave first.
// It finishes on its own once its wait ends; it holds the state by shared
// pointer, and the subscriber's callback touches nothing of the subscriber
// after the user's function returned.
//
// queue_mutex is a leaf: never held while a pool is asked to schedule, nor
// around user code.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "quor/runtime/export.h"

struct QUORDDSMsg;

namespace quor {

class SubscriberBase;
class ThreadPool;

struct QUOR_EXPORT SubscriptionState {
  // Delivery switch of setEnabled; the gate tests it for every road, so no
  // delivery reaches the subscriber while it is off, whatever its class.
  std::atomic<bool> enabled{true};
  // Cleared once, when teardown begins; from then on nothing is taken from
  // the reader and no delivery gets through the gate.
  std::atomic<bool> active{true};
  // DDS node: a reader exists. Agent node: the agent confirmed the topic.
  std::atomic<bool> negotiated{false};
  // Bound of the subscription's own queue of samples waiting for delivery:
  // 1 or more that bound, -1 10000, 0 and below -1 none.
  std::atomic<int> queue_size{-1};
  // Deliveries inside the gate now, on any thread.
  std::atomic<int> inside{0};
  // In-process connections of an epoch up to this one were given up: their
  // deliveries no longer get through the gate. Raised (never lowered) by a
  // switch-off or a move before it waits, so a delivery that a signal had
  // already handed its function, but that reached the gate only after the
  // wait looked at the record, sees the mark and goes no further.
  std::atomic<uint64_t> given_up_epochs{0};
  // Set by a teardown that left a delivery inside because it waits for the
  // tearing-down thread (closeDeliveries returned false). A pool that
  // delivery may run on must then not be stopped or freed from that thread,
  // which would wait for it: the pool is let go on its own worker.
  std::atomic<bool> waiter_left_inside{false};
  // The subscriber served; set at its construction and never changed. Only
  // a delivery inside the open gate may use it.
  SubscriberBase* owner = nullptr;

  // Guards everything below.
  std::mutex queue_mutex;
  // Samples taken from the reader, oldest first, not yet delivered.
  std::deque<std::shared_ptr<QUORDDSMsg>> pending;
  // A drain task of this subscription is queued or running on `pool`; at
  // most one is, so a subscription never holds more than one place in a
  // pool's queue.
  bool scheduled = false;
  // The pool deliveries run on: the subscription's own or the shared one.
  std::shared_ptr<ThreadPool> pool;
  // The subscriber's topic (getTopic), the name its own pool takes.
  std::string topic;
};

// The call id of a delivery by a pool (DDS, agent); an in-process delivery
// carries the epoch of the connection it came by, 1 or more (see
// waitForInProcessCalls).
constexpr uint64_t kPoolDelivery = 0;

// Admits one delivery into the subscriber while the subscription is active
// and switched on (and, in-process, its connection not given up); leaves on
// destruction.
class QUOR_EXPORT DeliveryGate {
 public:
  explicit DeliveryGate(SubscriptionState& state, uint64_t call_id = kPoolDelivery);
  ~DeliveryGate();
  DeliveryGate(const DeliveryGate&) = delete;
  DeliveryGate& operator=(const DeliveryGate&) = delete;

  // True when the delivery may call into the subscriber.
  bool open() const { return open_; }

 private:
  SubscriptionState& state_;
  uint64_t call_id_;
  bool open_;
};

// Closes the gate for good and waits, without a bound, until deliveries
// running on other threads have left it; once the wait has lasted 3 s it
// warns (reportLongWait) and goes on waiting. Deliveries of the calling
// thread (a subscriber destroyed from its own callback) are not waited for,
// nor deliveries whose thread waits for the calling thread (see above). True when every delivery
// of another thread has left; false, and waiter_left_inside set, when such a
// waiting one was left inside.
QUOR_EXPORT bool closeDeliveries(SubscriptionState& state);

// Marks the in-process connections of an epoch up to `last_epoch` given up
// (those the subscriber has disconnected) and waits, without a bound, until
// no other thread runs a delivery that came by one of them, except
// deliveries whose thread waits for the calling thread. Once it returns, no
// such delivery runs on another thread nor starts anywhere. After 3 s it
// warns, naming `topic` (the topic whose deliveries it waits for), and goes
// on waiting. Deliveries by pool are not waited for.
QUOR_EXPORT void waitForInProcessCalls(SubscriptionState& state, uint64_t last_epoch,
                                       const std::string& topic);

// The warning of a wait for the subscription's deliveries that has lasted
// 3 s: the pool's "Blocked" lines, named by the subscription's topic.
QUOR_EXPORT void reportLongWait(SubscriptionState& state);

// Hands one payload (caller-id block and serialized message) to the
// subscriber's callback, unless the subscription is closed or disabled. An
// exception the callback lets out is caught and reported here: it must not
// end a pool thread. The agent node's per-topic pools deliver through this
// too.
QUOR_EXPORT void deliverPayload(SubscriptionState& state, unsigned char* data, int len);

}  // namespace quor
