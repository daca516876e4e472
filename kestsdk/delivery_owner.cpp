#include "kestsdk/delivery_owner.h"

#include "kestsdk/api_base.h"
#include "quor/runtime/thread_pool.h"

namespace kestsdk {

quor::detail::CallId DeliveryOwner::idOf(const ApiBase* object) {
  return object == nullptr ? 0 : object->delivery_id_.value();
}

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
