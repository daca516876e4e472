#include "quor/runtime/log.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/process.h"
#include "quor/runtime/call_record.h"
#include "quor/runtime/caller_id.h"
#include "quor/runtime/contain.h"
#include "quor/runtime/thread_pool.h"
#include "quor/runtime/time.h"

namespace quor {

namespace {

// Both values are read on every call and may be read by detached threads
// while the process exits: plain atomics, never destroyed. A log line takes
// no lock to read them: a forked child, whose parent's other threads may
// have held any lock at the fork, logs all the same. -1: not read yet.
std::atomic<int> log_level_{-1};
std::atomic<int> log_size_{-1};

constexpr int kDefaultLevelIndex = 2;
constexpr int kDefaultSize = 256;
constexpr size_t kTextBytes = 256;

// The leading decimal integer of `text`, as atoi reads it (leading blanks,
// an optional sign, digits up to the first other character). False when
// there is no digit or the number does not fit an int: such a value is not a
// number at all.
bool leadingInt(const std::string& text, int* out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(begin, &end, 10);
  if (end == begin) return false;
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

// Value of an environment variable read as a number; false when unset or not
// a number.
bool envInt(const char* name, int* out) {
  std::string value;
  if (!platform::getEnv(name, &value)) return false;
  return leadingInt(value, out);
}

// Stores what the environment says unless a setter came first: a value set
// while the environment was read wins, as it would had it come after.
void loadLevel() {
  int level = kDefaultLevelIndex;
  std::string value;
  if (platform::getEnv("QUOR_LOG_LEVEL", &value)) {
    // A value that is not a number silences logging, as it always has: the
    // variable was set, so the default does not apply.
    if (!leadingInt(value, &level)) level = 0;
  }
  int unread = -1;
  log_level_.compare_exchange_strong(unread, level, std::memory_order_relaxed);
}

void loadSize() {
  int size = kDefaultSize;
  int from_env = 0;
  if (envInt("QUOR_LOG_SIZE", &from_env) && from_env > 0) size = from_env;
  int unread = -1;
  log_size_.compare_exchange_strong(unread, size, std::memory_order_relaxed);
}

bool passes(int index, int level) {
  switch (index) {
    case 1: return true;
    case 2: return level >= 2;
    case 3: return level >= 4;
    case 4: return level >= 8;
    case 5: return level >= 16;
    default: return false;
  }
}

char levelLetter(int level) {
  switch (level) {
    case 2: return 'I';
    case 4: return 'W';
    case 8: return 'E';
    case 16: return 'F';
    default: return 'D';
  }
}

// The file-name part of a source path written with either separator; a
// drive name in front of a bare file name goes too.
std::string fileNamePart(const char* file) {
  if (file == nullptr) return std::string();
  std::string path(file);
  size_t cut = path.find_last_of("/\\");
  if (cut != std::string::npos) return path.substr(cut + 1);
  bool drive = path.size() >= 2 && path[1] == ':' &&
               ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  return drive ? path.substr(2) : path;
}

// QUOR_LOG_SCREEN as last read, with the environment's version at that
// reading: (version << 1) | asked. Read again only when the environment
// moved on, so a line takes no lock that every logging thread shares.
// A program's own setenv after its first line is therefore not seen.
std::atomic<uint64_t> screen_reading{~uint64_t(0)};

bool screenRequested() {
  const uint64_t version = platform::environmentVersion();
  const uint64_t reading = screen_reading.load(std::memory_order_relaxed);
  if (reading != ~uint64_t(0) && (reading >> 1) == version) return (reading & 1) != 0;
  int value = 0;
  const bool asked = envInt("QUOR_LOG_SCREEN", &value) && value == 1;
  // One store of both halves: two threads reading across a change leave a
  // pair that belongs together, and an older pair is read again.
  screen_reading.store((version << 1) | (asked ? 1 : 0), std::memory_order_relaxed);
  return asked;
}

// Set while this thread is inside the sink (handing a record to the node,
// asking the node whether it is up): a transport that logs its own failure
// then reaches the console only, instead of recursing into itself or
// deadlocking on its own lock.
thread_local bool publishing = false;

class PublishingGuard {
 public:
  PublishingGuard() { publishing = true; }
  ~PublishingGuard() { publishing = false; }
  PublishingGuard(const PublishingGuard&) = delete;
  PublishingGuard& operator=(const PublishingGuard&) = delete;
};

// One installation of a sink: each begins a new generation. Never changed
// once published, never freed (an installation costs these few bytes), so
// a line that read an earlier one may still look at it.
struct Installed {
  LogSink sink;
  uint64_t generation;
  // The installation it replaced: every installation stays reachable from
  // the slot, as memory kept on purpose rather than lost.
  const Installed* earlier;
};

// The current installation. A call of the sink is a call in the record of
// running calls named (slot, generation). A line reads the installation,
// names the call, and then reads the slot again: it calls the sink only if
// the installation is still the one it named, else it leaves and takes the
// newer one. setLogSink swaps the installation and then waits through the
// record for the calls of every earlier generation. Between each side's
// store (the name, the swap) and its read (the slot, the records) stands a
// seq_cst fence. Of the two fences, if the swap's comes first in their
// single order, the line's second read sees the swap (or a later one) and
// the line does not call the sink it named; if the line's comes first, the
// wait reads the name (or a later store of that thread's record: the call
// ended). So no call of an earlier sink can start unseen by the wait, and
// a line takes no lock that other lines take: threads that log at once
// share only reads while nobody replaces the sink.
struct SinkSlot {
  std::atomic<const Installed*> current;
};

// No sink, the generation before the first installation.
constexpr Installed kNoSink{nullptr, 0, nullptr};

// Constant-initialized, never destroyed (detached threads may log while the
// process exits), and never caught half made by a fork.
SinkSlot g_sink_slot{{&kNoSink}};

SinkSlot& sinkSlot() { return g_sink_slot; }

void toSink(int level, const std::string& file, int line, const char* function, const char* text) {
  SinkSlot& slot = sinkSlot();
  const Installed* named = slot.current.load(std::memory_order_acquire);
  for (;;) {
    if (named->sink == nullptr) return;
    detail::enterCall(&slot, named->generation);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const Installed* const now = slot.current.load(std::memory_order_acquire);
    if (now == named) break;
    detail::leaveCall(&slot, named->generation);
    named = now;
  }
  // Ends the call also when the sink throws or ends the thread.
  struct Leave {
    const SinkSlot* slot;
    uint64_t generation;
    ~Leave() { detail::leaveCall(slot, generation); }
  } leave{&slot, named->generation};
  PublishingGuard guard;
  named->sink(LogLine{level, file, line, function != nullptr ? function : "", text});
}

// A line kept for the sink while this thread holds a lock of the library.
struct HeldLine {
  int level;
  std::string file;
  int line;
  std::string function;
  std::string text;
  bool node_was_up;
};

// This thread's holds: how many stand, and the lines they keep (made with
// the first line kept, freed when the outermost hold ends). Plain pointers
// and counts, so a log call made while the thread's other objects go at its
// end finds them valid.
thread_local int held_depth = 0;
thread_local std::vector<HeldLine>* held_lines = nullptr;
// Set while a held line logged with the node down is handed to the sink.
thread_local bool handing_line_of_node_down = false;

void printLine(int level, const std::string& file, int line, const char* text) {
  Time wall = Time::WallTime();
  std::tm local = platform::localTime(static_cast<int64_t>(wall.sec));
  char date[32] = {0};
  std::strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &local);
  Time clk = Time::now();

  char head[64] = {0};
  std::snprintf(head, sizeof(head), "%s.%03d %c/", date, static_cast<int>(wall.nsec / 1000000), levelLetter(level));
  char ids[64] = {0};
  std::snprintf(ids, sizeof(ids), "(%d/%d): ", platform::processId(), platform::threadId());
  char tail[80] = {0};
  std::snprintf(tail, sizeof(tail), "(%d) clk(%u.%u) ", line, static_cast<unsigned>(clk.sec),
                static_cast<unsigned>(clk.nsec));

  std::string out;
  out.reserve(kTextBytes + 256);
  out += head;
  out += getNodeName();
  out += ids;
  out += file;
  out += tail;
  out += text;
  out += '\n';
  // One write per line: lines of concurrent callers never mix.
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// Runs one step of a log call and keeps what it throws from the caller.
template <class Step>
void quietly(Step&& step) {
  runContained(step, [](const char*) {});
}

}  // namespace

void mtrace(int level, const char* file, int line, const char* function, bool to_screen,
            const char* format, ...) {
  if (!detail::levelPasses(level)) return;
  if (log_size_.load(std::memory_order_relaxed) < 0) loadSize();

  char text[kTextBytes] = {0};
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
  }
  // A log call never fails toward its caller: whatever the sink, the clocks
  // or the allocator throw ends here.
  std::string file_name;
  quietly([&] { file_name = fileNamePart(file); });
  if (!publishing) {
    if (held_depth > 0) {
      quietly([&] {
        if (held_lines == nullptr) held_lines = new std::vector<HeldLine>();
        held_lines->push_back(
            HeldLine{level, file_name, line, function != nullptr ? function : "", text, nodeUpNow()});
      });
    } else {
      quietly([&] { toSink(level, file_name, line, function, text); });
    }
  }
  if (!to_screen && !screenRequested()) return;
  quietly([&] { printLine(level, file_name, line, text); });
}

void setLogSink(LogSink sink) {
  SinkSlot& slot = sinkSlot();
  const Installed* replaced = slot.current.load(std::memory_order_acquire);
  Installed* const installed = new Installed{sink, 0, nullptr};
  do {
    installed->generation = replaced->generation + 1;
    installed->earlier = replaced;
  } while (!slot.current.compare_exchange_weak(replaced, installed, std::memory_order_acq_rel,
                                                std::memory_order_acquire));
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // Every generation up to the replaced one: an earlier replacement made
  // from inside a sink's call did not wait for that call. The warning is
  // itself a line: from inside a sink it reaches no sink, and otherwise it
  // goes to the new sink, of a generation not waited for here, as any line
  // of this thread would once this returns.
  detail::waitForOthers(&slot, 0, replaced->generation,
                        [] { ThreadPool::reportBlocked("log sink", detail::kLongWaitSeconds); });
}

void set_quor_log_level(int level) { log_level_.store(level < 0 ? -1 : level, std::memory_order_relaxed); }

void set_quor_log_size(int size) {
  if (size <= 0) return;
  log_size_.store(size, std::memory_order_relaxed);
}

namespace detail {

namespace {

void handOverHeldLines() {
  std::unique_ptr<std::vector<HeldLine>> lines(held_lines);
  held_lines = nullptr;
  if (!lines) return;
  for (const HeldLine& l : *lines) {
    handing_line_of_node_down = !l.node_was_up;
    quietly([&] { toSink(l.level, l.file, l.line, l.function.c_str(), l.text.c_str()); });
    handing_line_of_node_down = false;
  }
}

}  // namespace

SinkLinesAfterLocks::SinkLinesAfterLocks() : outermost_(held_depth == 0) { ++held_depth; }

SinkLinesAfterLocks::~SinkLinesAfterLocks() { end(); }

void SinkLinesAfterLocks::end() {
  if (ended_) return;
  ended_ = true;
  --held_depth;
  if (outermost_) handOverHeldLines();
}

bool lineLoggedWhileNodeDown() { return handing_line_of_node_down; }

bool levelPasses(int level) {
  if (log_level_.load(std::memory_order_relaxed) < 0) loadLevel();
  return passes(log_level_.load(std::memory_order_relaxed), level);
}

}  // namespace detail

}  // namespace quor
