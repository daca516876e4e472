#pragma once
// The record of who is inside which call, and the wait for the calls of
// other threads that every teardown of a subscription uses.
//
// A call is a run of a function connected to an in-process signal (named by
// the signal and the connection id) or a delivery through a subscription's
// gate (named by the subscription state, id 0). Each thread keeps its own
// record of the calls it is inside, innermost last; only that thread writes
// it, with no lock, so deliveries on independent topics never meet. Calls end
// in the reverse order they began (they are scopes).
//
// A thread that must know a call has ended on every other thread (a
// subscriber switched off, moved or torn down) waits with waitForOthers. The
// waits, and only they, meet under one process-wide lock, a leaf: there each
// waiter says what it waits for and reads the records of the others. A
// waiter holds no other lock a call might take. A wait never
// waits for the waiting thread's own calls, nor for a call whose thread is
// itself waiting, directly or through others, for a call the waiting thread
// is inside: that thread cannot go on before this one, so this one goes on
// without it, and that call finishes on its own later. Of two teardowns that
// wait for each other, one or both go on; neither waits for good.
//
// A thread's record names its 256 outermost calls; deeper ones are counted,
// not named, and a wait treats a thread with unnamed calls as possibly
// inside any call it cannot see (it waits for it rather than go on).
namespace quor {
namespace detail {

// Marks the calling thread inside the call `id` of `object` until the
// matching leaveCall.
void enterCall(const void* object, int id);
// Ends the calling thread's innermost call, which must be `id` of `object`.
void leaveCall(const void* object, int id);

// How many times the calling thread is inside the call `id` of `object`
// (a function may be entered again by its own thread).
int callsOfThisThread(const void* object, int id);

// Returns once no other thread is inside the call `id` of `object`, except
// threads that wait, directly or through others, for a call the caller is
// inside. True when every other thread left; false when such a waiting
// thread was left inside.
bool waitForOthers(const void* object, int id);

}  // namespace detail
}  // namespace quor
