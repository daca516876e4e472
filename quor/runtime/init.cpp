#include "quor/runtime/init.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/process.h"
#include "platform/signal_channel.h"
#include "platform/signals.h"
#include "quor/msgs/quor_msgs/topic_info.h"
#include "quor/msgs/quor_msgs/topic_statistics.h"
#include "quor/node/subscriber.h"
#include "quor/runtime/caller_id.h"
#include "quor/runtime/callback_queue.h"
#include "quor/runtime/contain.h"
#include "quor/runtime/log.h"
#include "quor/runtime/time.h"

#ifndef QUOR_BUILD_STAMP
#define QUOR_BUILD_STAMP "00000000000000"
#endif
#ifndef QUOR_VERSION
#define QUOR_VERSION "0.0.0"
#endif

namespace quor {

namespace {

constexpr const char* kSource = "src/quor";

// How long a handler for a fault waits for the watcher before it ends the
// process anyway, and how long the watcher waits for a shutdown another
// thread has started.
constexpr int kFaultHandoffMs = 10000;
constexpr auto kShutdownWaitInSignal = std::chrono::seconds(5);

// Process-wide state. Everything here lives until the process ends, also
// past the destruction of static objects, because detached threads (the
// callback-queue loop, the agent loop, the signal watcher) may still read it:
// hence heap objects that are never deleted.
struct State {
  std::mutex init_mutex;
  std::string agent_ip;
  std::function<void()> signal_callback;
  std::atomic<int> node_type{NODE_DDS};
  std::atomic<bool> inited{false};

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

  std::shared_ptr<tf::CallbackQueue> callback_queue;  // set once, under init_mutex
  std::shared_ptr<Subscriber<quor_msgs::TopicStatistics>> statistics_subscriber;
  std::atomic<tf::CallbackQueue*> queue_raw{nullptr};
  double last_statistics = 0.0;  // callback-queue thread only

