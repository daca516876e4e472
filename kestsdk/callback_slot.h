#pragma once
// One replaceable callback that other threads call.
//
// The client's thread replaces the callback while worker and delivery
// threads call it. Each call takes a snapshot (a shared handle to the
// function as it stood) under a brief lock and runs it with no lock held, so
// a delivery always runs one whole callback, old or new, and a replacement
// never waits for a slow callback to return.
#include <memory>
#include <mutex>
#include <utility>

namespace kestsdk {

template <class F>
class CallbackSlot {
 public:
  CallbackSlot() = default;
  CallbackSlot(const CallbackSlot& other) : fn_(other.get()) {}
  CallbackSlot& operator=(const CallbackSlot& other) {
    if (this != &other) replace(other.get());
    return *this;
  }

  // An empty function empties the slot.
  void set(F fn) {
    replace(fn ? std::make_shared<const F>(std::move(fn)) : nullptr);
  }

  // Null when the slot is empty.
  std::shared_ptr<const F> get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fn_;
  }

 private:
  void replace(std::shared_ptr<const F> fn) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      fn_.swap(fn);
    }
    // The old callback (and whatever it captured) goes here, outside the
    // lock, unless a running delivery still holds it.
  }

  mutable std::mutex mutex_;
  std::shared_ptr<const F> fn_;
};

}  // namespace kestsdk
