#include "quor/runtime/callback_queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <unordered_map>

namespace quor {
namespace tf {

namespace {

std::atomic<uint64_t> g_next_serial{1};

}  // namespace

CallbackQueue::CallbackQueue(bool enabled) : serial_(g_next_serial.fetch_add(1)), enabled_(enabled) {}

CallbackQueue::~CallbackQueue() { disable(); }

CallbackQueue::TLS& CallbackQueue::tls() {
  // One record per thread and queue: a callback that drains another queue
  // does not run this queue's taken entries.
  thread_local std::unordered_map<uint64_t, std::unique_ptr<TLS>> records;
  std::unique_ptr<TLS>& record = records[serial_];
  if (!record) record.reset(new TLS());
  return *record;
}

void CallbackQueue::addCallback(CallbackInterfacePtr callback, uint64_t removal_id) {
  if (!callback) return;
  // The id is registered before the entry becomes visible, so a runner
  // never mistakes the first callback of a new id for a removed one.
  IDInfoPtr info;
  {
    std::lock_guard<std::mutex> lock(id_mutex_);
    IDInfoPtr& slot = id_info_[removal_id];
    if (!slot) {
      slot = std::make_shared<IDInfo>();
      slot->id = removal_id;
    }
    info = slot;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!enabled_) return;
    callbacks_.push_back(CallbackInfo{std::move(callback), removal_id, std::move(info)});
  }
  condition_.notify_one();
}

void CallbackQueue::removeById(uint64_t removal_id) {
  TLS& own = tls();
  IDInfoPtr info;
  {
    std::lock_guard<std::mutex> lock(id_mutex_);
    auto it = id_info_.find(removal_id);
    if (it == id_info_.end()) return;
    info = it->second;
  }
  // A callback of this id removing its own id gives up its shared hold, or
  // the exclusive hold below would wait for itself.
  const bool inside = own.calling_in_this_thread == removal_id;
  info->removed = true;
  if (inside) info->calling.unlock_shared();
  {
    std::unique_lock<std::shared_mutex> exclusive(info->calling);
    {
      std::lock_guard<std::mutex> lock(id_mutex_);
      auto it = id_info_.find(removal_id);
      if (it != id_info_.end() && it->second == info) id_info_.erase(it);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    callbacks_.erase(std::remove_if(callbacks_.begin(), callbacks_.end(),
                                    [&](const CallbackInfo& e) { return e.removal_id == removal_id; }),
                     callbacks_.end());
  }
  if (inside) info->calling.lock_shared();
  // Entries of this id already taken by this or other threads carry the
  // removed record and are skipped when their turn comes.
}

void CallbackQueue::runAvailable(Duration timeout) {
  TLS& own = tls();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!enabled_) return;
    if (callbacks_.empty() && !timeout.isZero()) {
      int64_t us = static_cast<int64_t>(timeout.sec) * 1000000 + timeout.nsec / 1000;
      if (us < 0) us = 0;
      condition_.wait_for(lock, std::chrono::microseconds(us),
                          [this] { return !callbacks_.empty() || !enabled_; });
      if (callbacks_.empty() || !enabled_) return;
    }
    for (auto& e : callbacks_) own.callbacks.push_back(std::move(e));
    callbacks_.clear();
    calling_ += own.callbacks.size();
  }
  uint64_t called = 0;
  while (!own.callbacks.empty()) {
    if (callOneCB(own) != Empty) ++called;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  calling_ -= std::min(calling_, called);
}

CallbackQueue::CallOneResult CallbackQueue::callOneCB(TLS& own) {
  if (own.callbacks.empty()) return Empty;
  CallbackInfo entry = std::move(own.callbacks.front());
  own.callbacks.pop_front();
  if (!entry.id_info) return Called;
  IDInfo& info = *entry.id_info;
  info.calling.lock_shared();
  if (info.removed) {
    info.calling.unlock_shared();
    return Called;
  }
  const uint64_t previous = own.calling_in_this_thread;
  own.calling_in_this_thread = entry.removal_id;
  int result = 0;
  try {
    result = entry.callback->call();
  } catch (...) {
    // A throwing callback counts as done; the queue and its locks stay sound.
    result = 0;
  }
  own.calling_in_this_thread = previous;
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
  info.calling.unlock_shared();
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
  std::lock_guard<std::mutex> lock(mutex_);
  callbacks_.clear();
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
}  // namespace quor
