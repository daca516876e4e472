// A removal held up for good by its own caller: the callback it waits for
// waits for a lock the removing thread holds. The record of running calls
// cannot see that, so the wait goes on; after 3 s it says once, by name,
// what it waits for (a WARN record and a console line), and it finishes once
// the lock goes. One case for each kind of wait that goes through the
// record.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "kestsdk/callback_slot.h"
#include "kestsdk/data_types.h"
#include "quor/msgs/std_msgs/string.h"
#include "quor/node/publisher.h"
#include "quor/node/subscriber.h"
#include "quor/runtime/log.h"
#include "quor/runtime/timer.h"
#include "tests/kestsdk/owner_rigs.h"
#include "tests/quor/node/subscriber_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/drained_queue.h"

namespace {

using namespace std::chrono_literals;
using quor::std_msgs::String;
using testsupport::waitFor;

// The program's lock: held by the removing thread, waited for by the
// callback once it has begun.
struct HeldLock {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = true;
  bool callback_waits = false;

  void waitInCallback() {
    std::unique_lock<std::mutex> lock(mutex);
    callback_waits = true;
    changed.notify_all();
    changed.wait(lock, [&] { return !held; });
  }
  bool callbackWaits() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return callback_waits; });
  }
  void letGo() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      held = false;
    }
    changed.notify_all();
  }
};

// Set by the child's log sink when a "Blocked" record arrives.
std::atomic<bool> g_blocked_logged{false};

void watchForBlocked(const quor::LogLine& line) {
  if (std::string(line.text).find("Blocked - ") != std::string::npos) g_blocked_logged = true;
}

// Starts the removal on a thread of its own while the callback waits for the
// lock, lets the lock go once the removal has passed 3 s, and returns the
// child's exit code: 0 when the removal waited meanwhile, logged its
// warning and then finished. The sink that watches for the warning is
// installed first, unless the removal installs it itself.
int removeWhileHeld(HeldLock& lock, const std::function<void()>& remove, bool install_watcher = true) {
  if (install_watcher) quor::setLogSink(watchForBlocked);
  if (!lock.callbackWaits()) return 20;
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    remove();
    removed = true;
  });
  // The warning comes after 3 s; the lock is held a little longer, so a
  // second warning of the same wait would show too.
  std::this_thread::sleep_for(4500ms);
  const bool waited_meanwhile = !removed.load();
  lock.letGo();
  if (!waitFor([&] { return removed.load(); }, 10s)) std::_Exit(21);  // stuck for good
  remover.join();
  if (!waited_meanwhile) return 22;
  return g_blocked_logged.load() ? 0 : 23;
}

struct Case {
  const char* name;
  // The warning's line, up to the end of the name it gives.
  const char* warning;
  std::function<int()> body;
};

int timerRemoval() {
  testsupport::DrainedQueue drained;
  HeldLock lock;
  std::atomic<bool> fired{false};
  quor::tf::TimerOptions options(
      quor::Duration(0, 1000000),
      [&](const quor::tf::TimerEvent&) {
        if (!fired.exchange(true)) lock.waitInCallback();
      },
      drained.queue());
  auto timer = std::make_unique<quor::tf::Timer>(quor::tf::createTimer(options));
  if (!timer->isValid()) return 10;
  return removeWhileHeld(lock, [&] { timer.reset(); });
}

int queueIdRemoval() {
  testsupport::DrainedQueue drained;
  HeldLock lock;
  struct Held : quor::tf::CallbackInterface {
    explicit Held(HeldLock& lock) : lock(lock) {}
    int call() override {
      lock.waitInCallback();
      return 0;
    }
    HeldLock& lock;
  };
  drained.queue()->addCallback(std::make_shared<Held>(lock), 7);
  return removeWhileHeld(lock, [&] { drained.queue()->removeById(7); });
}

int slotReplacement() {
  using Slot = kestsdk::CallbackSlot<kestsdk::RobotStateCallback>;
  Slot sut("subscribeRobotState callback");
  HeldLock lock;
  sut.set([&](const std::shared_ptr<const kestsdk::RobotState>&) { lock.waitInCallback(); });
  std::thread caller([&] { sut.deliver([] { return std::make_shared<kestsdk::RobotState>(); }); });
  const int code = removeWhileHeld(lock, [&] { sut.set(nullptr); });
  caller.join();
  return code;
}

// The log sink replaced while a call of it waits; the replacement is the
// watcher, which gets the warning as a line of the new sink.
HeldLock* g_sink_lock = nullptr;

void heldSink(const quor::LogLine& line) {
  if (g_sink_lock != nullptr && std::string(line.text) == "held") g_sink_lock->waitInCallback();
}

int sinkReplacement() {
  HeldLock lock;
  g_sink_lock = &lock;
  quor::setLogSink(heldSink);
  std::thread logging([] { quor::mtrace(4, "src/app", 1, "main", false, "held"); });
  const int code = removeWhileHeld(lock, [] { quor::setLogSink(watchForBlocked); }, false);
  logging.join();
  return code;
}

