#include "quor/runtime/log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "quor/runtime/caller_id.h"
#include "quor/runtime/time.h"
#include "tests/support/child_process.h"
#include "tests/support/latch.h"

namespace {

using testsupport::ChildResult;
using testsupport::kUnset;
using testsupport::runInChild;

constexpr int kLevels[] = {1, 2, 3, 4, 8, 16};

using testsupport::linesOf;

// Levels whose marker line "level=<n>" reached standard output.
std::set<int> printedLevels(const std::string& out) {
  std::set<int> seen;
  std::regex marker(R"(level=(\d+)$)");
  for (const auto& line : linesOf(out)) {
    std::smatch m;
    if (std::regex_search(line, m, marker)) seen.insert(std::stoi(m[1]));
  }
  return seen;
}

// Logs every level once, forced to the screen, in a fresh process.
ChildResult logEveryLevel(const std::map<std::string, std::string>& env) {
  return runInChild(
      [] {
        for (int level : kLevels) quor::mtrace(level, "src/test", 1, "body", true, "level=%d", level);
        return 0;
      },
      std::chrono::seconds(10), env);
}

TEST(LogTest, LevelIndexFromEnvironmentFiltersLevels) {
  struct Case {
    const char* env;
    std::set<int> want;
  };
  const Case kCases[] = {
      {kUnset, {2, 3, 4, 8, 16}},
      {"1", {1, 2, 3, 4, 8, 16}},
      {"2", {2, 3, 4, 8, 16}},
      {"3", {4, 8, 16}},
      {"4", {8, 16}},
      {"5", {16}},
      {"0", {}},
      {"6", {}},
      {"-3", {}},
      {"abc", {}},
      {"", {}},
      {"3abc", {4, 8, 16}},
      {" 4", {8, 16}},
      {"99999999999999999999", {}},
      {"-99999999999999999999", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "QUOR_LOG_LEVEL=" << (c.env == kUnset ? "(unset)" : c.env));
    ChildResult sut = logEveryLevel({{"QUOR_LOG_LEVEL", c.env}, {"QUOR_LOG_SCREEN", kUnset}});
    ASSERT_TRUE(sut.exited && sut.exit_code == 0) << "exit " << sut.exit_code << ": " << sut.err;
    EXPECT_EQ(printedLevels(sut.out), c.want) << sut.out;
  }
}

TEST(LogTest, SetLevelOverridesAndNegativeRereadsEnvironment) {
  ChildResult sut = runInChild(
      [] {
        quor::set_quor_log_level(0);
        quor::mtrace(16, "src/test", 1, "body", true, "level=%d", 1000);
        quor::set_quor_log_level(1);
        quor::mtrace(1, "src/test", 1, "body", true, "level=%d", 1001);
        quor::set_quor_log_level(-1);  // back to QUOR_LOG_LEVEL=4
        quor::mtrace(4, "src/test", 1, "body", true, "level=%d", 1002);
        quor::mtrace(8, "src/test", 1, "body", true, "level=%d", 1003);
        return 0;
      },
      std::chrono::seconds(10), {{"QUOR_LOG_LEVEL", "4"}});
  ASSERT_TRUE(sut.exited && sut.exit_code == 0) << "exit " << sut.exit_code << ": " << sut.err;
  EXPECT_EQ(printedLevels(sut.out), (std::set<int>{1001, 1003})) << sut.out;
}

TEST(LogTest, ScreenOutputNeedsCallerOrEnvironment) {
  struct Case {
    const char* screen_env;
    bool to_screen;
    bool want_line;
  };
  const Case kCases[] = {
      {kUnset, false, false}, {kUnset, true, true}, {"1", false, true},  {"0", false, false},
      {"2", false, false},    {"yes", false, false}, {"1x", false, true}, {"99999999999", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "QUOR_LOG_SCREEN=" << (c.screen_env == kUnset ? "(unset)" : c.screen_env)
                                    << " to_screen=" << c.to_screen);
    bool to_screen = c.to_screen;
    ChildResult sut = runInChild(
        [to_screen] {
          quor::mtrace(4, "src/test", 1, "body", to_screen, "level=%d", 4);
          return 0;
        },
        std::chrono::seconds(10), {{"QUOR_LOG_SCREEN", c.screen_env}, {"QUOR_LOG_LEVEL", kUnset}});
    ASSERT_TRUE(sut.exited && sut.exit_code == 0) << "exit " << sut.exit_code << ": " << sut.err;
    EXPECT_EQ(printedLevels(sut.out).count(4), c.want_line ? 1u : 0u) << sut.out;
  }
}

TEST(LogTest, ConsoleLineHasDateLevelIdsFileLineClockAndText) {
  ChildResult sut = runInChild(
      [] {
        quor::mtrace(4, "os/threadpool", 117, "thread_loop", true, "%s timeescape %.2f ms", "pool", 61.5);
        return 0;
      },
      std::chrono::seconds(10), {{"QUOR_LOG_LEVEL", kUnset}});
  ASSERT_TRUE(sut.exited && sut.exit_code == 0) << "exit " << sut.exit_code << ": " << sut.err;
  std::vector<std::string> lines = linesOf(sut.out);
  ASSERT_EQ(lines.size(), 1u) << sut.out;
  std::regex format(
      R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} W/[^(]*\((\d+)/(\d+)\): threadpool\(117\) clk\(\d+\.(0|[1-9]\d*)\) pool timeescape 61\.50 ms$)");
  std::smatch m;
  EXPECT_TRUE(std::regex_match(lines[0], m, format)) << lines[0];
}

TEST(LogTest, ConsoleClockIsTheProcessClockWithoutLeadingZeros) {
  struct Case {
    uint32_t sec, nsec;
    const char* want;
  };
  const Case kCases[] = {{5, 1000, "clk(5.1000) "}, {0, 0, "clk(0.0) "}, {7, 999999999, "clk(7.999999999) "}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    uint32_t sec = c.sec, nsec = c.nsec;
    ChildResult sut = runInChild(
        [sec, nsec] {
          quor::Time::setType(quor::SIM_TIME);
          quor::Time::setTime(quor::Time(sec, nsec));
          quor::mtrace(2, "a.cpp", 1, "f", true, "x");
          return 0;
        },
        std::chrono::seconds(10), {{"QUOR_LOG_LEVEL", kUnset}});
    ASSERT_TRUE(sut.exited && sut.exit_code == 0) << "exit " << sut.exit_code << ": " << sut.err;
    EXPECT_NE(sut.out.find(std::string("a.cpp(1) ") + c.want + "x\n"), std::string::npos) << sut.out;
    // The date still comes from the wall clock, not from the simulated one.
    EXPECT_EQ(sut.out.rfind("1970-01-01", 0), std::string::npos) << sut.out;
  }
}

TEST(LogTest, LevelLetters) {
  struct Case {
    int level;
    char letter;
  };
  const Case kCases[] = {{1, 'D'}, {2, 'I'}, {3, 'D'}, {4, 'W'}, {8, 'E'}, {16, 'F'}, {17, 'D'}, {100, 'D'}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level);
    int level = c.level;
    ChildResult sut = runInChild(
        [level] {
          quor::mtrace(level, "a.cpp", 1, "f", true, "x");
          return 0;
        },
        std::chrono::seconds(10), {{"QUOR_LOG_LEVEL", "1"}});
    ASSERT_TRUE(sut.exited && sut.exit_code == 0) << "exit " << sut.exit_code << ": " << sut.err;
    std::regex letter(std::string(R"(^\S+ \S+ )") + c.letter + "/");
    EXPECT_TRUE(std::regex_search(sut.out, letter)) << sut.out;
  }
}

