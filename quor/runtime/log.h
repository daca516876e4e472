#pragma once
// The one logging entry of the system. A line passes a process-wide level
// filter, goes to the installed sink (start-up installs one that hands a
// quor_msgs/Log record to the node once the node is up), and is printed on
// standard output when the caller or QUOR_LOG_SCREEN asks for it.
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

// Where lines go besides the console. Called on the logging thread; a line
// the sink itself logs (directly or through what it calls) reaches the
// console only, so a sink never recurses into itself or deadlocks on its own
// lock. What it throws stays inside mtrace.
using LogSink = void (*)(const LogLine& line);

// Installs the sink; null removes it. Any thread, any time.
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

}  // namespace quor
