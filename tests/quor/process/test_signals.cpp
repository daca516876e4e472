// Handled signals end in child processes: each case starts the middleware
// with a fake node, raises a signal and checks how the process ended and
// what it logged.
#include <gtest/gtest.h>
#include <signal.h>
#include <csignal>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "quor/process/init.h"
#include "tests/support/fake_node.h"
#include "tests/support/child_process.h"
#include "tests/support/process_probe.h"

namespace {

using testsupport::FakeNode;
using testsupport::runInChild;

constexpr auto kChildTimeout = std::chrono::seconds(40);

const std::map<std::string, std::string> kEnv = {{"QUOR_LOG_LEVEL", testsupport::kUnset},
                                                  {"__QUOR_NODE_NAME__", testsupport::kUnset},
                                                  {"QUOR_AGENT_IP", testsupport::kUnset},
                                                  {"QUOR_AGENT_UDP", testsupport::kUnset}};

FakeNode* startNode(const std::function<void()>& on_signal, bool install = true) {
  auto* node = new FakeNode();
  node->print_exit = true;
  quor::detail::setTestNodeHandle(node);
  quor::init("signode", on_signal, quor::NODE_DDS, "", install);
  return node;
}

// Keeps the child alive long enough for the watcher to act; a child that
// reaches the end failed to end by its signal.
int idle() {
  std::this_thread::sleep_for(std::chrono::seconds(20));
  return 42;
}


size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

const int kAllSignals[] = {SIGTERM, SIGSEGV, SIGABRT, SIGILL, SIGFPE, SIGINT};

TEST(Signals, WithoutCallbackEachSignalShutsDownAndEndsTheProcessByIt) {
  for (int sig : kAllSignals) {
    SCOPED_TRACE(sig);

    auto r = runInChild(
        [sig] {
          startNode({});
          ::raise(sig);
          return idle();
        },
        kChildTimeout, kEnv);

    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.exited) << "exit code " << r.exit_code << "\n" << r.out << r.err;
    EXPECT_EQ(r.signal, sig);
    const std::string head = "signode handle with " + std::to_string(sig) + ", pid: ";
    EXPECT_TRUE(r.out.find(head) != std::string::npos && r.out.find("begin.") != std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" end."), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("signal_callback"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("FAKE NODE EXIT"), std::string::npos) << r.out;
    EXPECT_LT(r.out.find("begin."), r.out.find("FAKE NODE EXIT")) << r.out;
  }
}

