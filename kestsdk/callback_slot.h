#pragma once
// One replaceable callback that other threads call.
//
// The client's thread replaces the callback while worker and delivery
// threads call it. A call takes a shared handle to the function as it stood
// and runs it with no lock held, so a delivery always runs one whole
// callback, old or new. Replacing the callback (and destroying the slot)
// waits until the calls of the old one that had started have returned,
// except a call running on the replacing thread itself: once set() returns,
// the old callback runs nowhere and is never called again, so whatever it
// captured may go. A callback must therefore not replace its own slot while
// another thread waits on something that callback holds.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "quor/runtime/export.h"

namespace kestsdk {

template <class F>
class QUOR_EXPORT CallbackSlot {
 public:
  CallbackSlot() = default;
  CallbackSlot(const CallbackSlot& other) : fn_(other.snapshot()) {}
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
    const std::thread::id self = std::this_thread::get_id();
    std::shared_ptr<const F> fn;
    uint64_t generation = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!fn_) return false;
      fn = fn_;
      generation = generation_;
      running_.push_back(Running{generation, self});
    }
    Finish finish{this, generation, self};
    (*fn)(make());
    return true;
  }

 private:
  struct Running {
    uint64_t generation;
    std::thread::id thread;
  };

  // Ends one call's record also when the callback throws.
  struct Finish {
    const CallbackSlot* slot;
    uint64_t generation;
    std::thread::id thread;
    ~Finish() {
      std::lock_guard<std::mutex> lock(slot->mutex_);
      auto& running = slot->running_;
      auto it = std::find_if(running.begin(), running.end(), [this](const Running& r) {
        return r.generation == generation && r.thread == thread;
      });
      if (it != running.end()) running.erase(it);
      slot->finished_.notify_all();
    }
  };

  std::shared_ptr<const F> snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fn_;
  }

  void replace(std::shared_ptr<const F> fn) {
    const std::thread::id self = std::this_thread::get_id();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      fn_.swap(fn);
      const uint64_t replaced = generation_++;
      finished_.wait(lock, [&] {
        return std::none_of(running_.begin(), running_.end(), [&](const Running& r) {
          return r.generation <= replaced && r.thread != self;
        });
      });
    }
    // The old callback (and whatever it captured) goes here, outside the
    // lock, unless a call on this very thread still holds it.
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable finished_;
  std::shared_ptr<const F> fn_;
  uint64_t generation_ = 0;
  mutable std::vector<Running> running_;
};

}  // namespace kestsdk
