// Hooks that higher layers register to learn that the node has stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quor/process/init.h"
#include "tests/support/child_process.h"

namespace {

using testsupport::describe;
using testsupport::runInChild;

// Registered before the shutdown: each runs once, on the first shutdown,
// after the node was told to exit; later shutdowns run none again. One
// registered afterwards runs at once. An empty one is ignored.
TEST(ShutdownHooks, RunOnceWhenTheNodeStopsOrAtOnceAfterwards) {
  const auto r = runInChild([] {
    static std::atomic<int> first{0}, second{0}, late{0};
    static std::atomic<bool> node_was_up{false};
    quor::addShutdownHook([] {
      ++first;
      node_was_up = quor::nh()->ok();
    });
    quor::addShutdownHook([] { ++second; });
    quor::addShutdownHook({});
    if (first != 0 || second != 0) return 1;
    quor::shutdown();
    quor::shutdown();
    if (first != 1 || second != 1) return 2;
    if (node_was_up) return 3;
    quor::addShutdownHook([] { ++late; });
    if (late != 1) return 4;
    quor::shutdown();
    return first == 1 && second == 1 && late == 1 ? 0 : 5;
  });

  EXPECT_TRUE(r.exited && r.exit_code == 0) << describe(r);
}

// Hooks registered from another thread while the shutdown runs are either
// taken by it or run at once: none is lost, none runs twice.
TEST(ShutdownHooks, NoneIsLostWhenRegisteredDuringTheShutdown) {
  const auto r = runInChild([] {
    constexpr int kHooks = 2000;
    static std::atomic<int> runs[kHooks];
    std::thread registrar([] {
      for (int i = 0; i < kHooks; ++i) quor::addShutdownHook([i] { ++runs[i]; });
    });
    quor::shutdown();
    registrar.join();
    quor::shutdown();
    for (const auto& count : runs) {
      if (count.load() != 1) return 1;
    }
    return 0;
  });

  EXPECT_TRUE(r.exited && r.exit_code == 0) << describe(r);
}

}  // namespace
