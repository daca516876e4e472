#pragma once
// Ids that no two objects of the process ever share. The record of running
// calls names a robot object's hand-overs and a callback slot's calls by
// them rather than by an address alone: memory a destroyed object leaves
// is soon given to a new one, and the new one must neither wait for a call
// of the old one still running (whose thread may be waiting for the new
// one to go) nor be waited for as the old one.
#include <cstdint>

#include "quor/runtime/export.h"

namespace kestsdk {
namespace detail {

// The next id of the process: each call returns a larger one (64 bits do
// not wrap within a process's life).
QUOR_EXPORT uint64_t newUniqueId();

// An object's own id: a copy gets a new one, and an assignment leaves each
// object its own.
class UniqueId {
 public:
  UniqueId() : value_(newUniqueId()) {}
  UniqueId(const UniqueId& /*other*/) : value_(newUniqueId()) {}
  UniqueId& operator=(const UniqueId& /*other*/) { return *this; }

  uint64_t value() const { return value_; }

 private:
  uint64_t value_;
};

}  // namespace detail
}  // namespace kestsdk
