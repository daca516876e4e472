#pragma once
// System timer resolution. Robot objects ask for 1 ms while they live; the
// Linux scheduler already wakes sleepers with far finer resolution, so both
// calls do nothing here. They stay so callers keep one shape on every host.
namespace platform {

inline void beginTimerResolution(unsigned /*ms*/) {}
inline void endTimerResolution(unsigned /*ms*/) {}

}  // namespace platform
