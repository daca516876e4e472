#pragma once
// A shared slot: a heap cell holding one library entity pointer (participant,
// writer or reader), owned jointly by an endpoint and the creation and
// removal tasks it posts on the entity pool. A task still queued when its
// endpoint is gone keeps the cell alive and sees what the endpoint wrote last
// (a null participant cancels a pending creation). Publishing threads read
// the writer cell while the creation task fills it, hence the atomic.
#include <atomic>
#include <memory>

namespace quor {

template <class T>
using SharedSlot = std::shared_ptr<std::atomic<T*>>;

template <class T>
SharedSlot<T> makeSharedSlot() {
  return std::make_shared<std::atomic<T*>>(nullptr);
}

}  // namespace quor
