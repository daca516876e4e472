// The log sink start-up installs: lines become quor_msgs/Log records handed
// to the process's node while it is up.
#include "quor/process/log_record.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "quor/msgs/quor_msgs/log.h"
#include "quor/node/process_node.h"
#include "quor/process/init.h"
#include "quor/process/shutdown.h"
#include "quor/runtime/caller_id.h"
#include "quor/runtime/log.h"
#include "quor/runtime/time.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_node.h"

namespace {

using testsupport::ChildResult;
using testsupport::kUnset;
using testsupport::runInChild;

using testsupport::linesOf;

}  // namespace

namespace {

// Puts `node` behind quor::nh() and fixes the level index for one case.
class LogRecordTest : public testing::Test {
 protected:
  // Level 1 lets every level these cases log through. markInited stands in for quor::init, so no
  // child process is needed.
  void SetUp() override {
    quor::set_quor_log_level(1);
    node.markInited("recorder");
    quor::detail::setTestNodeHandle(&node);
  }
  void TearDown() override {
    // Detached first, because the fixture's node is destroyed right after TearDown.
    quor::detail::setTestNodeHandle(nullptr);
    quor::set_quor_log_level(-1);
  }
  testsupport::FakeNode node;
};

TEST_F(LogRecordTest, RecordCarriesTheLineAndItsSource) {
  quor::Time before = quor::Time::now();

  // The Windows-style path must come out as "publisher.cpp", and the printf-style arguments are
  // expanded into the message.
  quor::mtrace(4, "C:\\work\\quor\\src\\publisher.cpp", 77, "publish", false, "value %d of %s", 5, "x");

  quor::Time after = quor::Time::now();
  auto records = node.records();
  ASSERT_EQ(records.size(), 1u);
  const quor::quor_msgs::Log& sut = *records[0];
  // A fresh record has sequence 0, an empty frame_id and no topics. Its stamp lies between the two
  // times taken around the call.
  EXPECT_EQ(sut.header.seq, 0u);
  EXPECT_EQ(sut.header.frame_id, "");
  EXPECT_LE(before, sut.header.stamp);
  EXPECT_LE(sut.header.stamp, after);
  EXPECT_EQ(sut.level, 4);
  EXPECT_EQ(sut.name, quor::getNodeName());
  EXPECT_EQ(sut.msg, "value 5 of x");
  EXPECT_EQ(sut.file, "publisher.cpp");
  EXPECT_EQ(sut.function, "publish");
  EXPECT_EQ(sut.line, 77u);
  EXPECT_TRUE(sut.topics.empty());
  // pid and tid are those of the calling process and thread.
  EXPECT_EQ(sut.pid, static_cast<uint64_t>(platform::processId()));
  EXPECT_EQ(sut.tid, static_cast<uint64_t>(platform::threadId()));
}

TEST_F(LogRecordTest, RecordFileIsTheFileNamePart) {
  struct Case {
    const char* file;
    const char* want;
  };
  // The file name is the part after the last '/', '\\' or ':'. A path without a separator is kept
  // whole, and a null file gives "".
  const Case kCases[] = {
      {"src/publisher/publisher.cpp", "publisher.cpp"},
      {"C:\\a\\b\\node_handle.cpp", "node_handle.cpp"},
      {"c:file.cpp", "file.cpp"},
      {"os/threadpool", "threadpool"},
      {nullptr, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file == nullptr ? "(null)" : c.file);
    // Counts records from earlier cases, since the fixture's node persists across the loop.
    size_t seen = node.records().size();

    quor::mtrace(2, c.file, 1, "f", false, "x");

    auto records = node.records();
    ASSERT_EQ(records.size(), seen + 1);
    EXPECT_EQ(records.back()->file, c.want);
  }
}

TEST_F(LogRecordTest, RecordLevelKeepsTheLowEightBits) {
  struct Case {
    int level;
    int8_t want;
  };
  // The level is stored as int8_t. For example, 300 = 256 + 44 becomes 44, 128 wraps to -128, and
  // -1 stays -1.
  const Case kCases[] = {{1, 1}, {16, 16}, {3, 3}, {300, 44}, {128, -128}, {-1, -1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.level);
    size_t seen = node.records().size();

    quor::mtrace(c.level, "a.cpp", 1, "f", false, "x");

    auto records = node.records();
    ASSERT_EQ(records.size(), seen + 1);
    EXPECT_EQ(records.back()->level, c.want);
  }
}

TEST_F(LogRecordTest, LongTextIsCutAt255CharactersInTheRecord) {
  std::string text(300, 'q');
  // Index 254 is the last character kept, so the marker shows the cut falls exactly after 255
  // characters.
  text[254] = 'L';

  quor::mtrace(2, "a.cpp", 1, "f", false, "%s", text.c_str());

  auto records = node.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->msg, text.substr(0, 255));
}

// Three reasons for no record: the node is flagged down, level 3 filters level 2, and level 0
// filters even level 16.
TEST_F(LogRecordTest, NoRecordWhileTheNodeIsDownOrTheLevelIsFiltered) {
  node.down = true;
  quor::mtrace(8, "a.cpp", 1, "f", false, "down");
  node.down = false;
  quor::set_quor_log_level(3);
  quor::mtrace(2, "a.cpp", 1, "f", false, "filtered");
  quor::set_quor_log_level(0);
  quor::mtrace(16, "a.cpp", 1, "f", false, "silenced");

  EXPECT_TRUE(node.records().empty());
}

