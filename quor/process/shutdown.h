#pragma once
// Taking the middleware down, once for the rest of the process, and waiting
// for that.
#include <functional>

#include "quor/runtime/export.h"

namespace quor {

// Returns once shutdown has run (at once when it already has). The shutdown
// that exit() runs does not release it, nor one run for a signal that ends
// the process: the exiting thread, or the signal, ends the process.
QUOR_EXPORT void spin();

// Disables the global callback queue and tells the node to exit, once;
// every call wakes spin.
QUOR_EXPORT void shutdown();

// Runs `hook` once the first shutdown has told the node to exit, on the
// thread that shut down; at once when that has already happened. Threads of
// higher layers that sleep until they have work register one, so they wake
// to see the node gone instead of polling for it.
QUOR_EXPORT void addShutdownHook(std::function<void()> hook);

// True once shutdown has run.
QUOR_EXPORT bool isShutdown();

namespace detail {

// True from the moment the first shutdown begins: start-up does nothing
// after it and the callback-queue thread ends.
QUOR_EXPORT bool shutdownStarted();

// The shutdown the signal watcher runs: it waits at most `bound` for one
// that another thread has begun, so the watcher can always end the process.
QUOR_EXPORT void shutdownWithin(int bound_ms);

// Makes the middleware go down at exit(), before static objects are
// destroyed. Once per process. A forked copy leaves the middleware to its
// parent; its exit stops where this library's static objects are destroyed.
QUOR_EXPORT void shutdownAtExit();

// From now on spin never returns: a signal that ends the process has been
// taken, and a main released by the shutdown it runs must not end the
// process first with an ordinary exit status. Signal-safe.
QUOR_EXPORT void holdSpin();

}  // namespace detail

}  // namespace quor
