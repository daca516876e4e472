/*
 * Carries caught signals from handlers to a watcher thread through two pipes. The post pipe holds
 * fixed-size CaughtSignal records, which postSignal writes and readSignal takes out. The done pipe
 * gets a single byte, written once and never read, so every poll on it stays ready.
 * openSignalChannel must run before any handler is installed, since the handlers read the
 * descriptors without locking.
 */
#include "platform/signal_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace platform {

namespace {

// Plain ints: the handler reads them, and they are written once before any
// handler is installed.
int g_post_read = -1;
int g_post_write = -1;
int g_done_read = -1;
int g_done_write = -1;
// Makes only the first markSignalHandled write the byte.
std::atomic<bool> g_done_marked{false};

bool makePipe(int* read_end, int* write_end, bool nonblocking_write) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  // Only the write ends become non-blocking, so a handler never stalls on a full pipe; readSignal
  // still blocks on the read end.
  if (nonblocking_write) {
    const int flags = ::fcntl(fds[1], F_GETFL);
    ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
  }
  *read_end = fds[0];
  *write_end = fds[1];
  return true;
}

bool openOnce() {
  if (!makePipe(&g_post_read, &g_post_write, true)) return false;
  if (!makePipe(&g_done_read, &g_done_write, true)) return false;
  return true;
}

int64_t monotonicMs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // For example, 2 s and 5,500,000 ns give 2005 ms.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

bool openSignalChannel() {
  // Function-local static: it is set up once, even with threads racing, and a failure stays
  // cached.
  static const bool opened = openOnce();
  return opened;
}

bool installSignalHandler(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(sig, &action, nullptr) == 0;
}

bool postSignal(int sig, int thread_id) {
  if (g_post_write < 0) return false;
  const CaughtSignal caught{sig, thread_id};
  // Smaller than PIPE_BUF: the write is atomic.
  ssize_t n;
  do {
    n = ::write(g_post_write, &caught, sizeof(caught));
  } while (n < 0 && errno == EINTR);
  // When the pipe is full the write fails with EAGAIN and the signal is dropped.
  return n == static_cast<ssize_t>(sizeof(caught));
}

bool readSignal(CaughtSignal* caught) {
  if (g_post_read < 0 || caught == nullptr) return false;
  ssize_t n;
  do {
    n = ::read(g_post_read, caught, sizeof(*caught));
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof(*caught));
}

void markSignalHandled() {
  if (g_done_marked.exchange(true) || g_done_write < 0) return;
  // The byte is never read: the pipe stays readable, so every waiter, also
  // a later one, sees it.
  const char byte = 1;
  ssize_t n;
  do {
    n = ::write(g_done_write, &byte, 1);
  } while (n < 0 && errno == EINTR);
}

bool waitSignalHandled(int timeout_ms) {
  if (g_done_read < 0) return false;
  // The deadline is fixed once. After an EINTR at 40 ms of 100, poll waits again for about 60.
  const int64_t end = monotonicMs() + timeout_ms;
  for (;;) {
    struct pollfd pfd {};
    pfd.fd = g_done_read;
    pfd.events = POLLIN;
    const int64_t left = end - monotonicMs();
    if (left <= 0) return false;
    const int r = ::poll(&pfd, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

void restoreDefaultAndRaise(int sig) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(sig, &action, nullptr);
  // A handler runs with its signal blocked, so without this unblock the raise would stay pending
  // until the handler returns.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
}

bool isSynchronousFault(int sig) {
  return sig == SIGSEGV || sig == SIGILL || sig == SIGFPE || sig == SIGBUS || sig == SIGABRT;
}

}  // namespace platform
