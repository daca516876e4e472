#include "quor/runtime/callback_queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <unordered_map>

#include "quor/runtime/call_record.h"
#include "quor/runtime/contain.h"
#include "quor/runtime/thread_pool.h"

namespace quor {
namespace tf {

namespace {

std::atomic<uint64_t> g_next_serial{1};

std::atomic<detail::QueueRemovalSeam> g_removal_seam{nullptr};

}  // namespace

CallbackQueue::CallbackQueue(bool enabled) : serial_(g_next_serial.fetch_add(1)), enabled_(enabled) {}

CallbackQueue::~CallbackQueue() { disable(); }

namespace {

// One record per thread and queue: a callback that drains another queue
// does not run this queue's taken entries.
using Records = std::unordered_map<uint64_t, std::unique_ptr<CallbackQueue::TLS>>;

Records& records() {
  thread_local Records records;
  return records;
}

}  // namespace

CallbackQueue::TLS& CallbackQueue::tls() {
  std::unique_ptr<TLS>& record = records()[serial_];
  if (!record) record.reset(new TLS());
  return *record;
}

void CallbackQueue::releaseIdleTls() {
  // A record lives only while this thread is draining this queue:
  // threads and queues come and go, and a record kept for each pair they
  // ever met would only grow.
  Records& all = records();
  auto it = all.find(serial_);
  if (it == all.end()) return;
  const TLS& record = *it->second;
  if (record.callbacks.empty() && record.calling_in_this_thread == kNoId) all.erase(it);
}

void CallbackQueue::addCallback(CallbackInterfacePtr callback, uint64_t removal_id) {
  if (!callback) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A refused callback leaves no record of its id behind: a queue that
    // stays disabled after shutdown must not grow with every refusal.
    if (!enabled_) return;
    // The id is registered before the entry becomes visible, so a runner
    // never mistakes the first callback of a new id for a removed one.
    IDInfoPtr info;
    {
      std::lock_guard<std::mutex> ids(id_mutex_);
      IDInfoPtr& slot = id_info_[removal_id];
      if (!slot) {
        slot = std::make_shared<IDInfo>();
        slot->id = removal_id;
      }
      info = slot;
    }
    callbacks_.push_back(CallbackInfo{std::move(callback), removal_id, std::move(info)});
  }
  condition_.notify_one();
}

void CallbackQueue::removeById(uint64_t removal_id) {
  bool registered = false;
  {
    std::lock_guard<std::mutex> lock(id_mutex_);
    auto it = id_info_.find(removal_id);
    if (it != id_info_.end()) {
      // Marked in the same hold that lets the registration go: a removal
      // that finds the id gone finds it marked too, so no callback of the
      // id that a runner has taken but not begun can run after that
      // removal returns, whichever removal is still on its way.
      it->second->removed.store(true);
      // A callback of the id added from now on is a new registration: it
      // gets a record of its own and runs.
      id_info_.erase(it);
      registered = true;
    }
  }
  // Before the record of calls is read, by every removal, the one that
  // marked and any that came later: a runner enters its call first and
  // looks at the mark after, so either it sees the mark or this wait sees
  // the runner (this fence pairs with the runner's; a later removal's
  // comes after the mark through the id lock).
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (const detail::QueueRemovalSeam seam = g_removal_seam.load(std::memory_order_acquire)) seam(removal_id);
  if (registered) {
    // Destroyed once the lock goes: a callback's destructor is the
    // program's code, which may use this queue.
    std::deque<CallbackInfo> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::deque<CallbackInfo> kept;
      for (CallbackInfo& e : callbacks_) (e.removal_id == removal_id ? dropped : kept).push_back(std::move(e));
      callbacks_.swap(kept);
    }
  }
  // Entries of this id already taken by this or other threads carry the
  // removed record and are skipped when their turn comes. The wait is for
  // every callback of the id still running, also when another removal
  // found the id first, or one made from inside a callback of the id did
  // not wait for that callback: the calls are named by the queue and the
  // id, not by the id's record. The caller's own callback is not waited for.
  // A wait that lasts says what it waits for: the caller's name for it (a
  // timer's) or else the id.
  const std::function<void()>* named = detail::LongWaitReport::current();
  detail::waitForOthers(this, removal_id, removal_id, named != nullptr ? *named : [removal_id] {
    ThreadPool::reportBlocked("callback queue id " + std::to_string(removal_id), detail::kLongWaitSeconds);
  });
}

