#pragma once
// The robot object that a source shared by the process hands its values to
// (the joystick or the diagnostics subscription, a robot class's worker),
// and the wait for those hand-overs when that object goes.
//
// A hand-over reads the owner and is named in the record of running calls
// (this source, the owner's id) under the owner's lock, then runs with no
// lock of this one held: the owner's callback may destroy the owner, or wait
// for anything, and no thread that forgets the owner waits for it on a lock.
// Forgetting clears the owner under the lock, then waits through the record,
// without a bound, for every hand-over to that object on another thread, so
// once it returns nothing uses the object any more. It does not wait for a
// hand-over on its own thread (an object destroyed from inside its own
// callback: that hand-over touches nothing of the object once the callback
// returned), nor for one whose thread waits, directly or through others, for
// a call the forgetting thread is inside: of removals that wait for each
// other in a cycle one or more go on, as everywhere the record is used. A
// wait held up by something the record cannot see (the callback wants a lock
// the forgetting thread holds) warns once after 3 s under the owner's name
// and goes on.
#include <cstdint>
#include <mutex>
#include <optional>

#include "quor/runtime/call_record.h"

namespace kestsdk {

class ApiBase;

class DeliveryOwner {
 public:
  // `name` says in a warning which callback a forgetting waits for; a string
  // that lives as long as this (a literal).
  explicit DeliveryOwner(const char* name, ApiBase* owner = nullptr)
      : name_(name), owner_(owner), owner_id_(idOf(owner)) {}
  DeliveryOwner(const DeliveryOwner&) = delete;
  DeliveryOwner& operator=(const DeliveryOwner&) = delete;

  void set(ApiBase* owner) {
    const quor::detail::CallId id = idOf(owner);
    std::lock_guard<std::mutex> lock(mutex_);
    owner_ = owner;
    owner_id_ = id;
  }

  // When `object` is the owner it is one no more; then waits for every
  // hand-over to `object` on other threads (see above).
  void forget(const ApiBase* object);

  // Calls `use` with the owner; false, calling nothing, when there is none.
  template <class Use>
  bool deliver(Use&& use) {
    ApiBase* owner = nullptr;
    std::optional<quor::detail::InsideCall> inside;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (owner_ == nullptr) return false;
      owner = owner_;
      // Named before the lock goes: a forget that clears the owner after
      // this sees the hand-over and waits for it.
      inside.emplace(this, owner_id_);
    }
    use(*owner);
    return true;
  }

 private:
  // The object's own id, never another object's (see unique_id.h): not
  // its address, which a new object may take once it is destroyed while a
  // hand-over to it still runs. 0 for none.
  static quor::detail::CallId idOf(const ApiBase* object);

  const char* const name_;
  std::mutex mutex_;
  ApiBase* owner_;                   // under mutex_
  quor::detail::CallId owner_id_;    // under mutex_: idOf(owner_)
};

}  // namespace kestsdk
