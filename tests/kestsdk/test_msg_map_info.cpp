/*
 * Checks a cache that, from a start time, holds the diagnostic values arriving inside a window,
 * keeps the newest per name, and hands them on in bytewise name order when its replay runs; once
 * the replay has run, or when no value came in the window, values go straight to the callback in
 * arrival order. Fixture and Rig pass a replay hook that only records the cache it is given, so
 * each case calls replay() itself. The later cases run in child processes. Each checks that the
 * callback never runs twice at once, yet a hand-on made from inside the callback, or in a cycle
 * with a CallbackSlot, still finishes. When a wait runs out, stuck() ends the child with a code
 * that names the wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kestsdk/callback_slot.h"
#include "kestsdk/data_types.h"
#include "kestsdk/msg_map_info.h"
#include "quor/runtime/call_record.h"
#include "tests/support/child_process.h"
#include "tests/support/latch.h"

namespace {

using testsupport::Latch;

using quor::diagnostic_msgs::DiagnosticValue;

// onValue takes a shared pointer to a const message, so each value is built on the heap; name and
// code are the only fields the cases read back.
std::shared_ptr<const DiagnosticValue> value(const std::string& name, int32_t code) {
  auto msg = std::make_shared<DiagnosticValue>();
  msg->name = name;
  msg->code = code;
  return msg;
}

// A cache whose replay the test runs by hand instead of after 3 s.
struct Fixture {
  // One string per delivery, so one vector comparison checks the order and which code won for each
  // name.
  std::vector<std::string> delivered;  // "name:code"
  std::vector<std::shared_ptr<kestsdk::MsgMapInfo>> replays;
  std::shared_ptr<kestsdk::MsgMapInfo> sut;

  // start is when the window opens, on the same scale as the `now` given to offer.
  explicit Fixture(double start) {
    sut = std::make_shared<kestsdk::MsgMapInfo>(
        start,
        [this](const DiagnosticValue& v) {
          delivered.push_back(v.name + ":" + std::to_string(v.code));
        },
        [this](const std::shared_ptr<kestsdk::MsgMapInfo>& info) { replays.push_back(info); });
  }
  void offer(const std::string& name, int32_t code, double now) {
    // The cache is passed its own shared pointer, which is what the replay hook later receives.
    sut->onValue(sut, value(name, code), now);
  }
};

// "motor" comes twice, code 1 then 3: only 3 is kept, so three names are cached and the replay
// gives battery, calibration, motor.
TEST(MsgMapInfo, ValuesWithinTheWindowWaitForTheReplayAndComeNewestPerNameInNameOrder) {
  Fixture f(100.0);

  f.offer("motor", 1, 100.1);
  f.offer("battery", 2, 100.2);
  f.offer("motor", 3, 100.5);
  f.offer("calibration", 4, 100.9);

  EXPECT_TRUE(f.delivered.empty());
  // Four values arrived in the window, but the hook was asked for a replay only once.
  ASSERT_EQ(f.replays.size(), 1u);
  EXPECT_EQ(f.sut->cachedCount(), 3u);

  f.replays[0]->replay();

  EXPECT_EQ(f.delivered, (std::vector<std::string>{"battery:2", "calibration:4", "motor:3"}));
  EXPECT_EQ(f.sut->cachedCount(), 0u);
}

// "b" at 0.5 opens the cache; "a" at 3.5 is past the window, but no replay has run yet, so it
// joins the cache and comes out first by name.
TEST(MsgMapInfo, AValueAfterTheWindowJoinsACacheThatWasNotReplayedYet) {
  Fixture f(0.0);

  f.offer("b", 1, 0.5);
  f.offer("a", 2, 3.5);

  EXPECT_TRUE(f.delivered.empty());
  f.replays.at(0)->replay();
  EXPECT_EQ(f.delivered, (std::vector<std::string>{"a:2", "b:1"}));
}

// After the replay nothing is sorted or merged: "z" comes twice, in arrival order, and no second
// replay is asked for.
TEST(MsgMapInfo, AfterTheReplayValuesGoStraightOnInArrivalOrder) {
  Fixture f(0.0);
  f.offer("x", 1, 0.1);
  f.replays.at(0)->replay();
  f.delivered.clear();

  f.offer("z", 2, 3.2);
  f.offer("a", 3, 3.3);
  f.offer("z", 4, 3.4);

  EXPECT_EQ(f.delivered, (std::vector<std::string>{"z:2", "a:3", "z:4"}));
  EXPECT_EQ(f.replays.size(), 1u);
}

// The first value at 15.0 is already past the window, so nothing is cached, the hook is never
// called and replayStarted() stays false.
TEST(MsgMapInfo, WithNothingInTheWindowThereIsNoReplayAndValuesGoStraightOn) {
  Fixture f(10.0);

  f.offer("late", 1, 15.0);

  EXPECT_EQ(f.delivered, std::vector<std::string>{"late:1"});
  EXPECT_TRUE(f.replays.empty());
  EXPECT_FALSE(f.sut->replayStarted());
}

TEST(MsgMapInfo, TheReplayStartsOnceForTheFirstValueInTheWindow) {
  Fixture f(0.0);

  f.offer("a", 1, 0.1);
  f.offer("b", 2, 0.2);
  f.offer("c", 3, 2.9);

  EXPECT_EQ(f.replays.size(), 1u);
  EXPECT_TRUE(f.sut->replayStarted());
}

// Byte order: "" comes first, then "B" (0x42), then "b" (0x62), then the name whose first byte is
// 0xc3.
TEST(MsgMapInfo, NamesAreOrderedBytewise) {
  Fixture f(0.0);

  f.offer("b", 1, 0.1);
  f.offer("B", 2, 0.1);
  f.offer("\xc3\xa9", 3, 0.1);  // a non-ASCII name sorts after ASCII
  f.offer("", 4, 0.1);
  f.replays.at(0)->replay();

  EXPECT_EQ(f.delivered, (std::vector<std::string>{":4", "B:2", "b:1", "\xc3\xa9:3"}));
}

TEST(MsgMapInfo, ANullMessageIsIgnored) {
  Fixture f(0.0);

  // A null message neither starts a replay nor adds to the cache.
  f.sut->onValue(f.sut, nullptr, 0.1);

  EXPECT_TRUE(f.replays.empty());
  EXPECT_EQ(f.sut->cachedCount(), 0u);
}

TEST(MsgMapInfo, TheDefaultReplayRunsOnItsOwnThreadAfterTheWindow) {
  std::mutex mutex;
  std::vector<std::string> delivered;
  // Without a hook the cache uses its own replay, which delivers on another thread, so the vector
  // is guarded by a mutex and read only through waitFor.
  auto sut = std::make_shared<kestsdk::MsgMapInfo>(0.0, [&](const DiagnosticValue& v) {
    std::lock_guard<std::mutex> lock(mutex);
    delivered.push_back(v.name);
  });

  sut->onValue(sut, value("one", 1), 0.5);

  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !delivered.empty();
      },
      std::chrono::seconds(10)));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(delivered, std::vector<std::string>{"one"});
}

// --- hand-ons that meet: one at a time, but none waits for good ---

using namespace std::chrono_literals;
using testsupport::waitFor;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// This is how long a second thread is given to get into a callback that is being held; sanitizers
// slow threads down, so the wait is longer under them.
constexpr auto kWindow = 600ms;
#else
constexpr auto kWindow = 200ms;
#endif
// Any wait longer than this counts as a hand-on that never finishes.
constexpr auto kBound = 10s;

// _Exit skips destructors and exit handlers, which could otherwise block on threads that are still
// stuck; the parent sees the printed reason and the exit code.
[[noreturn]] void stuck(const char* what, int code) {
  std::printf("stuck: %s\n", what);
  std::fflush(stdout);
  std::_Exit(code);
}


// A cache past its window (values go straight on) whose callback runs
// `on_value` for each value, counting how many run at once.
struct Rig {
  // Runs after the name is recorded, so a case can offer another value from inside the callback,
  // or hold it.
  std::function<void(const DiagnosticValue&)> on_value;
  std::atomic<int> inside{0};
  // Holds the highest value `inside` ever reached; 1 means the callback never overlapped itself.
  std::atomic<int> most_inside{0};
  std::mutex mutex;
  std::vector<std::string> delivered;
  std::vector<std::shared_ptr<kestsdk::MsgMapInfo>> replays;
  std::shared_ptr<kestsdk::MsgMapInfo> sut;

  Rig() {
    sut = std::make_shared<kestsdk::MsgMapInfo>(
        0.0,
        [this](const DiagnosticValue& v) {
          const int now_inside = inside.fetch_add(1) + 1;
          int most = most_inside.load();
          // Raises most_inside to now_inside only if it is larger. On failure
          // compare_exchange_weak reloads `most`, and the loop ends once this value is stored or a
          // larger one is already there.
          while (now_inside > most && !most_inside.compare_exchange_weak(most, now_inside)) {
          }
          {
            std::lock_guard<std::mutex> lock(mutex);
            delivered.push_back(v.name);
          }
          if (on_value) on_value(v);
          inside.fetch_sub(1);
        },
        [this](const std::shared_ptr<kestsdk::MsgMapInfo>& info) { replays.push_back(info); });
  }
  // With the window opened at 0.0, the default now of 10.0 sends values straight on, unless a
  // cache is still waiting for its replay.
  void offer(const std::string& name, double now = 10.0) { sut->onValue(sut, value(name, 0), now); }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return delivered.size();
  }
  std::vector<std::string> names() {
    std::lock_guard<std::mutex> lock(mutex);
    return delivered;
  }
};

// Runs `body` from inside `depth` nested calls of an unrelated object (a
// chain of in-process deliveries, each inside the one before).
void nested(int depth, const std::function<void()>& body) {
  // Its address is the object each InsideCall is given, so every level uses the same one; it is
  // static so the address lasts.
  static const char filler = 0;
  if (depth == 0) {
    body();
    return;
  }
  // Each level keeps its InsideCall alive while it recurses, so at depth 0 there are `depth` of
  // them in scope, with ids depth down to 1.
  quor::detail::InsideCall call(&filler, static_cast<quor::detail::CallId>(depth));
  nested(depth - 1, body);
}

// The callback hands on a value of its own on its own thread (an in-process
// publication that comes straight back): it runs at once, inside the first,
// however deep in other calls the first was handed on.
int valueFromInsideTheCallback(int depth) {
  Rig rig;
  rig.on_value = [&](const DiagnosticValue& v) {
    // The offer happens on the callback's own thread, while "outer" is still inside the callback.
    if (v.name == "outer") rig.offer("inner");
  };
  std::atomic<bool> returned{false};
  // The offer runs on its own thread, so the main thread can notice a hang through waitFor.
  std::thread t([&] {
    nested(depth, [&] { rig.offer("outer"); });
    returned = true;
  });
  if (!waitFor([&] { return returned.load(); }, kBound)) stuck("the nested hand-on waits for good", 21);
  t.join();
  // Names are recorded when each callback starts, so "outer" then "inner" means the inner value
  // was handed on while the outer one was still running.
  return rig.names() == std::vector<std::string>{"outer", "inner"} ? 0 : 22;
}

// The callback replaces a robot callback whose call, on another thread,
// hands on a value: each waits for the other, and the record lets one go on.
int cycleWithASlot() {
  Rig rig;
  using Slot = kestsdk::CallbackSlot<kestsdk::RobotStateCallback>;
  auto other = std::make_unique<Slot>();
  std::atomic<bool> callback_in{false};
  std::atomic<bool> slot_call_in{false};
  // Thread `first` runs this callback for "first": it waits until the slot's callback has begun,
  // then replaces that callback. Meanwhile the slot's callback offers "second" to the rig, so each
  // side waits on the other.
  rig.on_value = [&](const DiagnosticValue& v) {
    if (v.name != "first") return;
    callback_in = true;
    if (!waitFor([&] { return slot_call_in.load(); }, kBound)) stuck("the slot's call never began", 23);
    other->set(nullptr);
  };
  other->set([&](const std::shared_ptr<const kestsdk::RobotState>&) {
    slot_call_in = true;
    if (!waitFor([&] { return callback_in.load(); }, kBound)) stuck("the callback never began", 24);
    rig.offer("second");
  });
  Slot* slot = other.get();
  // The slot is given a maker that returns an empty state; the callback ignores its argument.
  std::thread caller([slot] { slot->deliver([] { return std::shared_ptr<const kestsdk::RobotState>(); }); });
  std::thread first([&] { rig.offer("first"); });
  // Both values must have been handed on, and no callback may still be running.
  if (!waitFor([&] { return rig.count() == 2 && rig.inside.load() == 0; }, kBound)) {
    stuck("the callback and the slot's replacement wait for each other for good", 25);
  }
  caller.join();
  first.join();
  return 0;
}

// A value of another thread waits while the callback runs (direct, or in
// the middle of the replay) and comes after it.
int anotherThreadWaits(bool during_replay) {
  Rig rig;
  Latch latch;
  std::atomic<bool> held_taken{false};
  rig.on_value = [&](const DiagnosticValue&) {
    // exchange makes only the first callback block on the latch; the ones after it run straight
    // through.
    if (!held_taken.exchange(true)) latch.hold();
  };
  std::thread running;
  if (during_replay) {
    // Both offers fall in the window, so they are cached; the replay then runs on its own thread
    // and blocks while handing on "a".
    rig.offer("a", 0.1);
    rig.offer("b", 0.2);
    if (rig.replays.size() != 1) return 26;
    running = std::thread([&] { rig.replays[0]->replay(); });
  } else {
    running = std::thread([&] { rig.offer("a"); });
  }
  if (!latch.waitHeld()) stuck("the callback was never called", 27);
  std::thread later([&] { rig.offer("later"); });
  // "later" is past the window and is offered while the callback is held; it gets kWindow to slip
  // in, which it must not do.
  waitFor([&] { return rig.count() > 1; }, kWindow);
  const bool entered_meanwhile = rig.count() > 1;
  latch.open();
  // With the replay: a, b and later; without it: a and later.
  const size_t all = during_replay ? 3 : 2;
  if (!waitFor([&] { return rig.count() == all; }, kBound)) stuck("a value never came", 28);
  running.join();
  later.join();
  // 29 if "later" got in while the callback was held or two callbacks overlapped; 30 if "later"
  // was not last.
  if (entered_meanwhile || rig.most_inside.load() != 1) return 29;
  return rig.names().back() == "later" ? 0 : 30;
}

struct MeetCase {
  const char* name;
  std::function<int()> body;
};

// gtest uses this to print a case by its name in failure messages.
void PrintTo(const MeetCase& c, std::ostream* os) { *os << c.name; }

class HandOnsMeet : public testing::TestWithParam<MeetCase> {};

TEST_P(HandOnsMeet, TheCallbackRunsOnceAtATimeYetNoHandOnWaitsForGood) {
  const MeetCase& c = GetParam();

  // The body runs in a child process with a 60 s limit, so a hang or a call to stuck() ends only
  // that child.
  const auto result = testsupport::runInChild(c.body, 60s);

  EXPECT_TRUE(result.exited) << testsupport::describe(result);
  EXPECT_EQ(result.exit_code, 0) << testsupport::describe(result);
}

const MeetCase kMeetCases[] = {
    {"value_from_inside_the_callback", [] { return valueFromInsideTheCallback(0); }},
    {"value_from_inside_the_callback_300_calls_deep", [] { return valueFromInsideTheCallback(300); }},
    {"cycle_with_a_slot", cycleWithASlot},
    {"another_thread_while_a_value_is_handed_on", [] { return anotherThreadWaits(false); }},
    {"another_thread_during_the_replay", [] { return anotherThreadWaits(true); }},
};

// Each case name becomes the test's suffix, which is why the names use underscores.
INSTANTIATE_TEST_SUITE_P(Every, HandOnsMeet, testing::ValuesIn(kMeetCases),
                         [](const testing::TestParamInfo<MeetCase>& info) { return std::string(info.param.name); });

}  // namespace
