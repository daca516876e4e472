/*
 * Passes a slot's call entries, exits and waits to the middleware's record of running calls; a
 * wait that runs long reports the slot's name as blocked through the thread pool, using the
 * long-wait threshold.
 */
#include "kestsdk/callback_slot.h"

#include "quor/runtime/call_record.h"
#include "quor/runtime/thread_pool.h"

namespace kestsdk {
namespace detail {

void enterSlotCall(const void* slot, uint64_t generation) { quor::detail::enterCall(slot, generation); }

void leaveSlotCall(const void* slot, uint64_t generation) { quor::detail::leaveCall(slot, generation); }

void waitForSlotCalls(const void* slot, uint64_t first_generation, uint64_t last_generation,
                      const char* name) {
  quor::detail::waitForOthers(slot, first_generation, last_generation, [name] {
    quor::ThreadPool::reportBlocked(name, quor::detail::kLongWaitSeconds);
  });
}

}  // namespace detail
}  // namespace kestsdk
