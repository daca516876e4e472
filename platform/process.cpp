#include "platform/process.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace platform {

namespace {

// The process that called markForkedCopies, and a mark that the at-fork hook
// sets in each copy. The mark alone leaves a window: a signal can reach a
// copy before the hook has run there. The process id alone could, in
// theory, be reused by a copy's descendant once the owner is gone. Together
// they leave neither. Both are read by signal handlers.
volatile std::sig_atomic_t g_owner_pid = 0;
volatile std::sig_atomic_t g_forked_copy = 0;

void markThisProcessACopy() { g_forked_copy = 1; }

// exit()'s status, for the stop of a copy's exit: a handler registered with
// atexit, as that stop is, is not given it. Noted early in the exit
// sequence by a handler registered when copies begin to count.
int g_exit_status = 0;

void noteExitStatus(int status, void*) { g_exit_status = status; }

}  // namespace

void markForkedCopies() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_owner_pid = static_cast<std::sig_atomic_t>(::getpid());
    ::on_exit(noteExitStatus, nullptr);
    ::pthread_atfork(nullptr, nullptr, markThisProcessACopy);
  });
}

bool mayBeForkedCopy() { return g_forked_copy != 0; }

bool isForkedCopy() {
  if (g_owner_pid == 0) return false;
  return g_forked_copy != 0 || static_cast<std::sig_atomic_t>(::getpid()) != g_owner_pid;
}

bool aroundEveryFork(void (*prepare)(), void (*in_parent)(), void (*in_child)()) {
  return ::pthread_atfork(prepare, in_parent, in_child) == 0;
}

namespace {

void callExitHandler(int status, void* handler) {
  reinterpret_cast<void (*)(int)>(handler)(status);
}

}  // namespace

bool onExit(void (*handler)(int status)) {
  return ::on_exit(callExitHandler, reinterpret_cast<void*>(handler)) == 0;
}

namespace {

void endForkedCopy() {
  if (!isForkedCopy()) return;
  std::fflush(nullptr);
  ::_exit(g_exit_status);
}

}  // namespace

void stopForkedCopyExitHere() {
  // atexit, not on_exit: atexit registers the handler with the calling
  // library as its owner, as the library's static objects are registered.
  // The exit sequence destroys a shared library's objects when it finalises
  // that library: after the program's objects and handlers, before the
  // libraries it is built on. A handler with no owner (on_exit's) would run
  // only after all of them. Linked into a program instead, the handler runs
  // after everything registered later, which the program's objects are when
  // this is called first.
  std::atexit(endForkedCopy);
}

int processId() { return static_cast<int>(::getpid()); }

int threadId() { return static_cast<int>(::syscall(SYS_gettid)); }

void setThreadName(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::string executablePath() {
  // readlink does not say how long the target is: grow the buffer until the
  // whole path fits instead of cutting it.
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    if (buf.size() >= (1u << 20)) return std::string();
    buf.resize(buf.size() * 2);
  }
}

}  // namespace platform
