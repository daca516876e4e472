#pragma once
// The one logging entry of the system. A line passes a process-wide level
// filter, goes to the installed sink (start-up installs one that hands a
// quor_msgs/Log record to the node once the node is up), and is printed on
// standard output when the caller or QUOR_LOG_SCREEN asks for it.
//
// QUOR_LOG_LEVEL and QUOR_LOG_SIZE are read by the first line;
// QUOR_LOG_SCREEN by the first line, again after the library changed the
// environment, and by a forked child's first line (a program's own setenv
// after its first line is not seen). So a line takes no lock that other
// logging threads take, and in a forked child the thread that forked logs
// without waiting for a lock that a thread of the parent held at the fork.
//
// Levels are the constants of quor_msgs/Log: 1 DEBUG, 2 INFO, 4 WARN,
// 8 ERROR, 16 FATAL. The level index (QUOR_LOG_LEVEL, default 2) picks what
// passes: 1 all, 2 INFO and above, 3 WARN and above, 4 ERROR and above,
// 5 FATAL only, anything else nothing.

#include <string>

#include "quor/runtime/export.h"

namespace quor {

// The named levels.
enum LogLevel : int {
  LOG_DEBUG = 1,
  LOG_INFO = 2,
  LOG_WARN = 4,
  LOG_ERROR = 8,
  LOG_FATAL = 16,
};

// One line that passed the level filter, as the sink receives it. `file` is
// already the file-name part; `text` is the formatted, cut text.
struct QUOR_EXPORT LogLine {
  int level;
  const std::string& file;
  int line;
  const char* function;  // never null
  const char* text;
};

// Where lines go besides the console. Called on the logging thread, with no
// lock of the library held. A line the sink itself logs (directly or
// through what it calls) reaches no sink, so a sink never recurses into
// itself or deadlocks on its own lock: it is printed on the console when
// its call forces it to the screen or QUOR_LOG_SCREEN is 1, and otherwise
// goes nowhere. What the sink throws stays inside mtrace. Handing a line
// to the sink takes no lock that other logging threads take.
using LogSink = void (*)(const LogLine& line);

// Installs the sink; null removes it. Any thread, any time, also from inside
// the sink. Once setLogSink returns, no earlier sink runs anywhere but on the
// caller's own thread, so whatever an earlier sink uses may go: the call
// waits, without a bound, for every call of every earlier sink on other
// threads, also those that an earlier replacement (made from inside its own
// call) did not wait for. It does not wait for a call on the caller's own
// thread (a sink that replaces itself), nor for one whose thread waits,
// directly or through others, for a call the caller is inside (the waits
// of the library go through one record of running calls, which breaks such
// cycles). The caller must not hold anything a running sink waits for; once
// the wait has lasted 3 s it warns once ("Blocked - log sink
// wait_completed timeout=3s") and goes on waiting.
QUOR_EXPORT void setLogSink(LogSink sink);

// `file` and `line` name the call site (only the file-name part of `file` is
// kept); `format` and the arguments follow printf. The text is cut at 255
// characters. Never fails toward the caller and may be called from any thread.
QUOR_EXPORT void mtrace(int level, const char* file, int line, const char* function, bool to_screen,
            const char* format, ...) __attribute__((format(printf, 6, 7)));

// Sets the level index. 0 silences all logging; a negative value makes the
// next mtrace call read QUOR_LOG_LEVEL again.
QUOR_EXPORT void set_quor_log_level(int level);

// Stores the log size; 0 or less is ignored. The text limit stays 255
// characters whatever is stored.
QUOR_EXPORT void set_quor_log_size(int size);

namespace detail {

// While one stands on a thread, the lines that thread logs still reach the
// console at once, but reach the sink only when the outermost one on the
// thread ends. Code of the library that may log while it holds a lock of
// its own declares one before that lock: the sink, user code, then runs
// after the lock is let go, and may take that lock itself, or wait for a
// thread that takes it, without a deadlock.
//
// A held line reaches the sink later than it was logged; the node's own sink
// keeps what it did for a line logged while the node was not up (it drops
// it) by asking lineLoggedWhileNodeDown().
class QUOR_EXPORT SinkLinesAfterLocks {
 public:
  SinkLinesAfterLocks();
  ~SinkLinesAfterLocks();
  SinkLinesAfterLocks(const SinkLinesAfterLocks&) = delete;
  SinkLinesAfterLocks& operator=(const SinkLinesAfterLocks&) = delete;

  // Ends this one now, as its end of scope would (which then does nothing):
  // when it is the outermost, the lines held so far go to the sink, in the
  // order they were logged, and later lines of the thread go straight to
  // it. For a caller that let its locks go before it ends the process with
  // exit(), which does not unwind: the exit handlers' and static objects'
  // lines then reach the sink.
  void end();

 private:
  bool outermost_;
  bool ended_ = false;
};

// True while the sink runs on a held line that was logged while the node
// was not up (the probe of time.h).
QUOR_EXPORT bool lineLoggedWhileNodeDown();

// True when a line of `level` passes the level filter now: for a record of
// the node's own that goes to its peer by another road than the sink.
QUOR_EXPORT bool levelPasses(int level);

}  // namespace detail

}  // namespace quor
