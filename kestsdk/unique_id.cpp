#include "kestsdk/unique_id.h"

#include <atomic>

namespace kestsdk {
namespace detail {

uint64_t newUniqueId() {
  // Only uniqueness matters: the id orders nothing else.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace detail
}  // namespace kestsdk