TEST(LogTest, LevelThreePassesIndexTwoAndIsDroppedByIndexThree) {
  struct Case {
    const char* index;
    bool want_line;
  };
  const Case kCases[] = {{"2", true}, {"3", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.index);
    ChildResult sut = runInChild(
        [] {
          quor::mtrace(3, "a.cpp", 1, "f", true, "level=%d", 3);
          return 0;
        },
        std::chrono::seconds(10), {{"QUOR_LOG_LEVEL", c.index}});
    ASSERT_TRUE(sut.exited && sut.exit_code == 0) << "exit " << sut.exit_code << ": " << sut.err;
    EXPECT_EQ(printedLevels(sut.out).count(3), c.want_line ? 1u : 0u) << sut.out;
  }
}

TEST(LogTest, FileNamePartOfSourcePath) {
  struct Case {
    const char* file;
    const char* want;
  };
  const Case kCases[] = {
      {"src/publisher/publisher.cpp", "publisher.cpp"},
      {"C:\\work\\quor\\src\\node_handle.cpp", "node_handle.cpp"},
      {"src\\mixed/dir\\file.cpp", "file.cpp"},
      {"D:file.cpp", "file.cpp"},
      {"plain.cpp", "plain.cpp"},
      {"os/threadpool", "threadpool"},
      {"dir/", ""},
      {"", ""},
      {nullptr, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file == nullptr ? "(null)" : c.file);
    const char* file = c.file;
    ChildResult sut = runInChild(
        [file] {
          quor::mtrace(2, file, 42, "f", true, "x");
          return 0;
        },
        std::chrono::seconds(10), {{"QUOR_LOG_LEVEL", kUnset}});
    ASSERT_TRUE(sut.exited && sut.exit_code == 0) << "exit " << sut.exit_code << ": " << sut.err;
    std::string want = std::string("): ") + c.want + "(42) clk(";
    EXPECT_NE(sut.out.find(want), std::string::npos) << sut.out;
  }
}

