#include "quor/process/shutdown.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "quor/node/dds/library_objects.h"
#include "quor/node/process_node.h"
#include "quor/runtime/callback_queue.h"

namespace quor {

namespace {

// Lives until the process ends, also past the destruction of static
// objects, because detached threads (the callback-queue loop, the agent
// loop, the signal watcher) may still read it: a heap object never deleted.
struct ShutdownState {
  // Guards the shutdown flags and wakes spin; also ends the wait of a
  // second shutdown for the first one. Never held while the node exits.
  std::mutex spin_mutex;
  std::condition_variable spin_cv;
  std::atomic<bool> shutdown{false};
  std::atomic<bool> shutdown_started{false};
  // Set by the shutdown that runs at process exit, before it starts.
  std::atomic<bool> exiting{false};
  std::thread::id shutdown_thread;  // under spin_mutex
  std::vector<std::function<void()>> shutdown_hooks;  // under spin_mutex
};

ShutdownState& state() {
  static ShutdownState* const s = new ShutdownState();
  return *s;
}

// Set by holdSpin. Outside ShutdownState: a signal handler sets it, and must
// not be the one that creates that state.
std::atomic<bool> g_spin_held{false};

// Shutdown with a bound on waiting for one that another thread runs: the
// signal watcher must end the process even when that one never finishes.
void shutdownFor(std::chrono::milliseconds bound, bool bounded) {
  ShutdownState& s = state();
  std::vector<std::function<void()>> hooks;
  std::unique_lock<std::mutex> lock(s.spin_mutex);
  if (!s.shutdown_started.load()) {
    s.shutdown_started = true;
    s.shutdown_thread = std::this_thread::get_id();
    lock.unlock();
    // The node's exit may take seconds; spin and later shutdown calls must
    // not be blocked behind it on the spin lock, and a signal arriving
    // meanwhile must still be able to end the process.
    // A forked copy runs none of the node's threads; the node and the queue
    // are the parent's to take down.
    if (!platform::isForkedCopy()) {
      const tf::CallbackQueuePtr queue = tf::processQueue();
      if (queue) {
        queue->disable();
        queue->clear();
      }
      nh()->exit();
    }
    lock.lock();
    s.shutdown = true;
    hooks.swap(s.shutdown_hooks);
  } else if (!s.shutdown.load() && s.shutdown_thread != std::this_thread::get_id()) {
    // Another thread is shutting down: wait until it is done, so a caller
    // never proceeds as if the node had already exited.
    auto done = [&] { return s.shutdown.load(); };
    if (bounded) {
      s.spin_cv.wait_for(lock, bound, done);
    } else {
      s.spin_cv.wait(lock, done);
    }
  }
  s.spin_cv.notify_all();
  // A hook may take locks of its own layer: never under the spin lock.
  lock.unlock();
  for (const auto& hook : hooks) hook();
}

// Runs at exit(), before the destructors of the library's objects built
// during start-up. Another thread may be the one calling exit() while main
// waits in spin: a spin released now would let main return and end the
// process a second time while this exit still runs, so this shutdown leaves
// spin waiting.
void onProcessExit(int) {
  // A forked copy has none of the threads that the node waits for: taking
  // it down would hang the copy. Its node is the parent's; the copy's exit
  // goes on with the program's own handlers and objects.
  if (platform::isForkedCopy()) return;
  state().exiting = true;
  shutdown();
}

// While the library loads, before any static object of its own is built: a
// forked copy's exit stops here, after the program's exit handlers and
// objects and before the teardown of the libraries the middleware is built
// on. The DDS library's objects that it would otherwise make during start-up
// are made first, so that their teardown too comes after the stop.
__attribute__((constructor(101))) void stopForkedCopyExitBeforeTheLibraries() {
  createLibraryObjects();
  platform::stopForkedCopyExitHere();
}

}  // namespace

void spin() {
  ShutdownState& s = state();
  // Once the process is exiting, or bound to end by a signal, spin never
  // returns: the exiting thread or the signal ends the process.
  const auto released = [&s] {
    return s.shutdown.load() && !s.exiting.load() && !g_spin_held.load();
  };
  while (!released()) {
    std::unique_lock<std::mutex> lock(s.spin_mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    s.spin_cv.wait_until(lock, deadline, released);
  }
}

void shutdown() { shutdownFor(std::chrono::milliseconds(0), false); }

void addShutdownHook(std::function<void()> hook) {
  if (!hook) return;
  ShutdownState& s = state();
  {
    std::lock_guard<std::mutex> lock(s.spin_mutex);
    if (!s.shutdown.load()) {
      s.shutdown_hooks.push_back(std::move(hook));
      return;
    }
  }
  hook();
}

bool isShutdown() { return state().shutdown.load(); }

namespace detail {

bool shutdownStarted() { return state().shutdown_started.load(); }

void shutdownWithin(int bound_ms) { shutdownFor(std::chrono::milliseconds(bound_ms), true); }

void shutdownAtExit() { platform::onExit(onProcessExit); }

void holdSpin() { g_spin_held = true; }

}  // namespace detail

}  // namespace quor