// A subscriber switched off, moved or torn down while its callback waits,
// on the in-process road (the publishing thread) or over DDS (its pool).
enum class Change { kSwitchOff, kMove, kTearDown };

int subscriberChange(Change change, bool intra) {
  const std::string topic = std::string("held_") + (intra ? "intra" : "dds");
  if (!subtest::startNode("held_change")) return 10;
  auto publisher = subtest::advertised(topic, String(), intra, 10);
  if (!publisher) return 11;
  HeldLock lock;
  auto sut = quor::subscribe<String>(
      topic, [&](const std::shared_ptr<const String>&) { lock.waitInCallback(); }, false, true, -1);
  if (!intra && !waitFor([&] { return sut->hasMatchedWriter(); }, 10s)) return 12;
  std::thread publishing([&] { publisher->publish(subtest::text("x")); });
  const int code = removeWhileHeld(lock, [&] {
    switch (change) {
      case Change::kSwitchOff:
        sut->setEnabled(false);
        break;
      case Change::kMove:
        sut->setTopic("held_elsewhere");
        break;
      case Change::kTearDown:
        sut.reset();
        break;
    }
  });
  publishing.join();
  return code;
}

// A robot object destroyed while a source shared by the process (the
// joystick or diagnostics subscription, a robot's worker) hands it a value.
int ownerDestroyed(ownertest::Source source) {
  HeldLock lock;
  ownertest::OwnerRig rig(source);
  std::atomic<bool> first{false};
  if (!rig.start([&] {
        if (!first.exchange(true)) lock.waitInCallback();
      })) {
    return 10;
  }
  // A robot's start-up silences the log; the WARN record is checked all the
  // same.
  quor::set_quor_log_level(-1);
  kestsdk::ApiBase* owner = rig.owner();
  rig.send();
  return removeWhileHeld(lock, [owner] { delete owner; });
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LongWait : public testing::TestWithParam<Case> {};

TEST_P(LongWait, ARemovalHeldUpByItsCallerWarnsOnceByNameAndFinishesOnceLetGo) {
  const Case& c = GetParam();

  auto result = testsupport::runInChild(c.body, 60s);

  EXPECT_TRUE(result.exited) << result.out << result.err;
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  size_t warnings = 0;
  for (size_t at = result.out.find(c.warning); at != std::string::npos;
       at = result.out.find(c.warning, at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << result.out;
  EXPECT_EQ(result.out.find("Warning: Blocked - ", result.out.find(c.warning) + 1), std::string::npos)
      << "one warning only: " << result.out;
}

const Case kCases[] = {
    {"timer_removal", "Warning: Blocked - timer ", timerRemoval},
    {"queue_id_removal", "Warning: Blocked - callback queue id 7 wait_completed timeout=3s\n", queueIdRemoval},
    {"robot_callback_replacement", "Warning: Blocked - subscribeRobotState callback wait_completed timeout=3s\n",
     slotReplacement},
    {"log_sink_replacement", "Warning: Blocked - log sink wait_completed timeout=3s\n", sinkReplacement},
    {"in_process_switch_off", "Warning: Blocked - /held_intra wait_completed timeout=3s\n",
     [] { return subscriberChange(Change::kSwitchOff, true); }},
    // A move names the topic whose deliveries it waits for: the one it left.
    {"in_process_move", "Warning: Blocked - /held_intra wait_completed timeout=3s\n",
     [] { return subscriberChange(Change::kMove, true); }},
    {"in_process_teardown", "Warning: Blocked - /held_intra wait_completed timeout=3s\n",
     [] { return subscriberChange(Change::kTearDown, true); }},
    {"dds_teardown", "Warning: Blocked - /held_dds wait_completed timeout=3s\n",
     [] { return subscriberChange(Change::kTearDown, false); }},
    {"joystick_owner_destroyed", "Warning: Blocked - subscribeSensorJoy callback wait_completed timeout=3s\n",
     [] { return ownerDestroyed(ownertest::Source::kJoystick); }},
    {"diagnostics_owner_destroyed",
     "Warning: Blocked - subscribeDiagnosticValue callback wait_completed timeout=3s\n",
     [] { return ownerDestroyed(ownertest::Source::kDiagnostics); }},
    {"diagnostics_replay_owner_destroyed",
     "Warning: Blocked - subscribeDiagnosticValue callback wait_completed timeout=3s\n",
     [] { return ownerDestroyed(ownertest::Source::kDiagnosticsReplay); }},
    {"robot_worker_owner_destroyed",
     "Warning: Blocked - subscribeRobotCmdForSim callback wait_completed timeout=3s\n",
     [] { return ownerDestroyed(ownertest::Source::kSimCommands); }},
};

INSTANTIATE_TEST_SUITE_P(EveryWait, LongWait, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
