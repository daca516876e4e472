#include "quor/runtime/call_record.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/thread_barrier.h"

namespace quor {
namespace detail {

namespace {

// Calls named per block of a record; a record grows by a block at a time.
constexpr int kBlockCalls = 256;
// How often a wait looks again where no wake can be counted on.
constexpr auto kLookAgain = std::chrono::milliseconds(1);

// What a waiter waits for: the calls of one object whose id is in a range.
struct WaitSite {
  const void* object = nullptr;
  CallId first = 0;
  CallId last = 0;

  bool operator==(const WaitSite& other) const {
    return object == other.object && first == other.first && last == other.last;
  }
  bool holds(const void* call_object, CallId id) const {
    return call_object == object && id >= first && id <= last;
  }
};

// The name of one call in a record, written by its thread and read by
// waiters. Both halves are stored with release and read with acquire: a
// waiter that reads a name newer than the depth it read has synchronized
// with the leave of the call that stood there before, so "not inside" read
// from a newer name is a call that has ended for the waiter too.
struct NamedCall {
  std::atomic<const void*> object{nullptr};
  std::atomic<CallId> id{0};
};

// kBlockCalls consecutive calls of a record. A block, once linked, is never
// moved nor freed (records are reused, never destroyed), so a waiter may
// read it whatever its thread does meanwhile.
struct CallBlock {
  NamedCall calls[kBlockCalls];
  // The block of the next kBlockCalls calls, or null while the thread has
  // never been that deep. Stored with release before any depth that reaches
  // into it, so a waiter that read such a depth with acquire finds it.
  std::atomic<CallBlock*> next{nullptr};
  // The block before; read and written by the record's thread alone.
  CallBlock* previous = nullptr;
};

// One thread's record. Its calls are written by that thread alone and read
// by waiters; `watch` and the watched site are written by waiters under the
// wait mutex and read by every leave; the rest is guarded by the wait mutex
// or belongs to the record's thread, as marked.
struct ThreadRecord {
  // Calls the thread is inside, every one named: the first kBlockCalls in
  // `first_block`, the next ones in the blocks linked after it.
  std::atomic<int> depth{0};
  CallBlock first_block;
  // The record's thread alone: the block of its last enter and the depth
  // where that block starts.
  int top_base = 0;
  CallBlock* top = &first_block;

  // Which leaves of this thread a waiter sleeps for: null while none
  // watches it, the object all its watchers wait for, or kAnyObject when
  // they wait for different objects. When they all wait for one site, that
  // site's range is in watch_first/watch_last, and only the leave that takes
  // the thread out of the site's last call wakes them; otherwise the range
  // is empty (first > last) and every leave of a call of the watched object
  // (of any object, for kAnyObject) does, but one that leaves the thread
  // inside the same call one level out.
  // Written under the wait mutex as a seqlock (watch_version odd while they
  // change), so a leave reads the three of one waiter's count-in or of a
  // later one, never a mix.
  std::atomic<const void*> watch{nullptr};
  std::atomic<CallId> watch_first{1};
  std::atomic<CallId> watch_last{0};
  std::atomic<uint32_t> watch_version{0};
  // Where the thread's watchers sleep; `wakes` moves under `wake_mutex`.
  std::mutex wake_mutex;
  std::condition_variable woken;
  std::atomic<uint64_t> wakes{0};

  // Guarded by the wait mutex.
  bool in_use = false;
  bool waiting = false;
  WaitSite waits_for;
  // The site each waiter counted in on this thread waits for.
  std::vector<WaitSite> watched_for;

  // How many of the thread's calls are of `site`; at most one when
  // `first_only`. Read on another thread, the answer is sure only while the
  // record stands still (its thread waits): a thread that runs may enter or
  // leave calls meanwhile.
  int callsOf(const WaitSite& site, bool first_only) const {
    const int calls = depth.load(std::memory_order_acquire);
    const CallBlock* block = &first_block;
    int count = 0;
    for (int i = 0, in_block = 0; i < calls; ++i, ++in_block) {
      if (in_block == kBlockCalls) {
        // Linked before the depth read above was stored.
        block = block->next.load(std::memory_order_acquire);
        in_block = 0;
      }
      const NamedCall& call = block->calls[in_block];
      if (call.object.load(std::memory_order_acquire) != site.object) continue;
      const CallId id = call.id.load(std::memory_order_acquire);
      if (id < site.first || id > site.last) continue;
      ++count;
      if (first_only) break;
    }
    return count;
  }

  // Whether the thread is inside a call of `site` (as callsOf).
  bool inside(const WaitSite& site) const { return callsOf(site, true) > 0; }

