#include "quor/runtime/log.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/process.h"

namespace quor {

namespace {

// Both values are read without the lock on every call and may be read by
// detached threads while the process exits: plain atomics, never destroyed.
std::atomic<int> log_level_{-1};
std::atomic<int> log_size_{-1};

// Serialises the writes of both values and their first reading of the
// environment. Never destroyed, so a late log call during exit still finds it.
std::mutex& logLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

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

void loadLevel() {
  std::lock_guard<std::mutex> guard(logLock());
  if (log_level_.load(std::memory_order_relaxed) >= 0) return;
  int level = kDefaultLevelIndex;
  std::string value;
  if (platform::getEnv("QUOR_LOG_LEVEL", &value)) {
    // A value that is not a number silences logging, as it always has: the
    // variable was set, so the default does not apply.
    if (!leadingInt(value, &level)) level = 0;
  }
  log_level_.store(level, std::memory_order_relaxed);
}

void loadSize() {
  std::lock_guard<std::mutex> guard(logLock());
  if (log_size_.load(std::memory_order_relaxed) >= 0) return;
  int size = kDefaultSize;
  int from_env = 0;
  if (envInt("QUOR_LOG_SIZE", &from_env) && from_env > 0) size = from_env;
  log_size_.store(size, std::memory_order_relaxed);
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

bool screenRequested() {
  int value = 0;
  return envInt("QUOR_LOG_SCREEN", &value) && value == 1;
}

void printLine(int level, const std::string& file, int line, const char* text) {
  int64_t wall = platform::wallNanos();
  int64_t wall_sec = wall / 1000000000LL;
  int wall_ms = static_cast<int>((wall % 1000000000LL) / 1000000);
  std::tm local = platform::localTime(wall_sec);
  char date[32] = {0};
  std::strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &local);

  int64_t clk = platform::steadyNanos();
  unsigned long clk_sec = static_cast<unsigned long>(clk / 1000000000LL);
  unsigned long clk_nsec = static_cast<unsigned long>(clk % 1000000000LL);

  char head[160] = {0};
  std::snprintf(head, sizeof(head), "%s.%03d %c/%s(%d/%d): ", date, wall_ms, levelLetter(level), "",
                platform::processId(), platform::threadId());
  char tail[64] = {0};
  std::snprintf(tail, sizeof(tail), "(%d) clk(%lu.%lu) ", line, clk_sec, clk_nsec);

  std::string out;
  out.reserve(kTextBytes + 256);
  out += head;
  out += file;
  out += tail;
  out += text;
  out += '\n';
  // One write per line: lines of concurrent callers never mix.
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void mtrace(int level, const char* file, int line, const char* function, bool to_screen,
            const char* format, ...) {
  if (log_level_.load(std::memory_order_relaxed) < 0) loadLevel();
  if (log_size_.load(std::memory_order_relaxed) < 0) loadSize();
  if (!passes(log_level_.load(std::memory_order_relaxed), level)) return;

  char text[kTextBytes] = {0};
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
  }
  (void)function;

  if (!to_screen && !screenRequested()) return;
  try {
    printLine(level, fileNamePart(file), line, text);
  } catch (...) {
    // A log call never fails toward its caller.
  }
}

void set_quor_log_level(int level) {
  std::lock_guard<std::mutex> guard(logLock());
  log_level_.store(level, std::memory_order_relaxed);
}

void set_quor_log_size(int size) {
  if (size <= 0) return;
  std::lock_guard<std::mutex> guard(logLock());
  log_size_.store(size, std::memory_order_relaxed);
}

}  // namespace quor
