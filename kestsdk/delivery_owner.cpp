#include "kestsdk/delivery_owner.h"

#include "quor/runtime/thread_pool.h"

namespace kestsdk {

void DeliveryOwner::forget(const ApiBase* object) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (owner_ == object) owner_ = nullptr;
  }
  // Whatever the owner is now: a hand-over may have read `object` before the
  // owner changed. Outside the lock, which hand-overs take.
  const quor::detail::CallId id = idOf(object);
  const char* name = name_;
  quor::detail::waitForOthers(this, id, id, [name] {
    quor::ThreadPool::reportBlocked(name, quor::detail::kLongWaitSeconds);
  });
}

}  // namespace kestsdk
