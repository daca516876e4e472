#pragma once
// A queue of callbacks filled by producer threads and drained by whichever
// thread calls runAvailable. Every callback carries a removal id: removing an
// id drops its queued callbacks and waits until none of them is running, so
// the owner of those callbacks may be destroyed once removeById returns.
//
// Lock order: the queue mutex comes before the id mutex (addCallback), never
// the reverse. Callbacks run, and callbacks dropped unrun (removeById, clear)
// are destroyed, with no lock of the queue held: both are the program's
// code, which may use the queue. removeById waits for running callbacks
// through the process's record of calls, so a removal and a wait of another
// kind (a subscriber's teardown, another removal) that wait for each other
// in a cycle do not wait for good: see call_record.h.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "quor/runtime/time.h"
#include "quor/runtime/export.h"

namespace quor {
namespace tf {

class QUOR_EXPORT CallbackInterface {
 public:
  // What call() answers when it wants to be run again later.
  static constexpr int TryAgain = 1;

  virtual ~CallbackInterface() = default;
  // 1 (TryAgain): run me again by a later runAvailable; anything else: done.
  virtual int call() = 0;
  virtual bool ready() { return true; }
};
using CallbackInterfacePtr = std::shared_ptr<CallbackInterface>;

class QUOR_EXPORT CallbackQueueInterface {
 public:
  virtual ~CallbackQueueInterface() = default;
  virtual void addCallback(CallbackInterfacePtr callback, uint64_t removal_id) = 0;
  virtual void removeById(uint64_t removal_id) = 0;
};

// One registration of a removal id. A thread runs a callback of the id as a
// call in its record (quor/runtime/call_record.h) named by the queue and the
// id; removeById marks the registration removed, so callbacks of it already
// taken are skipped, and then waits for those calls.
struct QUOR_EXPORT IDInfo {
  uint64_t id = 0;
  // Set by removeById in the same hold of the id lock that ends the
  // registration, before any removal waits: a runner that comes later skips
  // the id's callbacks, so a steady stream of them cannot starve the
  // removal, and a removal that finds the id gone already waits only for
  // the runners that did not see the mark.
  std::atomic<bool> removed{false};
};
using IDInfoPtr = std::shared_ptr<IDInfo>;

class QUOR_EXPORT CallbackQueue : public CallbackQueueInterface {
 public:
  // A value no removal id takes while a thread runs no callback.
  static constexpr uint64_t kNoId = ~uint64_t(0);

  explicit CallbackQueue(bool enabled = true);
  ~CallbackQueue() override;
  CallbackQueue(const CallbackQueue&) = delete;
  CallbackQueue& operator=(const CallbackQueue&) = delete;

  // Dropped when the queue is disabled.
  void addCallback(CallbackInterfacePtr callback, uint64_t removal_id) override;
  // Drops queued callbacks of the id and waits until none is running on
  // another thread, also when another removal of the id came first. From
  // inside a callback of the same id it does not wait for that callback
  // itself, nor for a callback whose thread waits, directly or through
  // others, for a call the caller is inside (that callback finishes on its
  // own afterwards). The wait has no bound: the caller must not hold
  // anything a running callback of the id may wait for. When it lasts 3 s,
  // it warns once, through the calling thread's detail::LongWaitReport if
  // one stands, else as "Blocked - callback queue id <id> wait_completed
  // timeout=3s".
  void removeById(uint64_t removal_id) override;

  // Runs every callback queued now on the calling thread. When none is
  // queued it first waits up to `timeout` for one (or for disable).
  void runAvailable(Duration timeout = Duration());

  // Refuses new callbacks and wakes every waiting runAvailable.
  void disable();
  void enable();
  // Drops every queued callback (destroyed after the queue's lock goes).
  void clear();
  bool isEnabled();
  bool empty();

  // Per-thread drain state, public only so the thread-local record can name it.
  struct CallbackInfo {
    CallbackInterfacePtr callback;
    uint64_t removal_id = 0;
    IDInfoPtr id_info;
  };
  struct TLS {
    uint64_t calling_in_this_thread = kNoId;
    std::deque<CallbackInfo> callbacks;
  };

 private:
  enum CallOneResult { Called = 0, TryAgain = 1, Empty = 3 };

  TLS& tls();
  // Drops the calling thread's record of this queue when it holds nothing.
  void releaseIdleTls();
  // Moves the queued callbacks to the calling thread's record, waiting up to
  // `timeout` for one; false when there was none or the queue is disabled.
  bool takeQueued(Duration timeout);
  CallOneResult callOneCB(TLS& tls);

  const uint64_t serial_;  // tells apart the per-thread records of different queues
  std::deque<CallbackInfo> callbacks_;
  uint64_t calling_ = 0;
  std::mutex mutex_;
  std::condition_variable condition_;
  std::mutex id_mutex_;
  std::map<uint64_t, IDInfoPtr> id_info_;
  bool enabled_;
};
using CallbackQueuePtr = std::shared_ptr<CallbackQueue>;

// Kept for programs that call it; signals need no per-thread setup here.
QUOR_EXPORT void disableAllSignalsInThisThread();

// The process-wide queue that start-up creates and its thread drains, reachable
// from runtime code that sits below start-up (timers). Null until start-up
// sets it.
QUOR_EXPORT void setProcessQueue(const CallbackQueuePtr& queue);
QUOR_EXPORT CallbackQueuePtr processQueue();

}  // namespace tf

namespace detail {

// Test seam: while set, every removeById runs it right after its hold of the
// id lock (the id's registration ended and marked, or found gone), before it
// drops queued callbacks or waits. Null restores the plain removal.
using QueueRemovalSeam = void (*)(uint64_t removal_id);
QUOR_EXPORT void setQueueRemovalSeam(QueueRemovalSeam seam);

}  // namespace detail

// The same process-wide queue, by its public name; null before start-up.
QUOR_EXPORT std::shared_ptr<tf::CallbackQueue> getGlobalCallbackQueue();
}  // namespace quor
