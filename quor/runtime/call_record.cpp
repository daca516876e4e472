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
// waiters. Both halves are stored with release and read with acquire: a
// waiter that reads a name newer than the depth it read has synchronized
// with the leave of the call that stood there before, so "not inside" read
// from a newer name is a call that has ended for the waiter too.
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
  // Which leaves of this thread a waiter sleeps for: null while none
  // watches it, the object all its watchers wait for, or kAnyObject when
  // they wait for different objects. Written under the wait mutex, read by
  // every leave.
  std::atomic<const void*> watch{nullptr};
  // Where the thread's watchers sleep; `wakes` moves under `wake_mutex`.
  std::mutex wake_mutex;
  std::condition_variable woken;
  std::atomic<uint64_t> wakes{0};

  // Guarded by the wait mutex.
  bool in_use = false;
  bool waiting = false;
  WaitSite waits_for;
  // The object each waiter counted in on this thread waits for.
  std::vector<const void*> watched_for;

  // Whether the thread is inside a call of `site`. Read on another thread,
  // the answer is sure only while the record stands still (its thread
  // waits): a thread that runs may enter or leave calls meanwhile.
  Presence presence(const WaitSite& site) const {
    const int inside = depth.load(std::memory_order_acquire);
    const int named = std::min(inside, kNamedCalls);
    for (int i = 0; i < named; ++i) {
      if (calls[i].object.load(std::memory_order_acquire) != site.object) continue;
      const CallId id = calls[i].id.load(std::memory_order_acquire);
      if (id >= site.first && id <= site.last) return Presence::kYes;
    }
    return inside > kNamedCalls ? Presence::kMaybe : Presence::kNo;
  }

  // Wakes the waiters counted in on this thread.
  void wake() {
    {
      std::lock_guard<std::mutex> lock(wake_mutex);
      wakes.fetch_add(1, std::memory_order_release);
    }
    woken.notify_all();
  }

  // Counts a waiter for `object` in or out. Expects the wait mutex.
  void countIn(const void* object) {
    watched_for.push_back(object);
    updateWatch();
  }
  void countOut(const void* object) {
    watched_for.erase(std::find(watched_for.begin(), watched_for.end(), object));
    updateWatch();
  }

 private:
  void updateWatch() {
    const void* w = nullptr;
    for (const void* object : watched_for) w = (w == nullptr || w == object) ? object : &kAnyObject;
    watch.store(w, std::memory_order_relaxed);
  }

 public:
  // The watch of waiters for different objects: every leave wakes them.
  static const char kAnyObject;
};

const char ThreadRecord::kAnyObject = 0;

// Guards every record's waiting mark and the list of records. Taken by
// waiters and when a thread gets or gives back its record, never by a call
// itself. A leaf lock but for the wake lock, which may be taken inside it.
// Never destroyed: deliveries may still run while the process exits.
std::mutex& waitMutex() {
  static std::mutex* const mutex = new std::mutex();
  return *mutex;
}

// Every record ever made; a record given back by an ended thread is reused.
// Guarded by the wait mutex.
std::vector<ThreadRecord*>& records() {
  static auto* const list = new std::vector<ThreadRecord*>();
  return *list;
}

