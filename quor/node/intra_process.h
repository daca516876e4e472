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
// registry.
//
// Lock order: the registry mutex before a signal's table lock, never the
// reverse. A signal holds no lock while it calls a function, so a function
// may connect, disconnect, enable or disable endpoints (also on the signal
// that is calling it) or publish again without deadlock. Emits of one signal
// are serialized (two publishers of one key deliver one after the other); the
// same thread may emit again from inside a call.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "quor/msgs/quor_msgs/topic_info.h"
#include "quor/runtime/contain.h"

namespace quor {

class Msg;

namespace detail {

// Wall-clock poll used by Signals2::waitForCalls.
void pauseOneMillisecond();

// Per-thread record of the functions this thread is inside, so a signal can
// tell calls of other threads from its own re-entry.
std::vector<std::pair<const void*, int>>& callsOfThisThread();

}  // namespace detail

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
  // another thread is inside the function: use waitForCalls before freeing
  // what the function reaches.
  void disconnect(int id) {
    std::lock_guard<std::mutex> lock(table_mutex_);
    slots_.erase(id);
  }

  // Waits until no thread other than the caller is inside the function stored
  // (now or before) under `id`. For teardown, after disconnect; call it
  // holding no lock that such a function might take.
  void waitForCalls(int id) {
    for (;;) {
      int own = 0;
      for (const auto& call : detail::callsOfThisThread()) {
        if (call.first == this && call.second == id) ++own;
      }
      {
        std::lock_guard<std::mutex> lock(table_mutex_);
        auto it = in_flight_.find(id);
        if (it == in_flight_.end() || it->second <= own) return;
      }
      detail::pauseOneMillisecond();
    }
  }

  // Calls every function connected when the emit begins, in ascending id
  // order, skipping those disconnected meanwhile. Emits of this signal on
  // other threads wait; the same thread may emit again from inside a call.
  void emit(Args... args) {
    std::lock_guard<std::recursive_mutex> serial(emit_mutex_);
    int limit;
    {
      std::lock_guard<std::mutex> lock(table_mutex_);
      limit = last_id_;
    }
    int previous = 0;
    for (;;) {
      std::shared_ptr<Function> function;
      int id;
      {
        std::lock_guard<std::mutex> lock(table_mutex_);
        auto it = slots_.upper_bound(previous);
        if (it == slots_.end() || it->first > limit) break;
        id = it->first;
        function = it->second;
        ++in_flight_[id];
      }
      previous = id;
      CallRecord record(this, id);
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
  // Marks one call in progress for waitForCalls, for the length of the call.
  class CallRecord {
   public:
    CallRecord(Signals2* signal, int id) : signal_(signal), id_(id) {
      detail::callsOfThisThread().emplace_back(signal, id);
    }
    ~CallRecord() {
      auto& calls = detail::callsOfThisThread();
      for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
        if (it->first == signal_ && it->second == id_) {
          calls.erase(std::next(it).base());
          break;
        }
      }
      std::lock_guard<std::mutex> lock(signal_->table_mutex_);
      auto it = signal_->in_flight_.find(id_);
      if (it != signal_->in_flight_.end() && --it->second <= 0) {
        signal_->in_flight_.erase(it);
      }
    }
    CallRecord(const CallRecord&) = delete;
    CallRecord& operator=(const CallRecord&) = delete;

   private:
    Signals2* signal_;
    int id_;
  };

  // Serializes emits; recursive so a function may publish on its own key.
  std::recursive_mutex emit_mutex_;
  // Guards slots_, last_id_ and in_flight_; held only briefly, never
  // during a call.
  std::mutex table_mutex_;
  std::map<int, std::shared_ptr<Function>> slots_;
  int last_id_ = 0;
  std::map<int, int> in_flight_;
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
// keys excepted).
void registerIntraProcess(const std::string& key, const std::string& type,
                          const std::string& md5);

// Empties the registry (the DDS node's exit).
void clearIntraProcess();

}  // namespace quor