  std::atomic<bool> signal_handled{false};
  std::atomic<bool> watcher_started{false};
};

State& state() {
  static State* const s = new State();
  return *s;
}

std::atomic<NodeHandleBase*> g_test_handle{nullptr};

// Ends start-up for a bad setting: the log line (which the log level may
// filter, the SDK sets level 0 before init) and one line on standard error
// that no level hides.
[[noreturn]] void fatalStartup(int line, const char* format, ...) __attribute__((format(printf, 2, 3)));
void fatalStartup(int line, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  mtrace(8, kSource, line, "init", true, "%s", text);
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
  std::exit(1);
}

// The standard string-to-int conversion: leading blanks and a sign allowed,
// trailing text ignored. False without digits or outside the int range.
bool parseInt(const std::string& text, int* value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(begin, &end, 10);
  if (end == begin || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  *value = static_cast<int>(v);
  return true;
}

void callbackQueueLoop() {
  platform::setThreadName("quor_cbqueue");
  State& s = state();
  tf::CallbackQueue* queue = s.queue_raw.load();
  const Duration pass(0, 200000000);
  // One pass: serve the queue, then publish the statistics when due.
  const auto serve = [&s, queue, &pass] {
    const Time wall = Time::WallTime();
    const double t = wall.sec + wall.nsec * 1e-9;
    queue->runAvailable(pass);
    if (s.shutdown_started.load()) return;
    // A disabled queue returns at once: rest for a pass instead of turning.
    if (!queue->isEnabled()) pass.wallSleep();
    const double diff = t - s.last_statistics;
    if (diff >= 3.0 || diff <= -3.0 || s.last_statistics > t) {
      s.last_statistics = t;
      nh()->publishTopicStatisticsInfo();
    }
  };
  // A shutdown disables the queue first and takes the node down after:
  // from its start there is nothing left to serve and no statistics of a
  // node that is going down to publish, so the thread ends then.
  while (!s.shutdown_started.load()) {
    // A clock outside its range must not end the process from this thread;
    // the next pass tries again.
    runContained(serve, [&pass](const char*) { pass.wallSleep(); });
  }
}

void agentLoop() {
  platform::setThreadName("quor_agent");
  State& s = state();
  for (;;) {
    NodeHandleBase* node = nh();
    if (!node->ok()) return;
    // TO BE WIRED with the agent transports: reconnect only while
    //   transport == nullptr || !transport->isConnected()
    // Until TransportBase exists, no transport counts as not connected.
    TransportBase* transport = node->getTransport();
    if (transport == nullptr) node->initNode(getNodeName(), s.agent_ip);
    node->spin();
  }
}

// Shutdown with a bound on waiting for one that another thread runs: the
// signal watcher must end the process even when that one never finishes.
void shutdownFor(std::chrono::milliseconds bound, bool bounded);

// The specified sequence of a caught signal, run on the watcher thread where
// logging, the user's callback and shutdown are safe to call.
void handleSignal(const platform::CaughtSignal& caught) {
  State& s = state();
  const int sig = caught.signal;
  const int pid = platform::processId();
  const int tid = caught.thread_id;
  const std::string name = getNodeName();
  const char* n = name.c_str();
  mtrace(16, kSource, 137, "sig_seg_handler", true, "%s handle with %d, pid: %d, tid: %d begin.", n, sig,
         pid, tid);
  const bool with_callback = static_cast<bool>(s.signal_callback);
  if (with_callback) {
    mtrace(2, kSource, 141, "sig_seg_handler", true,
           "%s handle with %d, pid: %d, tid: %d signal_callback begin.\n", n, sig, pid, tid);
    // A throwing callback must not keep the node from going down.
    runContained(s.signal_callback, [](const char*) {});
    mtrace(2, kSource, 146, "sig_seg_handler", true,
           "%s handle with %d, pid: %d, tid: %d signal_callback end.\n", n, sig, pid, tid);
    mtrace(16, kSource, 149, "sig_seg_handler", true, "%s handle with %d, pid: %d, tid: %d end.\n", n, sig,
           pid, tid);
  } else {
    mtrace(16, kSource, 156, "sig_seg_handler", true, "%s handle with %d, pid: %d, tid: %d end.\n", n, sig,
           pid, tid);
  }
  Duration(0, 10000000).wallSleep();
  shutdownFor(kShutdownWaitInSignal, true);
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
  State& s = state();
  const bool fault = platform::isSynchronousFault(sig);
  if (s.signal_handled.exchange(true)) {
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
  const bool posted = platform::postSignal(sig, platform::threadId());
  if (fault || !posted) {
    if (posted) platform::waitSignalHandled(kFaultHandoffMs);
    platform::restoreDefaultAndRaise(sig);
  }
  errno = saved_errno;
}

void installSignalHandlers() {
  State& s = state();
  if (!s.watcher_started.exchange(true)) {
    if (platform::openSignalChannel()) std::thread(signalWatcher).detach();
  }
  for (int sig : platform::kHandledSignals) platform::installSignalHandler(sig, sig_seg_handler);
}

// Runs at exit(), before the destructors of the library's objects built
// during start-up. Another thread may be the one calling exit() while main
// waits in spin: a spin released now would let main return and end the
// process a second time while this exit still runs, so this shutdown leaves
// spin waiting.
void shutdownAtExit(int status) {
  // A forked copy has none of the threads that the node, and the library's
  // objects whose destructors come next, wait for: taking them down would
  // hang the copy. Its node is the parent's; the copy ends here.
  if (platform::isForkedCopy()) platform::endNow(status);
  state().exiting = true;
  shutdown();
}

void shutdownFor(std::chrono::milliseconds bound, bool bounded) {
  State& s = state();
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
      tf::CallbackQueue* queue = s.queue_raw.load();
      if (queue != nullptr) {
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

}  // namespace

NodeHandleBase* nh() {
  NodeHandleBase* test = g_test_handle.load();
  if (test != nullptr) return test;
  const int type = state().node_type.load();
  if (type == NODE_AGENT_TCP || type == NODE_AGENT_UDP) return agentNodeHandle(static_cast<NodeType>(type));
  return ddsNodeHandle();
}

void init(std::string node_name, const std::function<void()>& on_signal, NodeType type,
          const std::string& agent_ip, bool install_signal_handler) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.init_mutex);
  // After a shutdown, also one that came first, the process stays without a
  // node.
  if (s.inited.load() || s.shutdown_started.load()) return;
  platform::markForkedCopies();

  s.agent_ip = agent_ip;
  int node_type = type;
  s.signal_callback = on_signal;

  std::string value;
  if (platform::getEnv("__QUOR_NODE_NAME__", &value) && !value.empty()) node_name = value;
  setNodeName(node_name);

  int number = 0;
  if (platform::getEnv("QUOR_WALL_TIME", &value)) {
    if (!parseInt(value, &number)) fatalStartup(319, "Invalid QUOR_WALL_TIME: \"%s\"", value.c_str());
    if (number == 1) Time::setType(WALL_TIME);
  }
  if (platform::getEnv("QUOR_SIM_TIME", &value)) {
    if (!parseInt(value, &number)) fatalStartup(332, "Invalid QUOR_SIM_TIME: \"%s\"", value.c_str());
    if (number == 1) Time::setType(SIM_TIME);
  }
  if (platform::getEnv("QUOR_AGENT_IP", &value) && !value.empty()) {
    s.agent_ip = value;
    node_type = NODE_AGENT_TCP;
  }
  if (platform::getEnv("QUOR_AGENT_UDP", &value) && !value.empty()) {
    if (std::atoi(value.c_str()) == 1) node_type = NODE_AGENT_UDP;
  }
  s.node_type = node_type;

  if (node_type == NODE_DDS) {
    if (platform::getEnv("QUOR_DOMAIN_ID", &value) && !value.empty()) {
      static const std::regex kDomainId("^([A-Fa-f0-9]{2}[:]){5}[A-Fa-f0-9]{2}$");
      if (!std::regex_match(value, kDomainId)) {
        fatalStartup(369, "Invalid Invalid QUOR_DOMAIN_ID: \"%s\"", value.c_str());
      }
      std::string lower = value;
      for (char& c : lower) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
      }
      detail::setDomainID(lower);
    }
    if (!nh()->initNode(getNodeName(), s.agent_ip)) fatalStartup(376, "initNode failed!");
  } else if (node_type == NODE_AGENT_TCP || node_type == NODE_AGENT_UDP) {
    // A failed first connection is not an error: the agent loop retries.
    nh()->initNode(getNodeName(), s.agent_ip);
    std::thread(agentLoop).detach();
  }

  if (!s.callback_queue) {
    s.callback_queue = std::make_shared<tf::CallbackQueue>(true);
    s.queue_raw = s.callback_queue.get();
    tf::setProcessQueue(s.callback_queue);
    std::thread(callbackQueueLoop).detach();
    // The middleware goes down before static objects are destroyed.
    platform::onExit(shutdownAtExit);
  }

  if (install_signal_handler) installSignalHandlers();

  mtrace(2, kSource, 418, "init", true, "BUILDTIME: \"%s\"", QUOR_BUILD_STAMP);
  mtrace(2, kSource, 421, "init", true, "VERSION: \"%s\"", QUOR_VERSION);
  mtrace(2, kSource, 424, "init", true, "QUOR_DOMAIN_ID: \"%s\"", getDomainID().c_str());
  mtrace(2, kSource, 427, "init", true, "QUOR_SIM_TIME: %d", Time::getType() == SIM_TIME ? 1 : 0);
  mtrace(2, kSource, 430, "init", true, "QUOR_WALL_TIME: %d", Time::getType() == WALL_TIME ? 1 : 0);

  s.statistics_subscriber =
      subscribe<quor_msgs::TopicStatistics>("/quorstatistics", onTopicStatistics, true, false, 1);

  s.inited = true;
}

void spin() {
  State& s = state();
  // Once the process is exiting, spin never returns: the exiting thread
  // ends the process.
  const auto released = [&s] { return s.shutdown.load() && !s.exiting.load(); };
  while (!released()) {
    std::unique_lock<std::mutex> lock(s.spin_mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    s.spin_cv.wait_until(lock, deadline, released);
  }
}

void shutdown() { shutdownFor(std::chrono::milliseconds(0), false); }

void addShutdownHook(std::function<void()> hook) {
  if (!hook) return;
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.spin_mutex);
    if (!s.shutdown.load()) {
      s.shutdown_hooks.push_back(std::move(hook));
      return;
    }
  }
  hook();
}

bool isInited() { return state().inited.load(); }

bool isShutdown() { return state().shutdown.load(); }

std::shared_ptr<tf::CallbackQueue> getGlobalCallbackQueue() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.init_mutex);
  return s.callback_queue;
}