// A thread began to wait, which may close a cycle through the waiters
// asleep: each of them looks again. Expects the wait mutex.
void wakeAllWaiters() {
  for (ThreadRecord* record : records()) {
    if (record->watch.load(std::memory_order_relaxed) != nullptr) record->wake();
  }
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
// waits, so its record stands still. A thread that is possibly inside the
// waiter's site (deeper than its named calls) is waited for by it as surely
// as one that is inside: the waiter goes on only once its record changes.
// Expects the wait mutex.
bool waitsOn(const ThreadRecord& waiter, const ThreadRecord& self,
             std::vector<const ThreadRecord*>& seen) {
  if (!waiter.waiting) return false;
  if (std::find(seen.begin(), seen.end(), &waiter) != seen.end()) return false;
  seen.push_back(&waiter);
  for (const ThreadRecord* other : records()) {
    if (other == &waiter || other->presence(waiter.waits_for) == Presence::kNo) continue;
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
    // Whatever it is inside, a thread that surely waits for a call this one
    // is inside can never go on first.
    if (waitsOn(*other, self, seen)) {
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
    record.calls[inside].object.store(object, std::memory_order_release);
    record.calls[inside].id.store(id, std::memory_order_release);
  }
  // Published with the name: a reader that sees the count sees the name.
  record.depth.store(inside + 1, std::memory_order_release);
}

void leaveCall(const void* object, CallId) {
  ThreadRecord& record = myRecord();
  const int inside = record.depth.load(std::memory_order_relaxed);
  record.depth.store(inside - 1, std::memory_order_release);
  // The store before the load, as the compiler sees it; the processor's
  // side of the order is the waiter's barrier on all threads (see
  // waitForOthers): either the waiter sees this leave, or this sees its
  // watch and wakes it. No barrier here, where every delivery passes.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const void* const watch = record.watch.load(std::memory_order_relaxed);
  if (watch == nullptr) return;
  // Only a leave that can end what a watcher waits for wakes it: a call of
  // the object it waits for, or the one that brings the thread back within
  // its named calls (a thread deeper than that is possibly inside anything).
  // Nested calls of other objects (a callback that publishes in-process)
  // leave without a wake.
  if (watch == object || watch == &ThreadRecord::kAnyObject || inside == kNamedCalls + 1) {
    record.wake();
  }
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

namespace {

// Runs a long wait's report with no LongWaitReport in force: a wait made
// inside the report (a log sink that removes something) is not the wait
// the report speaks for.
void runReport(const std::function<void()>& report) {
  const LongWaitReport* const standing = t_long_wait_report;
  t_long_wait_report = nullptr;
  struct Restore {
    const LongWaitReport* standing;
    ~Restore() { t_long_wait_report = standing; }
  } restore{standing};
  report();
}

}  // namespace

bool waitForOthers(const void* object, CallId first, CallId last,
                   const std::function<void()>& report_long_wait) {
  const WaitSite site{object, first, last};
  ThreadRecord& self = myRecord();
  const std::function<void()>* report = report_long_wait ? &report_long_wait : LongWaitReport::current();
  const auto report_at = std::chrono::steady_clock::now() + std::chrono::seconds(kLongWaitSeconds);
  bool reported = report == nullptr || !*report;
  ThreadRecord* watched = nullptr;
  bool woken_for_sure = true;
  std::unique_lock<std::mutex> lock(waitMutex());
  Verdict verdict;
  for (;;) {
    // Read before the look: a leave the look misses moves it on. Read with
    // acquire, so a leave whose wake this reading includes is seen by the
    // look.
    const uint64_t seen = watched != nullptr ? watched->wakes.load(std::memory_order_acquire) : 0;
    verdict = look(site, self);
    if (verdict.blocker == nullptr) break;
    if (verdict.blocker != watched) {
      // Counted in before the next look, so the blocker's next leave of a
      // call of `object` wakes this thread unless that look already sees it
      // gone. The leave orders its store and its load with no barrier of
      // its own; the barrier run on every thread here stands in for it, run
      // with the wait lock let go (it may take milliseconds under load, and
      // every waiter and every thread's first call take that lock). Where
      // the system has none, the wait looks again every millisecond instead
      // of counting on a wake.
      if (watched != nullptr) watched->countOut(object);
      watched = verdict.blocker;
      watched->countIn(object);
      lock.unlock();
      if (!platform::barrierOnAllThreads()) woken_for_sure = false;
      lock.lock();
      continue;
    }
    if (!reported && std::chrono::steady_clock::now() >= report_at) {
      reported = true;
      // Not marked waiting while the report runs: logging may itself make
      // calls, and the others must only ever read a record standing still.
      self.waiting = false;
      lock.unlock();
      runReport(*report);
      lock.lock();
      continue;
    }
    if (!self.waiting) {
      // Marked in the same hold of the lock as a look, so of two threads
      // about to wait for each other the second sees the first; the others
      // asleep look again, since this may close a cycle through them.
      self.waiting = true;
      self.waits_for = site;
      wakeAllWaiters();
      continue;
    }
    lock.unlock();
    {
      std::unique_lock<std::mutex> sleep(watched->wake_mutex);
      const auto moved = [&] { return watched->wakes.load(std::memory_order_relaxed) != seen; };
      auto until = reported ? std::chrono::steady_clock::time_point::max() : report_at;
      if (!woken_for_sure) until = std::min(until, std::chrono::steady_clock::now() + kLookAgain);
      if (until == std::chrono::steady_clock::time_point::max()) {
        watched->woken.wait(sleep, moved);
      } else {
        watched->woken.wait_until(sleep, until, moved);
      }
    }
    lock.lock();
  }
  if (watched != nullptr) watched->countOut(object);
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
