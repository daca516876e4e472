// The record of running calls at its edges: cycles of waits through a
// thread deeper than the calls its record names, and the report of a long
// wait, which must not speak for a wait started inside it.
#include "quor/runtime/call_record.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "tests/support/child_process.h"

namespace {

using namespace std::chrono_literals;
using quor::detail::CallId;
using quor::detail::InsideCall;
using testsupport::runInChild;
using testsupport::waitFor;

// Objects whose calls the scenarios make; only their addresses count.
const char kX = 0;
const char kY = 0;
const char kFiller = 0;

// Calls `body` from inside `depth` nested calls of an unrelated object.
void nested(int depth, const std::function<void()>& body) {
  if (depth == 0) {
    body();
    return;
  }
  InsideCall filler(&kFiller, static_cast<CallId>(depth));
  nested(depth - 1, body);
}

// Two threads each inside one call wait for the other's call: A inside X
// waits for Y, B inside Y waits for X. Either thread may sit below more
// calls than its record names, so the other sees it only as possibly inside
// its site; it surely waits, though, for a call the other is inside, and can
// never go on first. One of them must go on, whoever waits first.
TEST(CallRecord, ACycleThroughAThreadDeeperThanItsNamedCallsEnds) {
  struct Case {
    const char* name;
    int depth_a, depth_b;
    bool a_waits_first;
  };
  const Case kCases[] = {
      {"deep A waits first", 300, 0, true},
      {"deep A waits second", 300, 0, false},
      {"both deep", 300, 300, true},
      {"A just past the named calls", 256, 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto result = runInChild(
        [&c] {
          std::atomic<int> inside{0};
          std::atomic<int> done{0};
          std::atomic<bool> a_waiting{false};
          auto party = [&](int depth, const char* own, const char* other, bool first) {
            nested(depth, [&] {
              InsideCall call(own, 1);
              ++inside;
              waitFor([&] { return inside.load() == 2; }, 10s);
              // The second waits once the first surely sleeps in its wait.
              if (!first) waitFor([&] { return a_waiting.load(); }, 10s);
              if (first) a_waiting = true;
              quor::detail::waitForOthers(other, 1, 1);
            });
            ++done;
          };
          std::thread a([&] { party(c.depth_a, &kX, &kY, c.a_waits_first); });
          std::thread b([&] { party(c.depth_b, &kY, &kX, !c.a_waits_first); });
          const bool ended = waitFor([&] { return done.load() == 2; }, 10s);
          if (!ended) {
            std::printf("the cycle did not end\n");
            std::fflush(stdout);
            std::_Exit(20);
          }
          a.join();
          b.join();
          return 0;
        },
        30s);
    EXPECT_TRUE(result.exited) << result.out << result.err;
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  }
}

// A wait on behalf of a timer (a LongWaitReport standing) lasts past 3 s;
// its report starts a wait of its own that lasts too (a log sink that
// removes something). That inner wait is not the timer's: it must not give
// the timer's report again.
TEST(CallRecord, AWaitStartedInsideALongWaitsReportIsNotReportedUnderItsName) {
  auto result = runInChild(
      [] {
        std::atomic<bool> let_go{false};
        std::atomic<int> holders{0};
        auto hold = [&](const char* object) {
          return std::thread([&, object] {
            InsideCall call(object, 1);
            ++holders;
            waitFor([&] { return let_go.load(); }, 20s);
          });
        };
        std::thread x = hold(&kX);
        std::thread y = hold(&kY);
        CHILD_CHECK(waitFor([&] { return holders.load() == 2; }, 10s), 10);

        std::atomic<int> timer_reports{0};
        std::thread letter_go;
        {
          quor::detail::LongWaitReport timer([&] {
            if (timer_reports.fetch_add(1) != 0) return;
            // The inner wait lasts past 3 s too, then the holders go.
            letter_go = std::thread([&] {
              std::this_thread::sleep_for(std::chrono::seconds(quor::detail::kLongWaitSeconds) + 500ms);
              let_go = true;
            });
            quor::detail::waitForOthers(&kY, 1, 1);
          });
          quor::detail::waitForOthers(&kX, 1, 1);
        }
        letter_go.join();
        x.join();
        y.join();
        CHILD_CHECK(timer_reports.load() == 1, 11);
        return 0;
      },
      40s);
  EXPECT_TRUE(result.exited) << result.out << result.err;
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

}  // namespace

namespace {

// A waiter sleeps until a leave can end its wait: the leave of a call of the object it waits for, or the leave
// that brings the thread back within its named calls (before that, the
// thread is possibly inside anything). A waker that skipped either would
// leave the waiter asleep for good. The holder leaves once the waiter is
// asleep in its wait.
TEST(CallRecord, AWaitEndsWhenTheThreadItWaitsForLeaves) {
  struct Case {
    const char* name;
    int fillers_before;  // calls of another object outside the awaited one
    bool awaited;        // whether the holder makes a call of the awaited object
    int fillers_after;   // calls of another object inside it
  };
  const Case kCases[] = {
      {"the awaited call is named, the thread is not deep", 0, true, 0},
      {"the awaited call is unnamed", 300, true, 0},
      {"the awaited call is named, deeper calls are not", 0, true, 300},
      {"no awaited call, only unnamed ones", 300, false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto result = runInChild(
        [&c] {
          std::atomic<bool> inside{false};
          std::atomic<bool> let_go{false};
          std::thread holder([&] {
            nested(c.fillers_before, [&] {
              auto innermost = [&] {
                nested(c.fillers_after, [&] {
                  inside = true;
                  waitFor([&] { return let_go.load(); }, 20s);
                });
              };
              if (c.awaited) {
                InsideCall call(&kX, 1);
                innermost();
              } else {
                innermost();
              }
            });
          });
          CHILD_CHECK(waitFor([&] { return inside.load(); }, 10s), 10);
          std::atomic<bool> returned{false};
          std::thread waiter([&] {
            quor::detail::waitForOthers(&kX, 1, 1);
            returned = true;
          });
          // Long enough for the waiter to count itself in and fall asleep.
          std::this_thread::sleep_for(200ms);
          CHILD_CHECK(!returned.load(), 11);
          let_go = true;
          holder.join();
          if (!waitFor([&] { return returned.load(); }, 10s)) {
            std::printf("the waiter was not woken\n");
            std::fflush(stdout);
            std::_Exit(12);
          }
          waiter.join();
          return 0;
        },
        40s);
    EXPECT_TRUE(result.exited) << result.out << result.err;
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  }
}

}  // namespace
