#include "quor/runtime/call_record.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/thread_barrier.h"

namespace quor {
namespace detail {

namespace {

constexpr int kNamedCalls = 256;
// How often a wait looks again where no wake can be counted on.
constexpr auto kLookAgain = std::chrono::milliseconds(1);

// What a waiter waits for: the calls of one object whose id is in a range.
struct WaitSite {
  const void* object = nullptr;
  CallId first = 0;
  CallId last = 0;
};

enum class Presence { kNo, kYes, kMaybe };

// The name of one call in a record, written by its thread and read by
// waiters.
struct NamedCall {
  std::atomic<const void*> object{nullptr};
  std::atomic<CallId> id{0};
};

// One thread's record. Its calls are written by that thread alone and read
// by waiters; `watchers` is counted by waiters; the rest is guarded by the
// wait mutex.
struct ThreadRecord {
  // Calls the thread is inside; the first kNamedCalls of them are named.
  std::atomic<int> depth{0};
  NamedCall calls[kNamedCalls];
  // Waiters asleep until this thread leaves a call.
  std::atomic<int> watchers{0};

  // Guarded by the wait mutex.
  bool in_use = false;
  bool waiting = false;
  WaitSite waits_for;

  // Whether the thread is inside a call of `site`. Read on another thread,
  // the answer is sure only while the record stands still (its thread
  // waits): a thread that runs may enter or leave calls meanwhile.
  Presence presence(const WaitSite& site) const {
    const int inside = depth.load(std::memory_order_acquire);
    const int named = std::min(inside, kNamedCalls);
    for (int i = 0; i < named; ++i) {
      if (calls[i].object.load(std::memory_order_relaxed) != site.object) continue;
      const CallId id = calls[i].id.load(std::memory_order_relaxed);
      if (id >= site.first && id <= site.last) return Presence::kYes;
    }
    return inside > kNamedCalls ? Presence::kMaybe : Presence::kNo;
  }
};

// Guards every record's waiting mark and the list of records. Taken by
// waiters and when a thread gets or gives back its record, never by a call
// itself. A leaf lock but for the wake lock, which may be taken inside it.
// Never destroyed: deliveries may still run while the process exits.
std::mutex& waitMutex() {
  static std::mutex* const mutex = new std::mutex();
  return *mutex;
}

// Where waiters sleep. `count` moves (under `mutex`) whenever a waiter may
// have something new to see; a waiter sleeps until it moves past the value
// it read before it last looked at the records. Never destroyed, as above.
struct Wakes {
  std::mutex mutex;
  std::condition_variable moved;
  std::atomic<uint64_t> count{0};
};

Wakes& wakes() {
  static Wakes* const w = new Wakes();
  return *w;
}

void wakeWaiters() {
  Wakes& w = wakes();
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    w.count.fetch_add(1);
  }
  w.moved.notify_all();
}

// Every record ever made; a record given back by an ended thread is reused.
// Guarded by the wait mutex.
std::vector<ThreadRecord*>& records() {
  static auto* const list = new std::vector<ThreadRecord*>();
  return *list;
}

thread_local ThreadRecord* t_record = nullptr;
thread_local bool t_record_given_back = false;
thread_local const LongWaitReport* t_long_wait_report = nullptr;

ThreadRecord* takeRecord() {
  std::lock_guard<std::mutex> lock(waitMutex());
  for (ThreadRecord* record : records()) {
    if (!record->in_use) {
      record->in_use = true;
      return record;
    }
  }
  auto* record = new ThreadRecord();
  record->in_use = true;
  records().push_back(record);
  return record;
}

// Gives the thread's record back when the thread ends.
struct RecordReturn {
  ~RecordReturn() {
    ThreadRecord* record = t_record;
    // A thread that ends inside calls (exit() from a callback) keeps its
    // record: another thread must not take over calls that never ended.
    if (record == nullptr || record->depth.load(std::memory_order_relaxed) != 0) return;
    t_record = nullptr;
    t_record_given_back = true;
    std::lock_guard<std::mutex> lock(waitMutex());
    record->in_use = false;
  }
};

ThreadRecord& myRecord() {
  if (t_record != nullptr) return *t_record;
  t_record = takeRecord();
  // A thread that makes calls after its thread-local objects went (the main
  // thread during exit) keeps the record it takes then for good.
  if (!t_record_given_back) {
    static thread_local RecordReturn give_back;
    (void)give_back;
  }
  return *t_record;
}

// Whether `waiter` waits, directly or through the threads it waits for, for
// a call `self` is inside. Only sure answers count: every thread on the way
// waits, so its record stands still. Expects the wait mutex.
bool waitsOn(const ThreadRecord& waiter, const ThreadRecord& self,
             std::vector<const ThreadRecord*>& seen) {
  if (!waiter.waiting) return false;
  if (std::find(seen.begin(), seen.end(), &waiter) != seen.end()) return false;
  seen.push_back(&waiter);
  for (const ThreadRecord* other : records()) {
    if (other == &waiter || other->presence(waiter.waits_for) != Presence::kYes) continue;
    if (other == &self || waitsOn(*other, self, seen)) return true;
  }
  return false;
}

struct Verdict {
  // A thread inside the site that must be waited for; null when none is.
  ThreadRecord* blocker = nullptr;
  // A thread inside the site was left to finish on its own.
  bool passed = false;
};

// What `self` does about the threads inside `site`. Expects the wait mutex.
Verdict look(const WaitSite& site, const ThreadRecord& self) {
  Verdict verdict;
  std::vector<const ThreadRecord*> seen;
  for (ThreadRecord* other : records()) {
    if (other == &self) continue;
    const Presence presence = other->presence(site);
    if (presence == Presence::kNo) continue;
    seen.clear();
    if (presence == Presence::kYes && waitsOn(*other, self, seen)) {
      verdict.passed = true;
      continue;
    }
    verdict.blocker = other;
    return verdict;
  }
  return verdict;
}

}  // namespace

void enterCall(const void* object, CallId id) {
  ThreadRecord& record = myRecord();
  const int inside = record.depth.load(std::memory_order_relaxed);
  if (inside < kNamedCalls) {
    record.calls[inside].object.store(object, std::memory_order_relaxed);
    record.calls[inside].id.store(id, std::memory_order_relaxed);
  }
  // Published with the name: a reader that sees the count sees the name.
  record.depth.store(inside + 1, std::memory_order_release);
}

void leaveCall(const void*, CallId) {
  ThreadRecord& record = myRecord();
  record.depth.store(record.depth.load(std::memory_order_relaxed) - 1, std::memory_order_release);
  // The store before the load, as the compiler sees it; the processor's
  // side of the order is the waiter's barrier on all threads (see
  // waitForOthers): either the waiter sees this leave, or this sees it
  // counted in and wakes it. No barrier here, where every delivery passes.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (record.watchers.load(std::memory_order_relaxed) != 0) wakeWaiters();
}

int callsOfThisThread(const void* object, CallId first, CallId last) {
  const ThreadRecord& record = myRecord();
  const int named = std::min(record.depth.load(std::memory_order_relaxed), kNamedCalls);
  int count = 0;
  for (int i = 0; i < named; ++i) {
    if (record.calls[i].object.load(std::memory_order_relaxed) != object) continue;
    const CallId id = record.calls[i].id.load(std::memory_order_relaxed);
    if (id >= first && id <= last) ++count;
  }
  return count;
}

bool waitForOthers(const void* object, CallId first, CallId last,
                   const std::function<void()>& report_long_wait) {
  const WaitSite site{object, first, last};
  ThreadRecord& self = myRecord();
  const std::function<void()>* report = report_long_wait ? &report_long_wait : LongWaitReport::current();
  const auto report_at = std::chrono::steady_clock::now() + std::chrono::seconds(kLongWaitSeconds);
  bool reported = report == nullptr || !*report;
  Wakes& w = wakes();
  ThreadRecord* watched = nullptr;
  bool woken_for_sure = true;
  std::unique_lock<std::mutex> lock(waitMutex());
  Verdict verdict;
  for (;;) {
    // Read before the look: a change the look misses moves it on.
    const uint64_t seen = w.count.load();
    verdict = look(site, self);
    if (verdict.blocker == nullptr) break;
    if (verdict.blocker != watched) {
      // Counted in before the next look, so its next leave wakes this
      // thread unless that look already sees it gone. The leave orders its
      // store and its load with no barrier of its own; the barrier run on
      // every thread here stands in for it. Where the system has none, the
      // wait looks again every millisecond instead of counting on a wake.
      if (watched != nullptr) watched->watchers.fetch_sub(1);
      watched = verdict.blocker;
      watched->watchers.fetch_add(1);
      if (!platform::barrierOnAllThreads()) woken_for_sure = false;
      continue;
    }
    if (!reported && std::chrono::steady_clock::now() >= report_at) {
      reported = true;
      // Not marked waiting while the report runs: logging may itself make
      // calls, and the others must only ever read a record standing still.
      self.waiting = false;
      lock.unlock();
      (*report)();
      lock.lock();
      continue;
    }
    if (!self.waiting) {
      // Marked in the same hold of the lock as a look, so of two threads
      // about to wait for each other the second sees the first; the others
      // asleep look again, since this may close a cycle through them.
      self.waiting = true;
      self.waits_for = site;
      wakeWaiters();
      continue;
    }
    lock.unlock();
    {
      std::unique_lock<std::mutex> sleep(w.mutex);
      const auto moved = [&] { return w.count.load() != seen; };
      auto until = reported ? std::chrono::steady_clock::time_point::max() : report_at;
      if (!woken_for_sure) until = std::min(until, std::chrono::steady_clock::now() + kLookAgain);
      if (until == std::chrono::steady_clock::time_point::max()) {
        w.moved.wait(sleep, moved);
      } else {
        w.moved.wait_until(sleep, until, moved);
      }
    }
    lock.lock();
  }
  if (watched != nullptr) watched->watchers.fetch_sub(1);
  self.waiting = false;
  return !verdict.passed;
}

LongWaitReport::LongWaitReport(std::function<void()> report)
    : report_(std::move(report)), outer_(t_long_wait_report) {
  t_long_wait_report = this;
}

LongWaitReport::~LongWaitReport() { t_long_wait_report = outer_; }

const std::function<void()>* LongWaitReport::current() {
  return t_long_wait_report != nullptr ? &t_long_wait_report->report_ : nullptr;
}

}  // namespace detail
}  // namespace quor