TEST(LogTest, LongTextIsCutAt255Characters) {
  ChildResult sut = runInChild(
      [] {
        std::string text(300, 'a');
        for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
        quor::mtrace(2, "a.cpp", 1, "f", true, "%s", text.c_str());
        return 0;
      },
      std::chrono::seconds(10), {{"QUOR_LOG_LEVEL", kUnset}});
  ASSERT_TRUE(sut.exited && sut.exit_code == 0) << "exit " << sut.exit_code << ": " << sut.err;
  std::string full(300, 'a');
  for (size_t i = 0; i < full.size(); ++i) full[i] = static_cast<char>('a' + i % 26);
  std::vector<std::string> lines = linesOf(sut.out);
  ASSERT_EQ(lines.size(), 1u) << sut.out;
  std::string want_tail = ") " + full.substr(0, 255);
  ASSERT_GE(lines[0].size(), want_tail.size());
  EXPECT_EQ(lines[0].substr(lines[0].size() - want_tail.size()), want_tail);
}

TEST(LogTest, NullFormatPrintsEmptyText) {
  ChildResult sut = runInChild(
      [] {
        quor::mtrace(2, "a.cpp", 1, nullptr, true, nullptr);
        return 0;
      },
      std::chrono::seconds(10), {{"QUOR_LOG_LEVEL", kUnset}});
  ASSERT_TRUE(sut.exited && sut.exit_code == 0) << "exit " << sut.exit_code << ": " << sut.err;
  std::regex empty_text(R"(a\.cpp\(1\) clk\(\d+\.\d+\) \n$)");
  EXPECT_TRUE(std::regex_search(sut.out, empty_text)) << sut.out;
}

TEST(LogTest, SetLogSizeNeverChangesTheTextLimit) {
  ChildResult sut = runInChild(
      [] {
        quor::set_quor_log_size(10);
        quor::set_quor_log_size(-4);
        quor::mtrace(2, "a.cpp", 1, "f", true, "%s", std::string(40, 'z').c_str());
        return 0;
      },
      std::chrono::seconds(10), {{"QUOR_LOG_LEVEL", kUnset}, {"QUOR_LOG_SIZE", "abc"}});
  ASSERT_TRUE(sut.exited && sut.exit_code == 0) << "exit " << sut.exit_code << ": " << sut.err;
  EXPECT_NE(sut.out.find(") " + std::string(40, 'z') + "\n"), std::string::npos) << sut.out;
}

}  // namespace

