#include "quor/process/init.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <regex>

#include "platform/env.h"
#include "platform/process.h"
#include "quor/msgs/quor_msgs/topic_statistics.h"
#include "quor/node/agent/agent_loop.h"
#include "quor/node/subscriber.h"
#include "quor/node/topic_match.h"
#include "quor/process/callback_queue_thread.h"
#include "quor/process/node_choice.h"
#include "quor/process/signals.h"
#include "quor/runtime/caller_id.h"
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

// Lives until the process ends: never deleted, as detached threads may still
// ask whether start-up ran.
struct InitState {
  std::mutex init_mutex;
  std::atomic<bool> inited{false};
  bool queue_started = false;  // under init_mutex
  // A start-up that failed is ending the process: a later init does nothing.
  bool failed = false;  // under init_mutex
  std::shared_ptr<Subscriber<quor_msgs::TopicStatistics>> statistics_subscriber;
};

InitState& state() {
  static InitState* const s = new InitState();
  return *s;
}

// What start-up has logged so far, held for the sink while init's lock is
// held: the sink is user code, and may itself call init.
struct StartupLines {
  detail::SinkLinesAfterLocks held;
  std::unique_lock<std::mutex> lock;
};

// Ends start-up for a bad setting: the log line (which the log level may
// filter, the SDK sets level 0 before init) and one line on standard error
// that no level hides. Init's lock goes first, so the sink gets start-up's
// lines, this one last, with no lock of the library held; the hold on them
// ends before exit, which does not unwind, so the lines of exit handlers
// and static objects reach the sink too.
[[noreturn]] void fatalStartup(StartupLines& startup, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void fatalStartup(StartupLines& startup, int line, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  state().failed = true;
  startup.lock.unlock();
  mtrace(8, kSource, line, "init", true, "%s", text);
  startup.held.end();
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

}  // namespace

void init(std::string node_name, const std::function<void()>& on_signal, NodeType type,
          const std::string& agent_ip, bool install_signal_handler) {
  InitState& s = state();
  StartupLines startup{{}, std::unique_lock<std::mutex>(s.init_mutex)};
  // After a shutdown, also one that came first, the process stays without a
  // node.
  if (s.inited.load() || s.failed || detail::shutdownStarted()) return;
  platform::markForkedCopies();

  std::string ip = agent_ip;
  int node_type = type;

  std::string value;
  if (platform::getEnv("__QUOR_NODE_NAME__", &value) && !value.empty()) node_name = value;
  setNodeName(node_name);

  int number = 0;
  if (platform::getEnv("QUOR_WALL_TIME", &value)) {
    if (!parseInt(value, &number)) fatalStartup(startup, 319, "Invalid QUOR_WALL_TIME: \"%s\"", value.c_str());
    if (number == 1) Time::setType(WALL_TIME);
  }
  if (platform::getEnv("QUOR_SIM_TIME", &value)) {
    if (!parseInt(value, &number)) fatalStartup(startup, 332, "Invalid QUOR_SIM_TIME: \"%s\"", value.c_str());
    if (number == 1) Time::setType(SIM_TIME);
  }
  if (platform::getEnv("QUOR_AGENT_IP", &value) && !value.empty()) {
    ip = value;
    node_type = NODE_AGENT_TCP;
  }
  if (platform::getEnv("QUOR_AGENT_UDP", &value) && !value.empty()) {
    if (std::atoi(value.c_str()) == 1) node_type = NODE_AGENT_UDP;
  }
  detail::setNodeType(static_cast<NodeType>(node_type));

  if (node_type == NODE_DDS) {
    if (platform::getEnv("QUOR_DOMAIN_ID", &value) && !value.empty()) {
      static const std::regex kDomainId("^([A-Fa-f0-9]{2}[:]){5}[A-Fa-f0-9]{2}$");
      if (!std::regex_match(value, kDomainId)) {
        fatalStartup(startup, 369, "Invalid Invalid QUOR_DOMAIN_ID: \"%s\"", value.c_str());
      }
      std::string lower = value;
      for (char& c : lower) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
      }
      detail::setDomainID(lower);
    }
    if (!nh()->initNode(getNodeName(), ip)) fatalStartup(startup, 376, "initNode failed!");
  } else if (node_type == NODE_AGENT_TCP || node_type == NODE_AGENT_UDP) {
    // A failed first connection is not an error: the agent loop retries.
    nh()->initNode(getNodeName(), ip);
    startAgentLoop(ip);
  }

  if (!s.queue_started) {
    s.queue_started = true;
    detail::startCallbackQueueThread();
    // The middleware goes down before static objects are destroyed.
    detail::shutdownAtExit();
  }

  if (install_signal_handler) detail::installSignalHandlers(on_signal);

  mtrace(2, kSource, 418, "init", true, "BUILDTIME: \"%s\"", QUOR_BUILD_STAMP);
  mtrace(2, kSource, 421, "init", true, "VERSION: \"%s\"", QUOR_VERSION);
  mtrace(2, kSource, 424, "init", true, "QUOR_DOMAIN_ID: \"%s\"", getDomainID().c_str());
  mtrace(2, kSource, 427, "init", true, "QUOR_SIM_TIME: %d", Time::getType() == SIM_TIME ? 1 : 0);
  mtrace(2, kSource, 430, "init", true, "QUOR_WALL_TIME: %d", Time::getType() == WALL_TIME ? 1 : 0);

  s.statistics_subscriber =
      subscribe<quor_msgs::TopicStatistics>("/quorstatistics", onTopicStatistics, true, false, 1);

  s.inited = true;
}

bool isInited() { return state().inited.load(); }

}  // namespace quor
