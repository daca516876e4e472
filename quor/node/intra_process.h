#pragma once
// In-process delivery: publishers advertised with the in-process flag call
// the subscribers of the same process directly, on the publishing thread,
// before publish returns.
//
// The meeting point is the in-process registry, one entry per topic key
// (with its domain suffix, without the "/__intra__" prefix). Each entry has
// two signals: the message signal carries the publisher's shared message
// object to each subscriber's intraProcess, the raw-bytes signal carries the
// payload (caller-id block and wire form) to each subscriber's callback.
// Entries are never removed one by one; the DDS node's exit clears the whole
// registry. Publishers keep the entry of their key and look it up again only
// after a clear, so independent topics share no lock on the way to their
// subscribers.
//
// Lock order: the registry mutex before a signal's table lock, never the
// reverse. A signal holds no lock while it calls a function, so a function
// may connect, disconnect, enable or disable endpoints (also on the signal
// that is calling it) or publish on any key, its own included, without
// deadlock. Emits of one signal are not serialized: two publishers of one key
// on two threads deliver side by side, as deliveries on the DDS road may, and
// a subscriber's function may run on several threads at once.
//
// Disconnecting takes effect for every emit that reaches the function
// afterwards; a call already running goes on. Whoever must know that no call
// runs any more waits for the calls of other threads: a signal's user with
// waitForCalls, a subscriber switched off, moved or torn down through its
// subscription's gate (subscription_state.h), which names each in-process
// delivery by the epoch of the connection it came by. Every call is marked
// in the calling thread's own record (quor/runtime/call_record.h), which
// also holds the callbacks run by a callback queue (timers) and the robot
// callbacks, and every wait of the library for a running callback waits
// through it. So a wait
// never waits for the waiting thread's own call, nor for a call whose
// thread is itself waiting, in any of those ways, directly or through
// others, for a call the waiting thread is inside. Such a call finishes on
// its own after the wait returned; whatever it uses must stay alive until
// then by its own references (a subscriber's connected functions hold the
// subscription's state, not the subscriber). Of parties that switch off or
// drop each other in a cycle (two subscribers, a subscriber and a timer,
// three or more), one or more go on; none waits for good. A wait for a call
// that waits for something else the waiter holds (a lock, a thread it
// joins) is not seen, and lasts for good.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quor/msgs/quor_msgs/topic_info.h"
#include "quor/runtime/call_record.h"
#include "quor/runtime/contain.h"

namespace quor {

class Msg;

template <class... Args>
class Signals2 {
 public:
  using Function = std::function<void(Args...)>;

  Signals2() = default;
  Signals2(const Signals2&) = delete;
  Signals2& operator=(const Signals2&) = delete;

  // Stores `function` under a new id (ids start at 1 and are never reused)
  // and returns the id. An emit already running does not call it.
  int connect(const Function& function) {
    std::lock_guard<std::mutex> lock(table_mutex_);
    const int id = ++last_id_;
    slots_.emplace(id, std::make_shared<Function>(function));
    return id;
  }

  // Removes the function stored under `id` (nothing when there is none). No
  // emit that reaches the id afterwards calls it. Returns at once, also while
  // another thread is inside the function: waitForCalls then waits for it.
  void disconnect(int id) {
    std::lock_guard<std::mutex> lock(table_mutex_);
    slots_.erase(id);
  }

  // Waits until no thread other than the caller is inside the function stored
  // (now or before) under `id`, except a thread that waits for the caller
  // (see detail::waitForOthers). Call it after disconnect, holding no lock
  // that such a function might take. `report_long_wait` runs once if the
  // wait lasts 3 s; the wait then goes on.
  void waitForCalls(int id, const std::function<void()>& report_long_wait = nullptr) {
    detail::waitForOthers(this, static_cast<detail::CallId>(id), static_cast<detail::CallId>(id),
                          report_long_wait);
  }

  // Calls every function connected when the emit begins, in ascending id
  // order, skipping those disconnected meanwhile. No lock is held while a
  // function runs: emits of this signal on several threads run side by side,
  // and a function may emit, connect or disconnect on any signal.
  void emit(Args... args) {
    int limit;
    {
      std::lock_guard<std::mutex> lock(table_mutex_);
      limit = last_id_;
    }
    int previous = 0;
    for (;;) {
      std::shared_ptr<Function> function;
      std::optional<detail::InsideCall> inside;
      {
        std::lock_guard<std::mutex> lock(table_mutex_);
        auto it = slots_.upper_bound(previous);
        if (it == slots_.end() || it->first > limit) break;
        previous = it->first;
        function = it->second;
        // Marked before the table lock goes, so a disconnect that returned
        // before this point sees no call, and one after it sees this one.
        inside.emplace(this, previous);
      }
      // A subscriber's failure must not stop delivery to the others nor
      // unwind through the publisher.
      runContained([&] { (*function)(args...); }, [](const char*) {});
    }
  }

  // Number of connected functions.
  size_t size() {
    std::lock_guard<std::mutex> lock(table_mutex_);
    return slots_.size();
  }

 private:
  // Guards slots_ and last_id_; held only briefly, never during a call.
  std::mutex table_mutex_;
  std::map<int, std::shared_ptr<Function>> slots_;
  int last_id_ = 0;
};

using MessageSignal = Signals2<const std::shared_ptr<const Msg>&>;
using RawSignal = Signals2<unsigned char*, int>;

// One registry entry: who created it and its two signals.
class NodeIntraProcess {
 public:
  explicit NodeIntraProcess(const quor_msgs::TopicInfo& info);

  quor_msgs::TopicInfo info;
  std::shared_ptr<MessageSignal> message_signal;
  std::shared_ptr<RawSignal> raw_signal;
};

// True for the request and response keys of services ("|svc", "|srv"),
// which never use in-process delivery.
bool isServiceKey(const std::string& key);

// The registry mutex and the registry itself; the map may be used only while
// the mutex is held. The helpers below take the mutex themselves.
std::mutex& intraProcessMutex();
std::map<std::string, std::shared_ptr<NodeIntraProcess>>& intraProcessRegistry();

// Under the registry mutex: the entry of `key`, created from a TopicInfo
// (topic part of the key, type, md5) when missing. Null for service keys.
// The Locked form expects the caller to hold the mutex.
std::shared_ptr<NodeIntraProcess> getOrCreateIntraProcess(const std::string& key,
                                                          const std::string& type,
                                                          const std::string& md5);
std::shared_ptr<NodeIntraProcess> getOrCreateIntraProcessLocked(const std::string& key,
                                                                const std::string& type,
                                                                const std::string& md5);

// The entry of `key`, or null; takes the registry mutex for the lookup only.
std::shared_ptr<NodeIntraProcess> findIntraProcess(const std::string& key);

// What a publisher's advertise does: makes sure `key` has an entry (service
// keys excepted) and returns it.
std::shared_ptr<NodeIntraProcess> registerIntraProcess(const std::string& key,
                                                       const std::string& type,
                                                       const std::string& md5);

// Empties the registry (the DDS node's exit).
void clearIntraProcess();

// How many times the registry was emptied. Entries are never removed one by
// one, so an entry found while the count was N stays the entry of its key
// for as long as the count stays N: a publisher keeps the entry it found and
// uses it without the registry mutex while the count has not moved.
uint64_t intraProcessGeneration();

}  // namespace quor