namespace {

// A sink that, like a failing transport, logs while it sends: once before it
// takes its (non-recursive) sending lock and once while it holds it.
std::atomic<int> g_sink_calls{0};
std::mutex g_send_lock;

void selfLoggingSink(const quor::LogLine& line) {
  quor::mtrace(1, "src/test_node", 9, "ok", false, "asked whether up");
  std::lock_guard<std::mutex> guard(g_send_lock);
  ++g_sink_calls;
  quor::mtrace(8, "src/test_node", 10, "log", true, "send failed for: %s", line.text);
}

TEST(LogSinkTest, LoggingFromInsideTheSinkNeitherRecursesNorDeadlocks) {
  ChildResult r = runInChild(
      [] {
        quor::setLogSink(selfLoggingSink);
        quor::mtrace(4, "src/app", 3, "main", false, "outer");
        quor::setLogSink(nullptr);
        std::printf("calls=%d\n", g_sink_calls.load());
        return 0;
      },
      std::chrono::seconds(10), {{"QUOR_LOG_LEVEL", "1"}, {"QUOR_LOG_SCREEN", kUnset}});

  ASSERT_FALSE(r.timed_out) << r.out;
  ASSERT_TRUE(r.exited && r.exit_code == 0) << "exit " << r.exit_code << ": " << r.err;
  std::vector<std::string> lines = linesOf(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"( E/[^(]*\(\d+/\d+\): test_node\(10\) clk\(\d+\.\d+\) send failed for: outer$)")))
      << lines[0];
  EXPECT_EQ(lines[1], "calls=1");
}

// A sink that keeps what it receives.
std::mutex g_lines_lock;
std::vector<std::string> g_lines;

void keepingSink(const quor::LogLine& line) {
  std::lock_guard<std::mutex> guard(g_lines_lock);
  std::ostringstream out;
  out << line.level << '|' << line.file << '|' << line.line << '|' << line.function << '|' << line.text;
  g_lines.push_back(out.str());
}

