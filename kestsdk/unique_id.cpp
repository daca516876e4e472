#include "kestsdk/unique_id.h"

#include <atomic>

namespace kestsdk {
namespace detail {

uint64_t newUniqueId() {
  // Relaxed: the increments of one atomic still form one order, so a call
  // gets more than every call that happened before it; the id publishes
  // no other data.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace detail
}  // namespace kestsdk
