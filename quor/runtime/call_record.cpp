#include "quor/runtime/call_record.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "quor/runtime/time.h"

namespace quor {
namespace detail {

namespace {

constexpr int kNamedCalls = 256;

struct CallSite {
  const void* object;
  int id;
};

enum class Presence { kNo, kYes, kMaybe };

// The name of one call in a record, written by its thread and read by
// waiters.
struct NamedCall {
  std::atomic<const void*> object{nullptr};
  std::atomic<int> id{0};
};

// One thread's record. Its calls are written by that thread alone and read
// by waiters; the rest is guarded by the wait mutex.
struct ThreadRecord {
  // Calls the thread is inside; the first kNamedCalls of them are named.
  std::atomic<int> depth{0};
  NamedCall calls[kNamedCalls];

  // Guarded by the wait mutex.
  bool in_use = false;
  bool waiting = false;
  CallSite waits_for{nullptr, 0};

  // Whether the thread is inside `site`. Read on another thread, the answer
  // is sure only while the record stands still (its thread waits): a
  // thread that runs may enter or leave calls meanwhile.
  Presence presence(const CallSite& site) const {
    const int inside = depth.load(std::memory_order_acquire);
    const int named = std::min(inside, kNamedCalls);
    for (int i = 0; i < named; ++i) {
      if (calls[i].object.load(std::memory_order_relaxed) == site.object &&
          calls[i].id.load(std::memory_order_relaxed) == site.id) {
        return Presence::kYes;
      }
    }
    return inside > kNamedCalls ? Presence::kMaybe : Presence::kNo;
  }
};

// Guards every record's waiting mark and the list of records. Taken by
// waiters and when a thread gets or gives back its record, never by a call
// itself. A leaf lock. Never destroyed: deliveries may still run while the
// process exits.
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

thread_local ThreadRecord* t_record = nullptr;
thread_local bool t_record_given_back = false;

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
  bool must_wait = false;
  // A thread inside the call was left to finish on its own.
  bool passed = false;
};

// What `self` does about the threads inside `site`. Expects the wait mutex.
Verdict look(const CallSite& site, const ThreadRecord& self) {
  Verdict verdict;
  std::vector<const ThreadRecord*> seen;
  for (const ThreadRecord* other : records()) {
    if (other == &self) continue;
    const Presence presence = other->presence(site);
    if (presence == Presence::kNo) continue;
    seen.clear();
    if (presence == Presence::kYes && waitsOn(*other, self, seen)) {
      verdict.passed = true;
      continue;
    }
    verdict.must_wait = true;
    return verdict;
  }
  return verdict;
}

}  // namespace

void enterCall(const void* object, int id) {
  ThreadRecord& record = myRecord();
  const int inside = record.depth.load(std::memory_order_relaxed);
  if (inside < kNamedCalls) {
    record.calls[inside].object.store(object, std::memory_order_relaxed);
    record.calls[inside].id.store(id, std::memory_order_relaxed);
  }
  // Published with the name: a reader that sees the count sees the name.
  record.depth.store(inside + 1, std::memory_order_release);
}

void leaveCall(const void*, int) {
  ThreadRecord& record = myRecord();
  record.depth.store(record.depth.load(std::memory_order_relaxed) - 1,
                     std::memory_order_release);
}

int callsOfThisThread(const void* object, int id) {
  const ThreadRecord& record = myRecord();
  const int named = std::min(record.depth.load(std::memory_order_relaxed), kNamedCalls);
  int count = 0;
  for (int i = 0; i < named; ++i) {
    if (record.calls[i].object.load(std::memory_order_relaxed) == object &&
        record.calls[i].id.load(std::memory_order_relaxed) == id) {
      ++count;
    }
  }
  return count;
}

bool waitForOthers(const void* object, int id, const std::function<void()>& report_long_wait) {
  const CallSite site{object, id};
  ThreadRecord& self = myRecord();
  const Duration pause(0, 200000);
  const auto report_at = std::chrono::steady_clock::now() + std::chrono::seconds(kLongWaitSeconds);
  bool reported = !report_long_wait;
  std::unique_lock<std::mutex> lock(waitMutex());
  Verdict verdict = look(site, self);
  while (verdict.must_wait) {
    if (!reported && std::chrono::steady_clock::now() >= report_at) {
      reported = true;
      // Not marked waiting while the report runs: logging may itself make
      // calls, and the others must only ever read a record standing still.
      self.waiting = false;
      lock.unlock();
      report_long_wait();
      lock.lock();
      verdict = look(site, self);
      continue;
    }
    // Marked in the same hold of the lock as the look, so of two threads
    // about to wait for each other the second sees the first.
    self.waiting = true;
    self.waits_for = site;
    lock.unlock();
    pause.wallSleep();
    lock.lock();
    verdict = look(site, self);
  }
  self.waiting = false;
  return !verdict.passed;
}

}  // namespace detail
}  // namespace quor