TEST_F(LogRecordTest, ManyThreadsLogAtOnce) {
  std::vector<std::thread> callers;

  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([t] {
      for (int i = 0; i < 200; ++i) quor::mtrace(2, "a.cpp", i, "f", false, "thread %d line %d", t, i);
    });
  }
  for (auto& c : callers) c.join();

  // 4 threads × 200 lines = 800 records, so none may be lost or duplicated.
  EXPECT_EQ(node.records().size(), 800u);
}

// on_ok logs while the record path checks whether the node is up. on_log logs while holding a
// non-recursive lock. If the inner lines were handed to the node again, the lock would deadlock or
// on_log would recurse. calls=1 shows each happened once.
TEST(LogReentryTest, LoggingFromInsideTheNodeNeitherRecursesNorDeadlocks) {
  ChildResult r = runInChild(
      [] {
        // A node whose transport logs its own sending, as a failing
        // transport does, while it holds its (non-recursive) sending lock.
        testsupport::FakeNode node;
        node.markInited("self_logging");
        std::mutex send_lock;
        std::atomic<int> calls{0};
        node.on_ok = [] { quor::mtrace(1, "src/test_node", 9, "ok", false, "asked whether up"); };
        node.on_log = [&](const quor::quor_msgs::Log& record) {
          std::lock_guard<std::mutex> guard(send_lock);
          ++calls;
          quor::mtrace(8, "src/test_node", 10, "log", true, "send failed for: %s", record.msg.c_str());
        };
        quor::detail::setTestNodeHandle(&node);
        quor::mtrace(4, "src/app", 3, "main", false, "outer");
        quor::detail::setTestNodeHandle(nullptr);
        std::printf("calls=%d\n", calls.load());
        return 0;
      },
      std::chrono::seconds(10), {{"QUOR_LOG_LEVEL", "1"}, {"QUOR_LOG_SCREEN", kUnset}});

  ASSERT_FALSE(r.timed_out) << r.out;
  ASSERT_TRUE(r.exited && r.exit_code == 0) << "exit " << r.exit_code << ": " << r.err;
  std::vector<std::string> lines = linesOf(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  // The line must carry level letter E, a pid/tid pair, the file name part with its line, a clk
  // time, and end with the outer message.
  EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"( E/[^(]*\(\d+/\d+\): test_node\(10\) clk\(\d+\.\d+\) send failed for: outer$)")))
      << lines[0];
  EXPECT_EQ(lines[1], "calls=1");
}

}  // namespace

namespace {

// A child of a process whose DDS node is up, forked from a fresh thread
// while the parent's threads log without pause through the node's sink
// (every line takes the node's log lock and its logging pool's queue):
// the child logs one line and ends. The node is the parent's, and the copy
// has none of its threads. Prints how many children hung.
int forkWhileTheNodeLogs() {
  // Up to 200 forks, stopping early once 3 children have hung.
  constexpr int kForks = 200;
  constexpr int kLoggers = 4;
  constexpr int kHangsToStop = 3;
  quor::init("fork_logger", {}, quor::NODE_DDS, "", false);
  CHILD_CHECK(quor::nh() != nullptr && quor::nh()->ok(), 10);
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int i = 0; i < kLoggers; ++i) {
    loggers.emplace_back([&stop] {
      for (int n = 0; !stop.load(); ++n) quor::mtrace(4, "src/parent", n, "work", false, "line %d", n);
    });
  }
  int hung = 0;
  for (int i = 0; i < kForks && hung < kHangsToStop; ++i) {
    pid_t pid = -1;
    // The fork happens from a short-lived thread, so the copy has only that thread and none of the
    // loggers or node threads.
    std::thread([&pid] {
      pid = fork();
      if (pid != 0) return;
      quor::mtrace(8, "src/copy", 1, "main", false, "from the forked copy");
      // _exit skips exit handlers and static destructors, so a hang can only come from the single
      // mtrace call.
      _exit(0);
    }).join();
    CHILD_CHECK(pid > 0, 11);
    int status = 0;
    // The child is polled every 1 ms without blocking. After 5 s it is killed, reaped and counted
    // as hung.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waitpid(pid, &status, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ++hung;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The loggers stop before shutdown, so no thread is logging while the node goes down.
  stop = true;
  for (auto& t : loggers) t.join();
  // Written to stderr so describe(r) shows the count when the test fails.
  std::fprintf(stderr, "hung=%d\n", hung);
  quor::shutdown();
  return hung == 0 ? 0 : 1;
}

TEST(LogRecordFork, AChildForkedWhileTheNodesThreadsLogLogsItsLineAndEnds) {
  // 120 s covers up to 200 forks plus three 5-second waits for hung children.
  ChildResult r = runInChild(forkWhileTheNodeLogs, std::chrono::seconds(120),
                             {{"QUOR_LOG_LEVEL", "1"}, {"QUOR_LOG_SCREEN", kUnset}});

  ASSERT_FALSE(r.timed_out) << testsupport::describe(r);
  EXPECT_TRUE(r.exited && r.exit_code == 0) << testsupport::describe(r);
}

}  // namespace