// The shutdown a signal without a callback runs releases whatever main
// waits on, and main then goes on to end the process itself, with exit
// status 0. Taken once, the signal ends the process all the same: each way
// of waiting, run many times, as the race between main and the watcher's
// final raise goes either way.
TEST(Signals, WithoutCallbackTheProcessEndsByTheSignalWhateverMainDoesMeanwhile) {
  constexpr int kRuns = 20;
  struct Wait {
    const char* how;
    void (*wait)();  // what main does once the signal is sent; ends in exit(0)
  };
  const Wait kWaits[] = {
      {"spin", [] {
         quor::spin();
         std::printf("SPIN RETURNED\n");
         std::exit(0);
       }},
      {"loop on the node's ok", [] {
         for (int i = 0; i < 20000 && quor::nh()->ok(); ++i) ::usleep(500);
         std::exit(0);
       }},
      {"loop on isShutdown", [] {
         for (int i = 0; i < 20000 && !quor::isShutdown(); ++i) ::usleep(500);
         std::exit(0);
       }},
      {"exit at once", [] { std::exit(0); }},
  };
  for (int sig : {SIGINT, SIGTERM}) {
    for (const Wait& w : kWaits) {
      SCOPED_TRACE(testing::Message() << "signal " << sig << ", main waits by " << w.how);
      int by_signal = 0;
      std::string last_failure;
      for (int run = 0; run < kRuns; ++run) {
        auto r = runInChild(
            [sig, &w] {
              startNode({});
              // Hooks of higher layers run on the watcher once the shutdown
              // has released main: a slow one holds the watcher back from
              // its final raise and makes the race main's to win.
              quor::addShutdownHook([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
              ::kill(::getpid(), sig);
              w.wait();
              return 42;
            },
            kChildTimeout, kEnv);
        if (!r.exited && r.signal == sig) {
          ++by_signal;
        } else {
          last_failure = testsupport::describe(r);
        }
      }
      EXPECT_EQ(by_signal, kRuns) << last_failure;
    }
  }
}

TEST(Signals, LinesNameTheProcessAndTheRaisingThread) {
  auto r = runInChild(
      [] {
        startNode({});
        std::printf("PID=%d TID=%d\n", static_cast<int>(getpid()), static_cast<int>(gettid()));
        std::fflush(stdout);
        ::raise(SIGTERM);
        return idle();
      },
      kChildTimeout, kEnv);

  ASSERT_EQ(r.signal, SIGTERM) << r.out;
  int pid = 0, tid = 0;
  const auto at = r.out.find("PID=");
  ASSERT_NE(at, std::string::npos) << r.out;
  ASSERT_EQ(std::sscanf(r.out.c_str() + at, "PID=%d TID=%d", &pid, &tid), 2) << r.out;
  const std::string want = "signode handle with 15, pid: " + std::to_string(pid) +
                           ", tid: " + std::to_string(tid) + " begin.";
  EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
}

TEST(Signals, AsynchronousSignalWithCallbackRunsItAndTheProcessGoesOn) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);

    auto r = runInChild(
        [sig] {
          FakeNode* node = startNode([] {
            std::printf("USER CALLBACK\n");
            std::fflush(stdout);
          });
          ::raise(sig);
          if (!testsupport::waitFor([] { return quor::isShutdown(); })) return 2;
          return node->exit_calls.load() == 1 ? 0 : 3;
        },
        kChildTimeout, kEnv);

    ASSERT_TRUE(r.exited) << r.signal << "\n" << r.out;
    EXPECT_EQ(r.exit_code, 0) << r.out;
    const auto begin = r.out.find("signal_callback begin.");
    const auto user = r.out.find("USER CALLBACK");
    const auto end = r.out.find("signal_callback end.");
    ASSERT_NE(begin, std::string::npos) << r.out;
    ASSERT_NE(user, std::string::npos) << r.out;
    ASSERT_NE(end, std::string::npos) << r.out;
    EXPECT_LT(begin, user);
    EXPECT_LT(user, end);
  }
}

