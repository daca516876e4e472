#pragma once
// The record of who is inside which call, and the wait for the calls of
// other threads that every wait of the library for a running callback uses:
// a subscriber torn down, switched off or moved, a timer removed, a callback
// queue's id removed, a robot callback replaced. One record sees every kind
// of wait, so a cycle through any mix of them (two subscribers, a subscriber
// and a timer, three parties or more) is broken the same way.
//
// A call is a run of user code that some thread may have to wait for, named
// by an object and an id: a function connected to an in-process signal (the
// signal, the connection id), a delivery through a subscription's gate (the
// subscription state; 0 for a pool's delivery, the connection's epoch for an
// in-process one), a callback run by a callback queue (the queue, the
// removal id), a robot callback (its slot, the slot's generation). Each
// thread keeps its own record of the calls it is inside, innermost last;
// only that thread writes it, with no lock, so calls on independent objects
// never meet. Calls end in the reverse order they began (they are scopes).
//
// A thread that must know a call has ended on every other thread waits with
// waitForOthers, for a range of ids of one object: whoever removes something
// waits for every call of it that may still run, also those of an earlier
// removal that did not wait for them (one made from inside the call itself).
// The waits, and only they, meet under one process-wide lock, a leaf: there
// each waiter says what it waits for and reads the records of the others. A
// wait never waits for the waiting thread's own calls, nor for a call whose
// thread is itself waiting, directly or through others, for a call the
// waiting thread is inside: that thread cannot go on before this one, so
// this one goes on without it, and that call finishes on its own later. Of
// waits that wait for each other in a cycle, one or more go on; none waits
// for good.
//
// A call is in the record from the moment nothing can stop it any more
// (its caller has committed to running user code), or, entered earlier, it
// looks again at a mark its remover sets before waiting (a subscription's
// gate does): a call between the two is never invisible to a wait.
//
// Each thread keeps its calls in blocks of a fixed size that only it adds
// and that never move, so every call is named, however deep the thread is:
// whether a thread is inside a call is known for sure, at any depth.
//
// A waiting thread sleeps. It counts itself in on the thread it waits for
// and is woken only by a leave that can end what it waits for: the leave
// that takes that thread out of its last call of the awaited object and
// range (or, when waiters of different ranges or objects watch one thread,
// any leave of a call of such an object), or when another thread begins to
// wait (which may close a cycle). Nested calls of other objects, and nested
// calls of the awaited object left while the thread is still inside the
// same call or another of the range (a callback that publishes on its own
// topic while its subscriber is torn down), leave without a wake. Entering
// a call costs a few stores (and, once per new depth of 256 calls, a
// block); leaving one, a store and a load; while some thread waits for the
// leaving one, a few loads more, and a wake-up only on such a leave.
//
// Memory order. The names and the depth of a record are stored with
// release and read with acquire: a waiter that reads a name sees the call
// that stood there when that name was written, and one that reads a name
// newer than the depth it read has synchronized with the leave of the call
// before it. A block is linked (release) before any depth that reaches into
// it is stored, so a waiter that read that depth (acquire) finds the link;
// a block is never freed nor moved, so reading it races with nothing but
// the names, which are atomics. What the C++ model cannot give for free is
// the pairing of a leave with a waiter counting itself in: the leave stores
// its depth and then loads the thread's watch with only a compiler fence
// between, and the waiter stores the watch and then reads the depth. The
// processor's side of that store-then-load order on both threads is a
// barrier the waiter runs on all the process's threads
// (platform::barrierOnAllThreads, membarrier on Linux) after it counts
// itself in and before it looks: every running thread passes a full
// barrier inside that call, so either the waiter's look sees the leave or
// every load of the leave after its store sees the watch, and the awaited
// range, of that count-in (read whole, as a seqlock), and wakes it. That is
// a guarantee of the system, outside the C++ model: ThreadSanitizer cannot
// check it. Where the barrier is refused, the waiter looks again every
// millisecond instead of counting on the wake.
//
// What the record cannot see it cannot break: a call waiting for a lock, a
// condition or a thread that the waiter holds up is waited for without end.
// Such a wait says so once it has lasted kLongWaitSeconds (its report).
#include <cstdint>
#include <functional>

namespace quor {
namespace detail {

using CallId = uint64_t;
constexpr CallId kLastCallId = ~CallId(0);

// Marks the calling thread inside the call `id` of `object` until the
// matching leaveCall. Throws std::bad_alloc, entering nothing, when a new
// block of the record cannot be had.
void enterCall(const void* object, CallId id);
// Ends the calling thread's innermost call, which must be `id` of `object`.
void leaveCall(const void* object, CallId id);

// A call from construction to destruction: it ends on every way out of its
// scope (an exception, the end of the thread included).
class InsideCall {
 public:
  InsideCall(const void* object, CallId id) : object_(object), id_(id) { enterCall(object, id); }
  ~InsideCall() { leaveCall(object_, id_); }
  InsideCall(const InsideCall&) = delete;
  InsideCall& operator=(const InsideCall&) = delete;

 private:
  const void* object_;
  CallId id_;
};

// How many times the calling thread is inside a call of `object` with an id
// from `first` to `last` (a function may be entered again by its own
// thread).
int callsOfThisThread(const void* object, CallId first, CallId last);

// How long a wait goes on before it reports itself.
constexpr int kLongWaitSeconds = 3;

// Returns once no other thread is inside a call of `object` with an id from
// `first` to `last`, except threads that wait, directly or through others,
// for a call the caller is inside. True when every other thread left; false
// when such a waiting thread was left inside. The wait has no bound; when it
// has lasted kLongWaitSeconds, `report_long_wait` (or, when none is given,
// the calling thread's LongWaitReport) runs once, on the waiting thread with
// no lock of the record held and no LongWaitReport standing, and the wait
// goes on.
bool waitForOthers(const void* object, CallId first, CallId last,
                   const std::function<void()>& report_long_wait = nullptr);

// While it stands, the waits of the constructing thread that bring no report
// of their own give this one: for a wait made deep inside a general
// mechanism (a callback queue's removal) on behalf of something the caller
// can name (a timer).
class LongWaitReport {
 public:
  explicit LongWaitReport(std::function<void()> report);
  ~LongWaitReport();
  LongWaitReport(const LongWaitReport&) = delete;
  LongWaitReport& operator=(const LongWaitReport&) = delete;

  // The innermost report standing on the calling thread, or null.
  static const std::function<void()>* current();

 private:
  std::function<void()> report_;
  const LongWaitReport* outer_;
};

}  // namespace detail
}  // namespace quor