  // Enters the call `id` of `object` at `position`, where the last enter's
  // block does not hold it: out of line, so that the enter of every call
  // stays short. The record's thread only.
  [[gnu::noinline]] void enterInAnotherBlock(int position, const void* object, CallId id) {
    int in_block = position - top_base;
    while (in_block < 0) {
      top = top->previous;
      top_base -= kBlockCalls;
      in_block += kBlockCalls;
    }
    while (in_block >= kBlockCalls) {
      CallBlock* next = top->next.load(std::memory_order_relaxed);
      if (next == nullptr) {
        next = new CallBlock();
        next->previous = top;
        // Before the depth that reaches into it (see CallBlock::next).
        top->next.store(next, std::memory_order_release);
      }
      top = next;
      top_base += kBlockCalls;
      in_block -= kBlockCalls;
    }
    publish(top->calls[in_block], position, object, id);
  }

  // Names the call entered at `position` in `slot` and counts it in. The
  // record's thread only.
  void publish(NamedCall& slot, int position, const void* object, CallId id) {
    slot.object.store(object, std::memory_order_release);
    slot.id.store(id, std::memory_order_release);
    // Published with the name: a reader that sees the count sees the name.
    depth.store(position + 1, std::memory_order_release);
  }

  // Whether the call of `object` just left at `position` is the same call
  // as the one it was nested in (false too when that one is not at hand in
  // the last enter's block). The id is read back from the record, where
  // the enter named it, rather than kept through the lookup of the record,
  // so the leave of every call holds no more than it did before. The
  // record's thread only.
  bool stillInsideTheSameCall(int position, const void* object) const {
    const int outer = position - 1 - top_base;
    if (outer < 0) return false;
    const NamedCall* calls = &top->calls[outer];
    return calls[0].object.load(std::memory_order_relaxed) == object &&
           calls[0].id.load(std::memory_order_relaxed) == calls[1].id.load(std::memory_order_relaxed);
  }

  // The id of the call at `position`, below the depth. The record's thread
  // only.
  CallId idAt(int position) const {
    const CallBlock* block = top;
    int base = top_base;
    while (position < base) {
      block = block->previous;
      base -= kBlockCalls;
    }
    return block->calls[position - base].id.load(std::memory_order_relaxed);
  }

  // Whether one of the thread's first `calls` calls is of `site`, looked
  // for innermost first (mostly the call that nested calls of the same
  // object are made inside). The record's thread only.
  bool ownInside(int calls, const WaitSite& site) const {
    const CallBlock* block = top;
    int base = top_base;
    for (int i = calls - 1; i >= 0; --i) {
      while (i < base) {
        block = block->previous;
        base -= kBlockCalls;
      }
      const NamedCall& call = block->calls[i - base];
      if (site.holds(call.object.load(std::memory_order_relaxed), call.id.load(std::memory_order_relaxed))) {
        return true;
      }
    }
    return false;
  }

  // Wakes the waiters counted in on this thread.
  [[gnu::noinline]] void wake() {
    {
      std::lock_guard<std::mutex> lock(wake_mutex);
      wakes.fetch_add(1, std::memory_order_release);
    }
    woken.notify_all();
  }

  // In a forked copy, which has none of the waiters of the process it was
  // copied from: nobody watches the thread, and its wake's lock and
  // condition are made anew (a waiter may have held the one, or slept on
  // the other, at the fork; the old ones are left as they were). The record
  // of a thread that the copy does not have is given back empty: its calls
  // never end there. Expects the wait mutex.
  void restartAfterFork(bool thread_lives_on) {
    watched_for.clear();
    updateWatch();
    waiting = false;
    new (&wake_mutex) std::mutex();
    new (&woken) std::condition_variable();
    if (thread_lives_on) return;
    depth.store(0, std::memory_order_relaxed);
    top = &first_block;
    top_base = 0;
    in_use = false;
  }

  // Counts a waiter for `site` in or out. Expects the wait mutex.
  void countIn(const WaitSite& site) {
    watched_for.push_back(site);
    updateWatch();
  }
  void countOut(const WaitSite& site) {
    watched_for.erase(std::find(watched_for.begin(), watched_for.end(), site));
    updateWatch();
  }

  // Whether the leave of a call of `object`, which leaves the thread inside
  // `calls` calls, may end what a watcher waits for; `w` is the watch the
  // leave read, `object` or kAnyObject. Out of line, so that the leave of
  // every call stays short while nobody watches that object. The record's
  // thread only.
  [[gnu::noinline]] bool leaveWakes(const void* w, const void* object, int calls) const {
    if (w != object) return true;
    const CallId id = idAt(calls);
    // Read as a seqlock: a range and object of one count-in or later one.
    const uint32_t version = watch_version.load(std::memory_order_acquire);
    const WaitSite site{watch.load(std::memory_order_relaxed), watch_first.load(std::memory_order_relaxed),
                        watch_last.load(std::memory_order_relaxed)};
    // Nested calls of the object outside the site, and leaves that keep the
    // thread inside another call of the site, cannot end the wait; watchers
    // of different ranges (an empty range) are woken by every leave of a
    // call of the object.
    if (site.object != object || site.first > site.last) return true;
    if (site.holds(object, id) && !ownInside(calls, site)) return true;
    // No wake only on a range read whole.
    std::atomic_thread_fence(std::memory_order_acquire);
    return version % 2 != 0 || watch_version.load(std::memory_order_relaxed) != version;
  }

