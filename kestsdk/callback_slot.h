#pragma once
// One replaceable callback that other threads call.
//
// The client's thread replaces the callback while worker and delivery
// threads call it. A call takes a shared handle to the function as it stood
// and runs it with no lock held, so a delivery always runs one whole
// callback, old or new. Replacing the callback (and destroying the slot)
// waits, without a bound, until every call of a callback the slot held
// before has returned, except a call running on the replacing thread
// itself: once set() returns, no earlier callback runs anywhere and none is
// called again, so whatever they captured may go. That holds also when
// another thread replaced the callback first, or when a callback cleared
// its own slot (which does not wait for that very call) and runs on.
//
// The wait goes through the middleware's record of running calls, as a
// subscriber's teardown and a timer's removal do: it does not wait for a
// call whose thread is itself waiting, directly or through others (a slot
// replaced, a subscriber dropped, a timer removed), for a call the replacing
// thread is inside. Two callbacks that replace each other's slot at once
// both finish; the one not waited for finishes on its own with its captures.
// What the record cannot see it cannot break: the replacing thread must not
// hold anything the old callback waits for (a lock it takes, a thread it
// joins). Such a wait warns once it has lasted 3 s ("Blocked - <name>
// wait_completed timeout=3s", the name the slot was given) and goes on.
//
// A slot's generations are ids of the whole process (detail::newUniqueId),
// growing from the one it was made with: a slot made where a destroyed one
// stood waits for none of that one's calls, which may still run.
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "kestsdk/unique_id.h"
#include "quor/runtime/export.h"

namespace kestsdk {

namespace detail {

// The calls of a slot's callback, generation by generation, in the
// middleware's record of running calls.
QUOR_EXPORT void enterSlotCall(const void* slot, uint64_t generation);
QUOR_EXPORT void leaveSlotCall(const void* slot, uint64_t generation);
// Returns once no other thread runs a call of a generation from
// `first_generation` to `last_generation` of `slot`, except calls whose
// thread waits for the caller; warns under `name` once the wait has lasted
// 3 s.
QUOR_EXPORT void waitForSlotCalls(const void* slot, uint64_t first_generation, uint64_t last_generation,
                                  const char* name);

}  // namespace detail

template <class F>
class QUOR_EXPORT CallbackSlot {
 public:
  // `name` says in a warning which callback a replacement waits for; a
  // string that lives as long as the slot (a literal).
  explicit CallbackSlot(const char* name = "robot callback") : name_(name) {}
  CallbackSlot(const CallbackSlot& other) : name_(other.name_), fn_(other.snapshot()) {}
  CallbackSlot& operator=(const CallbackSlot& other) {
    if (this != &other) replace(other.snapshot());
    return *this;
  }
  ~CallbackSlot() { replace(nullptr); }

  // An empty function empties the slot.
  void set(F fn) { replace(fn ? std::make_shared<const F>(std::move(fn)) : nullptr); }

  bool empty() const { return snapshot() == nullptr; }

  // Calls the callback with make()'s result; make runs only when the slot
  // holds a callback. False when it is empty.
  template <class Make>
  bool deliver(Make&& make) const {
    std::shared_ptr<const F> fn;
    uint64_t generation = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!fn_) return false;
      fn = fn_;
      generation = generation_;
      // Entered under the lock: a replacement that swaps the callback after
      // this sees the call and waits for it.
      detail::enterSlotCall(this, generation);
    }
    // Ends the call's record also when the callback throws.
    struct Leave {
      const CallbackSlot* slot;
      uint64_t generation;
      ~Leave() { detail::leaveSlotCall(slot, generation); }
    } leave{this, generation};
    (*fn)(make());
    return true;
  }

 private:
  std::shared_ptr<const F> snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fn_;
  }

  void replace(std::shared_ptr<const F> fn) {
    uint64_t replaced = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      fn_.swap(fn);
      replaced = generation_;
      generation_ = detail::newUniqueId();
    }
    // Outside the lock: the call waited for may itself call deliver. Every
    // generation of this slot up to the replaced one, not that one alone:
    // an earlier replacement may have left a call of an older one running.
    detail::waitForSlotCalls(this, first_generation_, replaced, name_);
    // The old callback (and whatever it captured) goes here, unless a call
    // on this very thread, or one not waited for, still holds it.
  }

  const char* name_;
  mutable std::mutex mutex_;
  std::shared_ptr<const F> fn_;
  // The slot's first generation, and the present one (under mutex_).
  const uint64_t first_generation_ = detail::newUniqueId();
  uint64_t generation_ = first_generation_;
};

}  // namespace kestsdk