void checkTopicMatch(const quor_msgs::TopicInfo& sub, const quor_msgs::TopicInfo& pub) {
  const std::string sub_name = sub.topic_name.substr(0, sub.topic_name.find('|'));
  const std::string pub_name = pub.topic_name.substr(0, pub.topic_name.find('|'));
  if (sub_name != pub_name) return;
  if (sub_name == "/tf" || sub_name == "/tf_static") return;
  if (sub.message_type != pub.message_type) {
    mtrace(4, kSource, 446, "operator ()", true, "Cannot subscribe \"%s\" with type <%s> - Expected type is <%s>",
           sub_name.c_str(), pub.message_type.c_str(), sub.message_type.c_str());
  } else if (sub.md5sum != pub.md5sum) {
    mtrace(4, kSource, 449, "operator ()", true,
           "Cannot subscribe \"%s\" with md5sum <%s> - Expected md5sum is <%s>", sub_name.c_str(),
           pub.md5sum.c_str(), sub.md5sum.c_str());
  }
}

void onTopicStatistics(const std::shared_ptr<const quor_msgs::TopicStatistics>& received) {
  if (!received) return;
  const std::shared_ptr<const quor_msgs::TopicStatistics> local = nh()->getTopicStatisticsCopy();
  if (!local || local->subscribers.empty()) return;
  for (const auto& pub : received->publishers) {
    for (const auto& sub : local->subscribers) checkTopicMatch(sub, pub);
  }
  for (const auto& pub : local->publishers) {
    for (const auto& sub : local->subscribers) checkTopicMatch(sub, pub);
  }
}

namespace detail {

void setTestNodeHandle(NodeHandleBase* handle) { g_test_handle.store(handle); }

NodeType getNodeType() { return static_cast<NodeType>(state().node_type.load()); }

}  // namespace detail

}  // namespace quor