 private:
  void updateWatch() {
    const void* w = nullptr;
    WaitSite one;
    bool one_site = true;
    for (const WaitSite& site : watched_for) {
      if (w == nullptr) {
        w = site.object;
        one = site;
        continue;
      }
      if (w != site.object) w = &kAnyObject;
      if (!(site == one)) one_site = false;
    }
    const uint32_t version = watch_version.load(std::memory_order_relaxed);
    watch_version.store(version + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    const bool ranged = one_site && w != nullptr;
    watch_first.store(ranged ? one.first : 1, std::memory_order_relaxed);
    watch_last.store(ranged ? one.last : 0, std::memory_order_relaxed);
    watch.store(w, std::memory_order_relaxed);
    watch_version.store(version + 2, std::memory_order_release);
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

// A fork copies the records as they stand but, of the threads, only the one
// that forks. The wait lock is held across the fork, so the copy finds the
// list of records and every waiting mark whole and the lock free. The
// forking thread takes its record before, so that its first call in the
// copy takes no lock at all.
void holdRecordsAcrossFork() {
  myRecord();
  waitMutex().lock();
}

void releaseRecordsInParent() { waitMutex().unlock(); }

void restartRecordsInChild() {
  for (ThreadRecord* record : records()) record->restartAfterFork(record == t_record);
  waitMutex().unlock();
}

// Registered while the library loads, before it can have a second thread.
const bool g_fork_handlers =
    platform::aroundEveryFork(holdRecordsAcrossFork, releaseRecordsInParent, restartRecordsInChild);

// Whether `waiter` waits, directly or through the threads it waits for, for
// a call `self` is inside. Every thread on the way waits, so its record
// stands still and the answer is sure. Expects the wait mutex.
bool waitsOn(const ThreadRecord& waiter, const ThreadRecord& self,
             std::vector<const ThreadRecord*>& seen) {
  if (!waiter.waiting) return false;
  if (std::find(seen.begin(), seen.end(), &waiter) != seen.end()) return false;
  seen.push_back(&waiter);
  for (const ThreadRecord* other : records()) {
    if (other == &waiter || !other->inside(waiter.waits_for)) continue;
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
    if (other == &self || !other->inside(site)) continue;
    seen.clear();
    // A thread that waits for a call this one is inside can never go on
    // first.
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
  if (inside < kBlockCalls) {
    record.publish(record.first_block.calls[inside], inside, object, id);
    return;
  }
  const int in_block = inside - record.top_base;
  if (in_block >= 0 && in_block < kBlockCalls) {
    record.publish(record.top->calls[in_block], inside, object, id);
    return;
  }
  record.enterInAnotherBlock(inside, object, id);
}

void leaveCall(const void* object, CallId) {
  ThreadRecord& record = myRecord();
  const int inside = record.depth.load(std::memory_order_relaxed) - 1;
  record.depth.store(inside, std::memory_order_release);
  // The store before the loads, as the compiler sees it; the processor's
  // side of the order is the waiter's barrier on all threads (see
  // waitForOthers): either the waiter sees this leave, or this sees its
  // watch and wakes it. No barrier here, where every delivery passes.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // Only a leave that can end what a watcher waits for wakes it. Nested
  // calls of other objects (a callback that publishes in-process) leave
  // with one load.
  const void* const watch = record.watch.load(std::memory_order_relaxed);
  if (watch == nullptr || (watch != object && watch != &ThreadRecord::kAnyObject)) return;
  // The thread still inside the same call, one level out (a callback that
  // publishes on its own topic, delivered to itself): whatever a watcher
  // waits for, the thread is inside it as much as before.
  if (record.stillInsideTheSameCall(inside, object)) return;
  if (record.leaveWakes(watch, object, inside)) record.wake();
}

int callsOfThisThread(const void* object, CallId first, CallId last) {
  return myRecord().callsOf(WaitSite{object, first, last}, false);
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
      // Counted in before the next look, so the blocker's leave that takes
      // it out of its last call of the site wakes this thread unless that
      // look already sees it gone. The leave orders its store and its loads
      // with no barrier of its own; the barrier run on every thread here stands in for it, run
      // with the wait lock let go (it may take milliseconds under load, and
      // every waiter and every thread's first call take that lock). Where
      // the system has none, the wait looks again every millisecond instead
      // of counting on a wake.
      if (watched != nullptr) watched->countOut(site);
      watched = verdict.blocker;
      watched->countIn(site);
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
  if (watched != nullptr) watched->countOut(site);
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