TEST(LogSinkTest, SinkGetsWhatPassesTheFilterAndNothingOnceRemoved) {
  quor::set_quor_log_level(3);
  quor::setLogSink(keepingSink);
  quor::mtrace(2, "src/a.cpp", 1, "f", false, "filtered");
  quor::mtrace(4, "C:\\w\\b.cpp", 7, nullptr, false, "kept %d", 7);
  quor::setLogSink(nullptr);
  quor::mtrace(8, "src/c.cpp", 9, "g", false, "after removal");
  quor::set_quor_log_level(-1);

  std::lock_guard<std::mutex> guard(g_lines_lock);
  EXPECT_EQ(g_lines, std::vector<std::string>({"4|b.cpp|7||kept 7"}));
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Replacing or removing the sink while it runs on another thread

// The test's latch: a sink that receives the line "hold" says so and waits
// until the test opens it (bounded, so a fault cannot hang the child).

testsupport::Latch g_latch;
// Set by a held sink when it is done: until then it still uses what the
// program would free once the sink is removed.
std::atomic<bool> g_held_sink_done{false};

void otherSink(const quor::LogLine&) {}

void heldSink(const quor::LogLine& line) {
  if (std::string(line.text) != "hold") return;
  g_latch.hold();
  g_held_sink_done = true;
}

// Replaces itself from inside its call (which does not wait for that call)
// and runs on.
void selfReplacingHeldSink(const quor::LogLine& line) {
  if (std::string(line.text) != "hold") return;
  quor::setLogSink(otherSink);
  g_latch.hold();
  g_held_sink_done = true;
}

struct SinkRemovalCase {
  const char* name;
  quor::LogSink held;
  quor::LogSink replacement;  // what the removers install
  int removers;
};

// In a child: the held sink runs on a thread of its own, then the removers
// start; the latch opens once they have had time to return early. Exit 0
// when every remover returned after the sink was done, 1 when one returned
// while it ran.
int removeWhileTheSinkRuns(const SinkRemovalCase& c) {
  quor::setLogSink(c.held);
  std::thread logger([] { quor::mtrace(4, "src/app", 1, "main", false, "hold"); });
  CHILD_CHECK(g_latch.waitHeld(), 10);
  std::atomic<int> returned{0};
  std::atomic<int> early{0};
  std::vector<std::thread> removers;
  for (int i = 0; i < c.removers; ++i) {
    removers.emplace_back([&] {
      quor::setLogSink(c.replacement);
      if (!g_held_sink_done.load()) ++early;
      ++returned;
    });
  }
  // The window in which a remover that does not wait returns.
  testsupport::waitFor([&] { return returned.load() == c.removers; }, std::chrono::milliseconds(300));
  g_latch.open();
  logger.join();
  for (auto& t : removers) t.join();
  return early.load() == 0 ? 0 : 1;
}

TEST(LogSinkTest, NoReplacementOrRemovalReturnsWhileAnEarlierSinkRunsOnAnotherThread) {
  const SinkRemovalCase kCases[] = {
      {"removal", heldSink, nullptr, 1},
      {"replacement", heldSink, otherSink, 1},
      {"two removals at once", heldSink, nullptr, 2},
      {"removal after the sink replaced itself and ran on", selfReplacingHeldSink, nullptr, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ChildResult r = runInChild([&c] { return removeWhileTheSinkRuns(c); }, std::chrono::seconds(30),
                               {{"QUOR_LOG_LEVEL", kUnset}, {"QUOR_LOG_SCREEN", kUnset}});
    ASSERT_FALSE(r.timed_out) << testsupport::describe(r);
    EXPECT_TRUE(r.exited && r.exit_code == 0) << (r.exit_code == 1 ? "returned while the sink ran: " : "")
                                              << testsupport::describe(r);
  }
}

}  // namespace

namespace {

// Lines held for the sink until a lock of the library goes reach it later
// than they were logged; each says whether the node was up when it was
// logged, so the node's own sink drops, as it always did, a line logged
// before the node was up (start-up's), and keeps one logged while it was.
std::atomic<bool> g_node_up{false};
bool probeNodeUp() { return g_node_up.load(); }

std::mutex g_marks_lock;
std::vector<std::string> g_marks;

void markingSink(const quor::LogLine& line) {
  std::lock_guard<std::mutex> guard(g_marks_lock);
  g_marks.push_back(std::string(line.text) + (quor::detail::lineLoggedWhileNodeDown() ? "|down" : "|up"));
}

TEST(LogSinkTest, AHeldLineTellsTheSinkWhetherTheNodeWasUpWhenItWasLogged) {
  quor::setNodeUpProbe(probeNodeUp);
  quor::setLogSink(markingSink);
  {
    quor::detail::SinkLinesAfterLocks hold;
    quor::mtrace(4, "src/a.cpp", 1, "f", false, "before up");
    g_node_up = true;
    quor::mtrace(4, "src/a.cpp", 2, "f", false, "while up");
  }
  quor::mtrace(4, "src/a.cpp", 3, "f", false, "not held");
  quor::setLogSink(nullptr);
  quor::setNodeUpProbe(nullptr);

  std::lock_guard<std::mutex> guard(g_marks_lock);
  EXPECT_EQ(g_marks, std::vector<std::string>({"before up|down", "while up|up", "not held|up"}));
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// A forked child logs, whatever the parent's other threads were doing

std::atomic<long> g_forked_sink_calls{0};

void countingSink(const quor::LogLine&) { ++g_forked_sink_calls; }

// How a forked child logs its one line.
enum class ChildLine {
  kSink,           // from the forking thread, to the sink
  kSinkAndScreen,  // the same, printed as well
  // the same, printed, on a simulated clock that a thread of the parent
  // sets all the time (a printed line reads the clock)
  kSinkAndScreenOnASimulatedClock,
  // from a thread the child starts (its first call takes a record), then
  // the child installs its sink again (a wait through the record for every
  // call of the earlier sinks: the parent's loggers were inside them)
  kNewThreadThenNewSink,
};

// A child forked from a thread that has not logged yet: its first line
// through the sink is that thread's first call.
pid_t forkALoggingChild(ChildLine how) {
  pid_t pid = -1;
  std::thread forker([&pid, how] {
    pid = fork();
    if (pid != 0) return;
    const long before = g_forked_sink_calls.load();
    if (how == ChildLine::kNewThreadThenNewSink) {
      std::thread([] { quor::mtrace(8, "src/copy", 1, "main", false, "from the forked copy"); }).join();
      quor::setLogSink(countingSink);
    } else {
      quor::mtrace(8, "src/copy", 1, "main", how != ChildLine::kSink, "from the forked copy");
    }
    _exit(g_forked_sink_calls.load() == before + 1 ? 0 : 3);
  });
  forker.join();
  return pid;
}

// Waits for `pid` at most `bound`; kills it when it is still running then.
// The child's exit status, or -1 when it was killed.
int reap(pid_t pid, std::chrono::milliseconds bound) {
  int status = 0;
  const bool ended = testsupport::waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, bound);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// In a child: threads log through a sink without pause, each line from a
// thread that begins, logs a few lines and ends (so every lock of a line,
// a thread's first and last included, is taken all the time), while up to
// kForks children are forked from fresh threads. Each child logs one line
// as `how` says and ends. When the child's line is printed, every line is
// printed as well (on a standard output that goes nowhere). Prints how many
// children hung and how many ended badly.
int forkWhileOthersLog(ChildLine how) {
  const bool to_screen = how == ChildLine::kSinkAndScreen || how == ChildLine::kSinkAndScreenOnASimulatedClock;
  constexpr int kForks = 300;
  constexpr int kLoggers = 4;
  constexpr int kHangsToStop = 5;
  if (to_screen && std::freopen("/dev/null", "w", stdout) == nullptr) return 10;
  quor::setLogSink(countingSink);
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int i = 0; i < kLoggers; ++i) {
    loggers.emplace_back([&stop, to_screen] {
      while (!stop.load()) {
        std::thread([to_screen] {
          for (int n = 0; n < 20; ++n) quor::mtrace(4, "src/parent", n, "work", to_screen, "line %d", n);
        }).join();
      }
    });
  }
  if (how == ChildLine::kSinkAndScreenOnASimulatedClock) {
    quor::Time::setType(quor::SIM_TIME);
    loggers.emplace_back([&stop] {
      for (uint32_t sec = 1; !stop.load(); ++sec) quor::Time::setTime(quor::Time(sec, 0));
    });
  }
  int hung = 0;
  int bad = 0;
  for (int i = 0; i < kForks && hung < kHangsToStop; ++i) {
    const pid_t pid = forkALoggingChild(how);
    if (pid < 0) {
      ++bad;
      continue;
    }
    const int status = reap(pid, std::chrono::seconds(5));
    if (status < 0) ++hung;
    if (status > 0) ++bad;
  }
  stop = true;
  for (auto& t : loggers) t.join();
  std::fprintf(stderr, "hung=%d bad=%d\n", hung, bad);
  return hung == 0 && bad == 0 ? 0 : 1;
}

TEST(LogSinkTest, AChildForkedWhileOtherThreadsLogLogsItsLineAndEnds) {
  const struct {
    ChildLine how;
    const char* name;
  } kCases[] = {
      {ChildLine::kSink, "lines to the sink"},
      {ChildLine::kSinkAndScreen, "lines to the sink and the console"},
      {ChildLine::kSinkAndScreenOnASimulatedClock, "lines to the sink and the console, on a simulated clock"},
      {ChildLine::kNewThreadThenNewSink, "a line from a thread of the child, then a new sink"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
#if defined(__SANITIZE_ADDRESS__)
    // A printed line, or a thread started in the child, takes memory from
    // the heap, and the address sanitizer's allocator (of this tool chain)
    // does not prepare for a fork: a child can wait for good on its lock,
    // whatever the library does.
    if (c.how != ChildLine::kSink) continue;
#endif
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer ends a forked child that starts a thread.
    if (c.how == ChildLine::kNewThreadThenNewSink) continue;
#endif
    const ChildLine how = c.how;
    ChildResult r = runInChild([how] { return forkWhileOthersLog(how); }, std::chrono::seconds(120),
                               {{"QUOR_LOG_LEVEL", kUnset}, {"QUOR_LOG_SCREEN", kUnset}});

    ASSERT_FALSE(r.timed_out) << testsupport::describe(r);
    EXPECT_TRUE(r.exited && r.exit_code == 0) << testsupport::describe(r);
  }
}

}  // namespace
