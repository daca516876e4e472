#pragma once
// The record of who is inside which call, and the wait for the calls of
// other threads that every wait of the library for a running callback uses:
// a subscriber torn down, switched off or moved, a timer removed, a callback
// queue's id removed. One record sees every kind of wait, so a cycle through
// any mix of them (two subscribers, a subscriber and a timer, three parties
// or more) is broken the same way.
//
// A call is a run of user code that some thread may have to wait for: a
// function connected to an in-process signal (named by the signal and the
// connection id), a delivery through a subscription's gate (named by the
// subscription state, id 0), a callback run by a callback queue (named by
// its id's record, id 0). Each thread keeps its own record of the calls it
// is inside, innermost last; only that thread writes it, with no lock, so
// calls on independent objects never meet. Calls end in the reverse order
// they began (they are scopes).
//
// A thread that must know a call has ended on every other thread waits with
// waitForOthers. The waits, and only they, meet under one process-wide lock,
// a leaf: there each waiter says what it waits for and reads the records of
// the others. A wait never waits for the waiting thread's own calls, nor for
// a call whose thread is itself waiting, directly or through others, for a
// call the waiting thread is inside: that thread cannot go on before this
// one, so this one goes on without it, and that call finishes on its own
// later. Of waits that wait for each other in a cycle, one or more go on;
// none waits for good.
//
// What the record cannot see it cannot break: a call waiting for a lock, a
// condition or a thread that the waiter holds up is waited for without end.
// Such a wait says so once it has lasted kLongWait (the caller's report).
//
// A thread's record names its 256 outermost calls; deeper ones are counted,
// not named, and a wait treats a thread with unnamed calls as possibly
// inside any call it cannot see (it waits for it rather than go on).
#include <functional>

namespace quor {
namespace detail {

// Marks the calling thread inside the call `id` of `object` until the
// matching leaveCall.
void enterCall(const void* object, int id);
// Ends the calling thread's innermost call, which must be `id` of `object`.
void leaveCall(const void* object, int id);

// A call from construction to destruction: it ends on every way out of its
// scope (an exception, the end of the thread included).
class InsideCall {
 public:
  InsideCall(const void* object, int id) : object_(object), id_(id) { enterCall(object, id); }
  ~InsideCall() { leaveCall(object_, id_); }
  InsideCall(const InsideCall&) = delete;
  InsideCall& operator=(const InsideCall&) = delete;

 private:
  const void* object_;
  int id_;
};

// How many times the calling thread is inside the call `id` of `object`
// (a function may be entered again by its own thread).
int callsOfThisThread(const void* object, int id);

// How long a wait goes on before it reports itself.
constexpr int kLongWaitSeconds = 3;

// Returns once no other thread is inside the call `id` of `object`, except
// threads that wait, directly or through others, for a call the caller is
// inside. True when every other thread left; false when such a waiting
// thread was left inside. The wait has no bound; when it has lasted
// kLongWaitSeconds, `report_long_wait` (when given) runs once, on the
// waiting thread with no lock of the record held, and the wait goes on.
bool waitForOthers(const void* object, int id,
                   const std::function<void()>& report_long_wait = nullptr);

}  // namespace detail
}  // namespace quor
