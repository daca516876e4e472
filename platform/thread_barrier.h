#pragma once
// A memory barrier run on every thread of the process at once, so that
// threads on a hot path may order a store before a later load with no
// barrier of their own: one side pays, rarely, for both.
namespace platform {

// Makes every thread of the process that is running now pass a full memory
// barrier before this returns; the caller passes one too. False when the
// system offers no such barrier to this process (the caller must then not
// count on it).
bool barrierOnAllThreads();

}  // namespace platform