TEST(Signals, FaultWithCallbackRunsItThenEndsTheProcessByTheFault) {
  for (int sig : {SIGSEGV, SIGABRT, SIGILL, SIGFPE}) {
    SCOPED_TRACE(sig);

    auto r = runInChild(
        [sig] {
          startNode([] {
            std::printf("USER CALLBACK\n");
            std::fflush(stdout);
          });
          ::raise(sig);
          std::printf("RETURNED INTO FAULTING CODE\n");
          std::fflush(stdout);
          return idle();
        },
        kChildTimeout, kEnv);

    EXPECT_FALSE(r.exited) << r.out;
    EXPECT_EQ(r.signal, sig);
    EXPECT_NE(r.out.find("USER CALLBACK"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("FAKE NODE EXIT"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("RETURNED INTO FAULTING CODE"), std::string::npos) << r.out;
  }
}

TEST(Signals, RealSegmentationFaultEndsTheProcess) {
  auto r = runInChild(
      [] {
        startNode({});
        volatile uintptr_t address = 16;
        *reinterpret_cast<volatile int*>(address) = 1;
        return idle();
      },
      kChildTimeout, kEnv);

  EXPECT_FALSE(r.exited) << r.out;
  EXPECT_EQ(r.signal, SIGSEGV);
  EXPECT_NE(r.out.find("signode handle with 11, pid: "), std::string::npos) << r.out;
}

TEST(Signals, SecondSignalIsIgnoredWithoutLogging) {
  auto r = runInChild(
      [] {
        startNode([] {});
        ::raise(SIGTERM);
        if (!testsupport::waitFor([] { return quor::isShutdown(); })) return 2;
        ::raise(SIGINT);
        ::raise(SIGTERM);
        return 0;
      },
      kChildTimeout, kEnv);

  ASSERT_TRUE(r.exited) << r.signal;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(count(r.out, "begin."), 2u) << r.out;  // the handling's begin and its callback's begin
  EXPECT_EQ(r.out.find("handle with 2,"), std::string::npos) << r.out;
}

// A shutdown whose node never finishes exiting: a termination request sent
// to the process, or a fault on one of its threads, still ends it.
TEST(Signals, SignalOrFaultWhileShutdownIsStuckStillEndsTheProcess) {
  struct Case {
    const char* what;
    int signal;
    bool to_process;  // kill() of the whole process rather than raise() on a thread
  };
  const Case kCases[] = {{"SIGTERM sent to the process", SIGTERM, true},
                         {"SIGSEGV on another thread", SIGSEGV, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    auto r = runInChild(
        [&c] {
          FakeNode* node = startNode({});
          node->block_exit = true;  // exit never returns
          std::thread sender([node, &c] {
            if (!testsupport::waitFor([node] { return node->exitStarted(); })) return;
            if (c.to_process) {
              kill(getpid(), c.signal);
            } else {
              ::raise(c.signal);
            }
          });
          sender.detach();
          quor::shutdown();
          return 42;
        },
        kChildTimeout, kEnv);

    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.exited) << r.exit_code;
    EXPECT_EQ(r.signal, c.signal);
  }
}

TEST(Signals, WithoutInstalledHandlerSignalsKeepTheirDefault) {
  auto r = runInChild(
      [] {
        startNode({}, false);
        ::raise(SIGTERM);
        return idle();
      },
      kChildTimeout, kEnv);

  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.out.find("handle with"), std::string::npos) << r.out;
}

TEST(Signals, LinesAppearEvenWhenTheSignalComesFromAnotherProcess) {
  auto r = runInChild(
      [] {
        startNode({});
        kill(getpid(), SIGINT);
        return idle();
      },
      kChildTimeout, kEnv);

  EXPECT_EQ(r.signal, SIGINT);
  EXPECT_NE(r.out.find("signode handle with 2, pid: "), std::string::npos) << r.out;
}

// The handler and its hand-off to the watcher thread are copied by fork(),
// the watcher thread is not. A copy that gets a signal ends by it, as if
// nothing were installed, and the parent (which the signal was not meant
// for) neither handles it nor goes down.
TEST(Signals, ForkedCopyEndsByItsOwnSignalAndTheParentGoesOn) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);

    auto r = runInChild(
        [sig] {
          FakeNode* node = startNode({});
          std::fflush(nullptr);
          const pid_t copy = ::fork();
          if (copy == 0) {
            for (int i = 0; i < 2000; ++i) ::usleep(10000);
            ::_exit(42);
          }
          if (copy < 0) return 2;
          ::kill(copy, sig);
          int status = 0;
          if (!testsupport::reapWithin(copy, &status, std::chrono::seconds(10))) return 3;
          if (!WIFSIGNALED(status) || WTERMSIG(status) != sig) return 4;
          if (quor::isShutdown() || node->exit_calls.load() != 0) return 5;
          std::printf("COPY ENDED BY ITS SIGNAL\n");
          std::fflush(stdout);
          // The parent's own handling is intact.
          ::raise(sig);
          return idle();
        },
        kChildTimeout, kEnv);

    EXPECT_FALSE(r.exited) << "exit code " << r.exit_code << "\n" << r.out << r.err;
    EXPECT_EQ(r.signal, sig);
    const auto copy_ended = r.out.find("COPY ENDED BY ITS SIGNAL");
    ASSERT_NE(copy_ended, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("handle with"), r.out.find("handle with", copy_ended)) << r.out;
    EXPECT_EQ(count(r.out, "begin."), 1u) << r.out;
  }
}

}  // namespace
