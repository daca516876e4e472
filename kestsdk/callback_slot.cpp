#include "kestsdk/callback_slot.h"

#include "quor/runtime/call_record.h"

namespace kestsdk {
namespace detail {

namespace {

// A generation as the record names it; generations wrap round only after
// four billion replacements of one slot.
int siteOf(uint64_t generation) { return static_cast<int>(static_cast<uint32_t>(generation)); }

}  // namespace

void enterSlotCall(const void* slot, uint64_t generation) { quor::detail::enterCall(slot, siteOf(generation)); }

void leaveSlotCall(const void* slot, uint64_t generation) { quor::detail::leaveCall(slot, siteOf(generation)); }

void waitForSlotCalls(const void* slot, uint64_t generation) {
  quor::detail::waitForOthers(slot, siteOf(generation));
}

}  // namespace detail
}  // namespace kestsdk