void CallbackQueue::runAvailable(Duration timeout) {
  if (takeQueued(timeout)) {
    TLS& own = tls();
    uint64_t called = 0;
    while (!own.callbacks.empty()) {
      if (callOneCB(own) != Empty) ++called;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    calling_ -= std::min(calling_, called);
  }
  releaseIdleTls();
}

bool CallbackQueue::takeQueued(Duration timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!enabled_) return false;
  if (callbacks_.empty() && !timeout.isZero()) {
    int64_t us = static_cast<int64_t>(timeout.sec) * 1000000 + timeout.nsec / 1000;
    if (us < 0) us = 0;
    condition_.wait_for(lock, std::chrono::microseconds(us), [this] { return !callbacks_.empty() || !enabled_; });
    if (callbacks_.empty() || !enabled_) return false;
  }
  TLS& own = tls();
  for (auto& e : callbacks_) own.callbacks.push_back(std::move(e));
  callbacks_.clear();
  calling_ += own.callbacks.size();
  return true;
}

CallbackQueue::CallOneResult CallbackQueue::callOneCB(TLS& own) {
  if (own.callbacks.empty()) return Empty;
  CallbackInfo entry = std::move(own.callbacks.front());
  own.callbacks.pop_front();
  if (!entry.id_info) return Called;
  IDInfo& info = *entry.id_info;
  // A call in the thread's record on every way out, the end of the thread
  // included, so removeById sees it (and sees through a cycle of waits).
  detail::InsideCall inside(this, entry.removal_id);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (info.removed.load()) return Called;
  // Marks the thread's record busy (a nested runAvailable must not drop it)
  // and is restored on every way out, the end of the thread included.
  struct CallingId {
    uint64_t& slot;
    const uint64_t previous;
    ~CallingId() { slot = previous; }
  } calling{own.calling_in_this_thread, own.calling_in_this_thread};
  own.calling_in_this_thread = entry.removal_id;
  int result = 0;
  // A throwing callback counts as done; the queue and its locks stay sound.
  runContained([&] { result = entry.callback->call(); }, [](const char*) {});
  CallOneResult outcome = Called;
  if (result == CallbackInterface::TryAgain && !info.removed) {
    // Back into the shared queue: run by a later runAvailable, not this one.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (enabled_) callbacks_.push_back(entry);
    }
    condition_.notify_one();
    outcome = TryAgain;
  }
  return outcome;
}

void CallbackQueue::disable() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_ = false;
  }
  condition_.notify_all();
}

void CallbackQueue::enable() {
  std::lock_guard<std::mutex> lock(mutex_);
  enabled_ = true;
}

void CallbackQueue::clear() {
  // Destroyed once the lock goes, as by removeById.
  std::deque<CallbackInfo> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(callbacks_);
  }
}

bool CallbackQueue::isEnabled() {
  std::lock_guard<std::mutex> lock(mutex_);
  return enabled_;
}

bool CallbackQueue::empty() {
  std::lock_guard<std::mutex> lock(mutex_);
  return callbacks_.empty();
}

void disableAllSignalsInThisThread() {}

namespace {

// Never deleted: detached threads may ask for the queue while static objects
// are being destroyed at exit.
struct ProcessQueueSlot {
  std::mutex mutex;
  CallbackQueuePtr queue;
};

ProcessQueueSlot& processQueueSlot() {
  static ProcessQueueSlot* const slot = new ProcessQueueSlot();
  return *slot;
}

}  // namespace

void setProcessQueue(const CallbackQueuePtr& queue) {
  ProcessQueueSlot& slot = processQueueSlot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.queue = queue;
}

CallbackQueuePtr processQueue() {
  ProcessQueueSlot& slot = processQueueSlot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  return slot.queue;
}

}  // namespace tf

namespace detail {

void setQueueRemovalSeam(QueueRemovalSeam seam) { tf::g_removal_seam.store(seam, std::memory_order_release); }

}  // namespace detail

std::shared_ptr<tf::CallbackQueue> getGlobalCallbackQueue() { return tf::processQueue(); }

}  // namespace quor
