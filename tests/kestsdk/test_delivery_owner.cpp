// A robot object destroyed while a source shared by the process hands it a
// value: the joystick and diagnostics subscriptions (on the publishing
// thread or the replay thread) and a robot class's worker. Its destructor
// returns from inside its own callback, waits for the callback of another
// thread, and takes part in a cycle with another waiting party without
// hanging; nothing reaches the object once its destructor returned. An
// object made where it stood waits for none of its hand-overs. A callback
// that runs while the destructor waits for it finds the whole robot.
//
// The waiting call is held on a latch the test owns, so a destructor that
// returns while it is held returned early for sure, whatever the timing.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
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
#include "tests/kestsdk/owner_rigs.h"
#include "tests/support/child_process.h"
#include "tests/support/latch.h"

namespace {

using testsupport::Latch;

using namespace std::chrono_literals;
using ownertest::OwnerRig;
using ownertest::Source;
using testsupport::waitFor;

// How long a destructor that must wait gets to return early, and how long
// the worker gets to take a value published after the destructor returned.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kWindow = 600ms;
constexpr auto kAfterDestroy = 300ms;
#else
constexpr auto kWindow = 200ms;
constexpr auto kAfterDestroy = 100ms;
#endif
// How long anything that must happen is waited for (a replay comes 3 s
// after its value).
constexpr auto kBound = 15s;

enum class Destroyer {
  kItsOwnCallback,      // the callback destroys the object that owns it
  kAnotherThread,       // another thread, while the callback runs
  kCycleWithASlot,      // another thread inside a robot callback slot's call, while the callback
                        // replaces that slot's callback: each waits for the other
  kItsOwnCallbackThenACopyThere,  // its own callback, which then makes a copy of it where it
                                  // stood and waits for another thread to destroy the copy
};

const char* destroyerName(Destroyer destroyer) {
  switch (destroyer) {
    case Destroyer::kItsOwnCallback: return "its own callback";
    case Destroyer::kAnotherThread: return "another thread while it runs";
    case Destroyer::kCycleWithASlot: return "a cycle with a slot's call";
    case Destroyer::kItsOwnCallbackThenACopyThere: return "its own callback, then a copy there";
  }
  return "?";
}

struct Case {
  Source source;
  Destroyer destroyer;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << ownertest::sourceName(c.source) << " | " << destroyerName(c.destroyer);
}


[[noreturn]] void stuck(const char* what, int code) {
  std::printf("stuck: %s\n", what);
  std::fflush(stdout);
  std::_Exit(code);
}

int destroyOwner(const Case& c) {
  OwnerRig rig(c.source);
  std::atomic<bool> first_taken{false};
  std::atomic<bool> destroyed{false};  // the destructor returned
  std::atomic<int> late{0};            // calls that began after that
  std::function<void()> first_call;
  if (!rig.start([&] {
        if (destroyed.load()) late.fetch_add(1);
        if (!first_taken.exchange(true)) first_call();
      })) {
    return 10;
  }
  kestsdk::ApiBase* owner = rig.owner();

  switch (c.destroyer) {
    case Destroyer::kItsOwnCallback: {
      first_call = [&] {
        rig.queueNextHandOver();
        delete owner;
        destroyed = true;
      };
      rig.send();
      if (!waitFor([&] { return destroyed.load(); }, kBound)) {
        stuck("the destructor called from its own callback never returned", 21);
      }
      break;
    }
    case Destroyer::kAnotherThread: {
      Latch latch;
      first_call = [&] { latch.hold(); };
      rig.send();
      if (!latch.waitHeld()) stuck("the callback was never called", 26);
      std::thread destroyer([&] {
        delete owner;
        destroyed = true;
      });
      waitFor([&] { return destroyed.load(); }, kWindow);
      const bool early = destroyed.load();
      latch.open();
      if (!waitFor([&] { return destroyed.load(); }, kBound)) stuck("the destructor never returned", 23);
      destroyer.join();
      if (early) return 22;
      break;
    }
    case Destroyer::kCycleWithASlot: {
      using Slot = kestsdk::CallbackSlot<kestsdk::RobotStateCallback>;
      auto other = std::make_unique<Slot>();
      std::atomic<bool> owner_call_in{false};
      std::atomic<bool> slot_call_in{false};
      std::atomic<bool> replaced{false};
      first_call = [&] {
        owner_call_in = true;
        if (!waitFor([&] { return slot_call_in.load(); }, kBound)) stuck("the slot's call never began", 27);
        other->set(nullptr);  // waits for the slot's call, which waits for this one
        replaced = true;
      };
      other->set([&](const std::shared_ptr<const kestsdk::RobotState>&) {
        slot_call_in = true;
        if (!waitFor([&] { return owner_call_in.load(); }, kBound)) stuck("the owner's call never began", 28);
        delete owner;  // waits for the owner's call, which waits for this one
        destroyed = true;
      });
      Slot* slot = other.get();
      std::thread caller([slot] { slot->deliver([] { return std::shared_ptr<const kestsdk::RobotState>(); }); });
      rig.send();
      if (!waitFor([&] { return destroyed.load() && replaced.load(); }, kBound)) {
        stuck("the destructor and the replacement wait for each other for good", 25);
      }
      caller.join();
      break;
    }
    case Destroyer::kItsOwnCallbackThenACopyThere: {
      // The copy's destructor must not take this callback's hand-over, still
      // running, for one to the copy: this callback waits for it.
      std::thread other;
      std::atomic<bool> copy_destroyed{false};
      std::atomic<bool> in_time{false};
      std::atomic<bool> finished{false};
      first_call = [&] {
        rig.queueNextHandOver();
        kestsdk::ApiBase* copy = rig.remakeOwnerInPlace();
        destroyed = true;
        other = std::thread([copy, &copy_destroyed] {
          copy->~ApiBase();
          copy_destroyed = true;
        });
        in_time = waitFor([&] { return copy_destroyed.load(); }, kBound);
        finished = true;
      };
      rig.send();
      if (!waitFor([&] { return finished.load(); }, 2 * kBound)) stuck("the callback never finished", 21);
      other.join();  // once the callback left, nothing can hold it
      if (!in_time) return 30;
      break;
    }
  }
  // One more value: it must reach nothing of the object.
  rig.send();
  if (!rig.waitPublished(kBound)) stuck("a value sent was never published", 29);
  waitFor([] { return false; }, kAfterDestroy);
  return late.load() == 0 ? 0 : 24;
}

void expectPassesInAChild(const std::function<int()>& body) {
  const auto result = testsupport::runInChild(body, 60s);

  EXPECT_TRUE(result.exited) << testsupport::describe(result);
  EXPECT_EQ(result.exit_code, 0) << testsupport::describe(result);
}

// A test's name made of the words of a case.
std::string nameOf(std::string words) {
  for (char& ch : words) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return words;
}

class OwnerDestroyed : public testing::TestWithParam<Case> {};

TEST_P(OwnerDestroyed, ItsDestructorWaitsForOtherThreadsOnlyAndNothingReachesItAfterwards) {
  const Case c = GetParam();
  expectPassesInAChild([c] { return destroyOwner(c); });
}

std::vector<Case> allCases() {
  std::vector<Case> cases;
  for (Source source : {Source::kJoystick, Source::kDiagnostics, Source::kDiagnosticsReplay,
                        Source::kSimCommands, Source::kControllerStates}) {
    for (Destroyer destroyer : {Destroyer::kItsOwnCallback, Destroyer::kAnotherThread,
                                Destroyer::kCycleWithASlot, Destroyer::kItsOwnCallbackThenACopyThere}) {
      cases.push_back({source, destroyer});
    }
  }
  return cases;
}

std::string caseName(const testing::TestParamInfo<Case>& info) {
  return nameOf(std::string(ownertest::sourceName(info.param.source)) + "_" + destroyerName(info.param.destroyer));
}

INSTANTIATE_TEST_SUITE_P(Every, OwnerDestroyed, testing::ValuesIn(allCases()), caseName);

// A robot destroyed on one thread while a callback of a source it owns runs
// on another, held on a latch the test owns; once let go, the callback calls
// the robot. Whatever the destructor waits for, it waits in the robot's own
// part: the callback gets the robot's class, not the base left of it.
struct RobotCase {
  ownertest::Robot robot;
  Source source;
};

void PrintTo(const RobotCase& c, std::ostream* os) {
  *os << ownertest::kindOf(c.robot).name << " | " << ownertest::sourceName(c.source);
}

int callRobotWhileItsDestructorWaits(const RobotCase& c) {
  OwnerRig rig(c.source, c.robot);
  Latch latch;
  std::atomic<bool> first_taken{false};
  std::atomic<unsigned> motors{0};
  std::atomic<bool> published{false};
  std::atomic<bool> called{false};
  if (!rig.start([&] {
        if (first_taken.exchange(true)) return;
        latch.hold();
        motors = rig.owner()->getMotorNumber();
        published = rig.publishAsItsClass();
        called = true;
      })) {
    return 10;
  }
  rig.send();
  if (!latch.waitHeld()) stuck("the callback was never called", 26);
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    delete rig.owner();
    destroyed = true;
  });
  // Time for a destructor that does not wait in the robot's own part to
  // leave it; one that waits there returns only once the latch opens.
  waitFor([&] { return destroyed.load(); }, kWindow);
  latch.open();
  if (!waitFor([&] { return destroyed.load(); }, kBound)) stuck("the destructor never returned", 23);
  destroyer.join();
  CHILD_CHECK(called.load(), 31);
  CHILD_CHECK(motors.load() == rig.kind().motors, 32);
  CHILD_CHECK(published.load(), 33);
  return 0;
}

class RobotDestroyed : public testing::TestWithParam<RobotCase> {};

TEST_P(RobotDestroyed, ACallbackItsDestructorWaitsForFindsTheWholeRobot) {
  const RobotCase c = GetParam();
  expectPassesInAChild([c] { return callRobotWhileItsDestructorWaits(c); });
}

std::vector<RobotCase> robotCases() {
  using ownertest::Robot;
  std::vector<RobotCase> cases;
  for (Robot robot : {Robot::kPointFoot, Robot::kWheellegged, Robot::kPointFootSim, Robot::kWheelleggedSim}) {
    const Source worker = ownertest::kindOf(robot).sim ? Source::kSimCommands : Source::kControllerStates;
    for (Source source : {Source::kJoystick, Source::kDiagnostics, worker}) cases.push_back({robot, source});
  }
  return cases;
}

std::string robotCaseName(const testing::TestParamInfo<RobotCase>& info) {
  return nameOf(std::string(ownertest::kindOf(info.param.robot).name) + "_" +
                ownertest::sourceName(info.param.source));
}

INSTANTIATE_TEST_SUITE_P(Every, RobotDestroyed, testing::ValuesIn(robotCases()), robotCaseName);

}  // namespace
