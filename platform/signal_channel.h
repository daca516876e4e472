#pragma once
// Hand-off of a caught signal from its handler to an ordinary thread.
//
// A signal handler may only do async-signal-safe work, so it posts the
// signal number (and the id of the thread it interrupted) into a pipe and,
// for faults it must not return into, waits a bounded time for the watcher
// thread to report that it has done its work. Everything marked
// "signal-safe" below may be called from a handler.
#include <csignal>

namespace platform {

// What the handler posts.
struct CaughtSignal {
  int signal = 0;
  int thread_id = 0;
};

// Creates the channel once per process; later calls return the first
// result. Not signal-safe.
bool openSignalChannel();

// Installs `handler` for `sig` (the handler may run on any thread; the
// signal is blocked while it runs). Not signal-safe.
bool installSignalHandler(int sig, void (*handler)(int));

// Signal-safe. False when the channel is not open or the write failed.
bool postSignal(int sig, int thread_id);

// Blocks until a signal was posted; false when the channel is unusable.
// Not signal-safe: the watcher thread calls it.
bool readSignal(CaughtSignal* caught);

// Tells every waitSignalHandled, present and future, that the watcher is done.
void markSignalHandled();

// Signal-safe. True once markSignalHandled ran, false after `timeout_ms`.
bool waitSignalHandled(int timeout_ms);

// Signal-safe. Restores the default action of `sig`, unblocks it in the
// calling thread and raises it there. For a terminating signal this does not
// return.
void restoreDefaultAndRaise(int sig);

// Signal-safe. True for the signals that report a fault of the interrupted
// code itself (SIGSEGV, SIGILL, SIGFPE, SIGBUS) or an abort (SIGABRT): the
// handler must never return into that code.
bool isSynchronousFault(int sig);

}  // namespace platform
