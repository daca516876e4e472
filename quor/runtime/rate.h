#pragma once
// Paces a loop at a fixed frequency. It always runs on the steady counter
// and sleeps on the steady clock, so a simulated process clock never slows
// or stops it.
#include "quor/runtime/time.h"
#include "quor/runtime/export.h"

namespace quor {

class QUOR_EXPORT Rate {
 public:
  // Period 1 / hz, floored and truncated as Duration(double); a rate of zero,
  // below zero or not finite gives a period at the limits of Duration
  // (NaN: zero), never undefined arithmetic.
  explicit Rate(double hz);
  explicit Rate(const Duration& period);

  // Waits until one period after the previous deadline. A loop late by less
  // than one period keeps its schedule and catches up; one late by more than
  // a whole period restarts its schedule from now. False when no wait was
  // needed (the deadline had passed).
  bool sleep();
  // Restarts the schedule from now.
  void reset();
  // Length of the last cycle: from the previous deadline base to the moment
  // sleep() was entered.
  Duration cycleTime() const;
  Duration expectedCycleTime() const;

  Time start;
  Duration expectedCycle;
  Duration cycle;
};

}  // namespace quor
