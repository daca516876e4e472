// The record of running calls at its edges: waits and cycles of waits
// through threads hundreds of calls deep, the wake of a waiter, and the
// report of a long wait, which must not speak for a wait started inside it.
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
// waits for Y, B inside Y waits for X. Either may sit below hundreds of
// calls of another object. One of them must go on, whoever waits first.
TEST(CallRecord, ACycleOfWaitsEndsAtAnyDepth) {
  struct Case {
    const char* name;
    int depth_a, depth_b;
    bool a_waits_first;
  };
  const Case kCases[] = {
      {"deep A waits first", 300, 0, true},
      {"deep A waits second", 300, 0, false},
      {"both deep", 300, 300, true},
      {"A 256 deep", 256, 0, false},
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

// M, inside a call of O1, waits for O2, which a running thread R is inside.
// W, inside no call of O2 and below `depth_w` calls of another object, waits
// for O1: M does not wait for anything W is inside, so W must wait until M
// has left O1, however deep either of them is. With `cycle`, W is also
// inside a call of its own that P, inside O1 too, waits for: W passes P (a
// real cycle) but still not M, a bystander of that cycle.
TEST(CallRecord, AWaitPassesOnlyThreadsThatReallyWaitForIt) {
  struct Case {
    const char* name;
    int depth_w;
    int depth_m;
    bool cycle;
  };
  const Case kCases[] = {
      {"shallow waiter", 0, 0, false},
      {"waiter 257 deep", 257, 0, false},
      {"waiter 300 deep", 300, 0, false},
      {"waiter 1000 deep", 1000, 0, false},
      {"waiter in a cycle and the bystander both 300 deep", 300, 300, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto result = runInChild(
        [&c] {
          static const char kO1 = 0, kO2 = 0, kW = 0;
          std::atomic<bool> let_r_go{false};
          std::atomic<bool> r_in{false};
          std::thread r([&] {
            InsideCall call(&kO2, 1);
            r_in = true;
            waitFor([&] { return let_r_go.load(); }, 20s);
          });
          CHILD_CHECK(waitFor([&] { return r_in.load(); }, 10s), 10);
          std::atomic<bool> m_in_o1{false};
          std::atomic<bool> m_waits{false};
          std::thread m([&] {
            nested(c.depth_m, [&] {
              InsideCall call(&kO1, 1);
              m_in_o1 = true;
              m_waits = true;
              quor::detail::waitForOthers(&kO2, 1, 1);
              // Before the leave: a wait that returns while this is set
              // returned before M left O1.
              m_in_o1 = false;
            });
          });
          CHILD_CHECK(waitFor([&] { return m_waits.load(); }, 10s), 11);
          // Long enough for M to fall asleep in its wait, which W must not
          // take for a wait on W.
          std::this_thread::sleep_for(100ms);
          std::atomic<int> done{0};
          std::atomic<bool> w_early{false};
          std::atomic<bool> w_returned{false};
          std::thread w([&] {
            nested(c.depth_w, [&] {
              auto wait = [&] {
                quor::detail::waitForOthers(&kO1, 1, 1);
                w_early = m_in_o1.load();
                w_returned = true;
              };
              if (c.cycle) {
                InsideCall own(&kW, 1);
                wait();
              } else {
                wait();
              }
            });
            ++done;
          });
          std::thread p;
          if (c.cycle) {
            p = std::thread([&] {
              nested(c.depth_w, [&] {
                InsideCall call(&kO1, 1);
                quor::detail::waitForOthers(&kW, 1, 1);
              });
              ++done;
            });
          }
          // Time for a wrong pass to show before R lets M go.
          waitFor([&] { return w_returned.load(); }, 300ms);
          let_r_go = true;
          const int all = c.cycle ? 2 : 1;
          if (!waitFor([&] { return done.load() == all && !m_in_o1.load(); }, 10s)) {
            std::printf("the waits did not end\n");
            std::fflush(stdout);
            std::_Exit(20);
          }
          r.join();
          m.join();
          w.join();
          if (p.joinable()) p.join();
          if (w_early.load()) {
            std::printf("W returned while M was still inside O1\n");
            return 21;
          }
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

// A waiter sleeps until a leave can end its wait: the leave that takes the
// thread it waits for out of its last call of the awaited range. A waker
// that skipped it would leave the waiter asleep for good. The holder is
// inside (X, 1), optionally inside a call (X, inner) within it, below and
// above calls of another object; it leaves the inner calls once the waiter
// is asleep, and (X, 1) after that. A waiter for the inner call alone goes
// on while the holder is still inside (X, 1), though another waiter of the
// same object waits for that one.
TEST(CallRecord, AWaitEndsWhenTheThreadItWaitsForLeaves) {
  struct Case {
    const char* name;
    int fillers_before;  // calls of another object outside (X, 1)
    CallId inner;        // a call of X inside (X, 1); 0 for none
    int fillers_after;   // calls of another object inside those
    CallId first, last;  // what the waiter waits for
  };
  const Case kCases[] = {
      {"the awaited call, the thread not deep", 0, 0, 0, 1, 1},
      {"the awaited call 300 deep", 300, 0, 0, 1, 1},
      {"300 calls of another object inside the awaited one", 0, 0, 300, 1, 1},
      {"a call of the awaited range inside the awaited one", 0, 2, 0, 1, 2},
      {"the same, 300 deep", 300, 2, 0, 1, 2},
      {"a call of the object outside the range inside the awaited one", 0, 7, 0, 1, 2},
      {"only the inner call awaited, another waiter for the outer one", 0, 2, 0, 2, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto result = runInChild(
        [&c] {
          std::atomic<bool> inside{false};
          std::atomic<bool> let_inner_go{false};
          std::atomic<bool> let_outer_go{false};
          std::thread holder([&] {
            nested(c.fillers_before, [&] {
              InsideCall call(&kX, 1);
              auto innermost = [&] {
                nested(c.fillers_after, [&] {
                  inside = true;
                  waitFor([&] { return let_inner_go.load(); }, 20s);
                });
              };
              if (c.inner != 0) {
                InsideCall inner(&kX, c.inner);
                innermost();
              } else {
                innermost();
              }
              waitFor([&] { return let_outer_go.load(); }, 20s);
            });
          });
          CHILD_CHECK(waitFor([&] { return inside.load(); }, 10s), 10);
          const bool inner_only = c.first != 1;
          std::atomic<bool> returned{false};
          std::atomic<bool> other_returned{false};
          std::thread waiter([&] {
            quor::detail::waitForOthers(&kX, c.first, c.last);
            returned = true;
          });
          std::thread other;
          if (inner_only) {
            other = std::thread([&] {
              quor::detail::waitForOthers(&kX, 1, 1);
              other_returned = true;
            });
          }
          // Long enough for the waiters to count themselves in and fall
          // asleep.
          std::this_thread::sleep_for(200ms);
          CHILD_CHECK(!returned.load() && !other_returned.load(), 11);
          let_inner_go = true;
          if (inner_only && !waitFor([&] { return returned.load(); }, 10s)) {
            std::printf("the waiter for the inner call was not woken\n");
            std::fflush(stdout);
            std::_Exit(12);
          }
          let_outer_go = true;
          holder.join();
          if (!waitFor([&] { return returned.load() && (!inner_only || other_returned.load()); }, 10s)) {
            std::printf("the waiter was not woken\n");
            std::fflush(stdout);
            std::_Exit(12);
          }
          waiter.join();
          if (other.joinable()) other.join();
          return 0;
        },
        40s);
    EXPECT_TRUE(result.exited) << result.out << result.err;
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  }
}

}  // namespace
