#include "quor/process/signals.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>
#include <utility>

#include "platform/process.h"
#include "platform/signal_channel.h"
#include "platform/signals.h"
#include "quor/process/shutdown.h"
#include "quor/runtime/caller_id.h"
#include "quor/runtime/contain.h"
#include "quor/runtime/log.h"
#include "quor/runtime/time.h"

namespace quor {
namespace detail {

namespace {

constexpr const char* kSource = "src/quor";

// How long a handler for a fault waits for the watcher before it ends the
// process anyway, and how long the watcher waits for a shutdown another
// thread has started.
constexpr int kFaultHandoffMs = 10000;
constexpr int kShutdownWaitInSignalMs = 5000;

// Read by the watcher and the handler until the process ends: never deleted.
struct SignalState {
  std::function<void()> callback;  // set before the watcher starts
  std::atomic<bool> with_callback{false};  // likewise; what the handler reads
  std::atomic<bool> handled{false};
  std::atomic<bool> watcher_started{false};
  // The taken signal that ends the process (a fault, or a signal without a
  // callback); 0 while there is none.
  std::atomic<int> ending_signal{0};
};

SignalState& state() {
  static SignalState* const s = new SignalState();
  return *s;
}

// Lets the exit path tell the watcher's own exit (from a callback) apart.
thread_local bool t_on_watcher = false;

// The sequence of a caught signal, run on the watcher thread.
void handleSignal(const platform::CaughtSignal& caught) {
  SignalState& s = state();
  const int sig = caught.signal;
  const int pid = platform::processId();
  const int tid = caught.thread_id;
  const std::string name = getNodeName();
  const char* n = name.c_str();
  mtrace(16, kSource, 137, "sig_seg_handler", true, "%s handle with %d, pid: %d, tid: %d begin.", n, sig,
         pid, tid);
  const bool with_callback = s.with_callback.load();
  if (with_callback) {
    mtrace(2, kSource, 141, "sig_seg_handler", true,
           "%s handle with %d, pid: %d, tid: %d signal_callback begin.\n", n, sig, pid, tid);
    // A throwing callback must not keep the node from going down.
    runContained(s.callback, [](const char*) {});
    mtrace(2, kSource, 146, "sig_seg_handler", true,
           "%s handle with %d, pid: %d, tid: %d signal_callback end.\n", n, sig, pid, tid);
    mtrace(16, kSource, 149, "sig_seg_handler", true, "%s handle with %d, pid: %d, tid: %d end.\n", n, sig,
           pid, tid);
  } else {
    mtrace(16, kSource, 156, "sig_seg_handler", true, "%s handle with %d, pid: %d, tid: %d end.\n", n, sig,
           pid, tid);
  }
  Duration(0, 10000000).wallSleep();
  shutdownWithin(kShutdownWaitInSignalMs);
  std::fflush(stdout);
  std::fflush(stderr);
  // A fault's handler is waiting for this and then ends the process on the
  // faulting thread with the default action.
  platform::markSignalHandled();
  // Without a callback the process ends with the signal's default action.
  // With one, ending it is the callback's business.
  if (!with_callback && !platform::isSynchronousFault(sig)) platform::restoreDefaultAndRaise(sig);
}

void signalWatcher() {
  platform::setThreadName("quor_signal");
  t_on_watcher = true;
  platform::CaughtSignal caught;
  while (platform::readSignal(&caught)) handleSignal(caught);
}

void sig_seg_handler(int sig) {
  const int saved_errno = errno;
  // A copy made by fork() inherits the handler but not the watcher thread,
  // and the channel still leads to the parent's watcher: the signal is the
  // copy's own, and ends it as if no handler were installed.
  if (platform::isForkedCopy()) {
    platform::restoreDefaultAndRaise(sig);
    errno = saved_errno;
    return;
  }
  SignalState& s = state();
  const bool fault = platform::isSynchronousFault(sig);
  if (s.handled.exchange(true)) {
    // Only the first signal is handled. A fault cannot simply return (the
    // faulting code would run again): it waits for the first handling to
    // end the process, and ends it itself when that does not happen.
    if (fault) {
      platform::waitSignalHandled(kFaultHandoffMs);
      platform::restoreDefaultAndRaise(sig);
    }
    errno = saved_errno;
    return;
  }
  if (fault || !s.with_callback) {
    // From here on the process ends by this signal, whatever main does
    // meanwhile: the shutdown the watcher runs must not let main return
    // from spin, and an exit() that main reaches on another way finishes
    // the signal's work (endBySignalAtExit).
    s.ending_signal = sig;
    holdSpin();
  }
  const bool posted = platform::postSignal(sig, platform::threadId());
  if (fault || !posted) {
    if (posted) platform::waitSignalHandled(kFaultHandoffMs);
    platform::restoreDefaultAndRaise(sig);
  }
  errno = saved_errno;
}

// Runs at exit(), before the middleware's own shutdown at exit. When a
// signal that ends the process has been taken, the exit status does not
// count: once the watcher has logged and shut down (or after the bound), the
// signal ends the process here. A callback that calls exit() on the watcher
// ends the process its own way, as the callback's business.
void endBySignalAtExit(int) {
  const int sig = state().ending_signal.load();
  if (sig == 0 || t_on_watcher || platform::isForkedCopy()) return;
  platform::waitSignalHandled(kFaultHandoffMs);
  std::fflush(stdout);
  std::fflush(stderr);
  platform::restoreDefaultAndRaise(sig);
}

}  // namespace

void installSignalHandlers(std::function<void()> on_signal) {
  SignalState& s = state();
  if (!s.watcher_started.exchange(true)) {
    s.callback = std::move(on_signal);
    s.with_callback = static_cast<bool>(s.callback);
    if (platform::openSignalChannel()) std::thread(signalWatcher).detach();
    platform::onExit(endBySignalAtExit);
  }
  for (int sig : platform::kHandledSignals) platform::installSignalHandler(sig, sig_seg_handler);
}

}  // namespace detail
}  // namespace quor
