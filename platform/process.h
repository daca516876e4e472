#pragma once
// Identity of the running process and its threads.
#include <string>

namespace platform {

int processId();

// Kernel id of the calling thread (what `top -H` shows).
int threadId();

// Names the calling thread; the kernel keeps at most 15 characters.
void setThreadName(const std::string& name);

// From the first call on, every process forked from this one (and from its
// copies) counts as a copy: the threads this process started do not run
// there, so what they serve must not be used or shut down there.
void markForkedCopies();

// True in a process forked after markForkedCopies ran in one of its
// ancestors. Signal-safe.
bool isForkedCopy();

// False in a process that has not been forked from one where
// markForkedCopies had run: one read, no system call, for hot paths that
// then look closer. Not for signal handlers (a copy's mark is set by the
// at-fork hook, which a signal can precede).
bool mayBeForkedCopy();

// Around every later fork of this process, on the forking thread: `prepare`
// just before it (while the process still has all its threads), then
// `in_parent` in the parent and `in_child` in the child. False when the
// system refused the handlers.
bool aroundEveryFork(void (*prepare)(), void (*in_parent)(), void (*in_child)());

// Has exit() call `handler` with its status. Exit handlers run in the
// reverse order of their registration, atexit's and static destructors'
// included: one registered after an object was built runs before it is
// destroyed.
bool onExit(void (*handler)(int status));

// Makes exit() in a forked copy stop where the calling library's own static
// objects are destroyed. What exit reaches before that point runs: the
// program's exit handlers and static objects, and what was registered after
// the call. What comes after it is skipped: the teardown of the libraries
// this one is built on, whose objects serve threads that a copy does not
// have and would wait for them for good. The copy then ends with exit's
// status, the buffers of the standard streams written out. Outside a copy
// nothing changes. Called once, while the library loads and before it
// builds any static object of its own.
void stopForkedCopyExitHere();

// Full path of the process's executable file (not of this library); empty
// when it cannot be read.
std::string executablePath();

// The host's folder separator.
constexpr char kPathSeparator = '/';

}  // namespace platform
