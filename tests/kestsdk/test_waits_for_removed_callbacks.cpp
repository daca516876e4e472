// Every user of the record of running calls promises the same: once a
// removal, teardown, replacement or switch-off returns, no call of what it
// removed runs on another thread. Checked here for each user and each way
// the calls and the removers can meet, whoever removed first: a later
// remover, or one that comes after the callback removed itself and runs on,
// must wait for the call just as the first one does.
//
// The call is held on a latch the test owns, so a remover that returns while
// it is held returned early for sure, whatever the timing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestsdk/callback_slot.h"
#include "kestsdk/data_types.h"
#include "quor/msgs/std_msgs/string.h"
#include "quor/node/intra_process.h"
#include "quor/node/publisher.h"
#include "quor/node/subscriber.h"
#include "quor/runtime/callback_queue.h"
#include "quor/runtime/time.h"
#include "quor/runtime/timer.h"
#include "tests/quor/node/subscriber_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/drained_queue.h"

namespace {

using namespace std::chrono_literals;
using quor::std_msgs::String;
using testsupport::waitFor;

using Slot = kestsdk::CallbackSlot<kestsdk::RobotStateCallback>;
using StatePtr = std::shared_ptr<const kestsdk::RobotState>;
using StringSubscriber = quor::Subscriber<String, void>;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kWindow = 600ms;
#else
constexpr auto kWindow = 200ms;
#endif
// How long anything that must happen is waited for.
constexpr auto kBound = 10s;
// How long calls keep coming after a removal racing them returned.
constexpr auto kAfterRemoval = 30ms;
constexpr int kRounds = 3;
// Calls of a stream seen before its removal begins.
constexpr int kStreamWarmUp = 20;
// How long each call of a stream runs.
constexpr auto kStreamCall = 1ms;

enum class User { kQueueId, kTimer, kSignal, kSlot, kSubscriber };
enum class Shape {
  kWhileItRuns,      // one remover while the call runs
  kTwoAtOnce,        // two removers on two threads while the call runs
  kSelfThenOther,    // the call removes its own callback and runs on; then another thread removes
  kRacingFreshCalls  // one remover while calls keep starting on other threads
};
enum class Remover {
  kRemove,   // queue: removeById; signal: disconnect + waitForCalls
  kDestroy,  // timer: its last copy goes; slot: destructor; subscriber: teardown
  kClear,    // slot: set(nullptr)
  kReplace,  // slot: set(another callback)
  kDisable,  // subscriber: setEnabled(false)
  kMove      // subscriber: setTopic(another topic)
};

struct Case {
  User user;
  Shape shape;
  Remover first;  // the remover; for kSelfThenOther the callback's own removal
  Remover second = Remover::kRemove;  // kTwoAtOnce and kSelfThenOther: the other remover
};

// Cells the API does not offer:
// - timer, two at once and self then other: a timer has one remover, the
//   destruction of its last copy; a callback that drops its timer leaves
//   nothing for another thread to remove.
// - slot destructor or subscriber teardown beside another remover at once,
//   or racing calls on the slot: nothing may use an object while it is
//   destroyed, so the destruction only comes last, after the callback's own
//   removal.
const Case kCases[] = {
    {User::kQueueId, Shape::kWhileItRuns, Remover::kRemove},
    {User::kQueueId, Shape::kTwoAtOnce, Remover::kRemove, Remover::kRemove},
    {User::kQueueId, Shape::kSelfThenOther, Remover::kRemove, Remover::kRemove},
    {User::kQueueId, Shape::kRacingFreshCalls, Remover::kRemove},

    {User::kTimer, Shape::kWhileItRuns, Remover::kDestroy},
    {User::kTimer, Shape::kRacingFreshCalls, Remover::kDestroy},

    {User::kSignal, Shape::kWhileItRuns, Remover::kRemove},
    {User::kSignal, Shape::kTwoAtOnce, Remover::kRemove, Remover::kRemove},
    {User::kSignal, Shape::kSelfThenOther, Remover::kRemove, Remover::kRemove},
    {User::kSignal, Shape::kRacingFreshCalls, Remover::kRemove},

    {User::kSlot, Shape::kWhileItRuns, Remover::kClear},
    {User::kSlot, Shape::kWhileItRuns, Remover::kReplace},
    {User::kSlot, Shape::kWhileItRuns, Remover::kDestroy},
    {User::kSlot, Shape::kTwoAtOnce, Remover::kClear, Remover::kClear},
    {User::kSlot, Shape::kTwoAtOnce, Remover::kClear, Remover::kReplace},
    {User::kSlot, Shape::kTwoAtOnce, Remover::kReplace, Remover::kReplace},
    {User::kSlot, Shape::kSelfThenOther, Remover::kClear, Remover::kClear},
    {User::kSlot, Shape::kSelfThenOther, Remover::kClear, Remover::kReplace},
    {User::kSlot, Shape::kSelfThenOther, Remover::kClear, Remover::kDestroy},
    {User::kSlot, Shape::kSelfThenOther, Remover::kReplace, Remover::kClear},
    {User::kSlot, Shape::kRacingFreshCalls, Remover::kClear},
    {User::kSlot, Shape::kRacingFreshCalls, Remover::kReplace},

    {User::kSubscriber, Shape::kWhileItRuns, Remover::kDestroy},
    {User::kSubscriber, Shape::kWhileItRuns, Remover::kDisable},
    {User::kSubscriber, Shape::kWhileItRuns, Remover::kMove},
    {User::kSubscriber, Shape::kTwoAtOnce, Remover::kDisable, Remover::kDisable},
    {User::kSubscriber, Shape::kTwoAtOnce, Remover::kDisable, Remover::kMove},
    {User::kSubscriber, Shape::kTwoAtOnce, Remover::kMove, Remover::kDisable},
    {User::kSubscriber, Shape::kTwoAtOnce, Remover::kMove, Remover::kMove},
    {User::kSubscriber, Shape::kSelfThenOther, Remover::kDisable, Remover::kDisable},
    {User::kSubscriber, Shape::kSelfThenOther, Remover::kDisable, Remover::kMove},
    {User::kSubscriber, Shape::kSelfThenOther, Remover::kDisable, Remover::kDestroy},
    {User::kSubscriber, Shape::kSelfThenOther, Remover::kMove, Remover::kDisable},
    {User::kSubscriber, Shape::kSelfThenOther, Remover::kMove, Remover::kMove},
    {User::kSubscriber, Shape::kSelfThenOther, Remover::kMove, Remover::kDestroy},
    {User::kSubscriber, Shape::kRacingFreshCalls, Remover::kDestroy},
    {User::kSubscriber, Shape::kRacingFreshCalls, Remover::kDisable},
    {User::kSubscriber, Shape::kRacingFreshCalls, Remover::kMove},
};

const User kUsers[] = {User::kQueueId, User::kTimer, User::kSignal, User::kSlot, User::kSubscriber};

const char* userName(User user) {
  switch (user) {
    case User::kQueueId: return "queue id";
    case User::kTimer: return "timer";
    case User::kSignal: return "signal connection";
    case User::kSlot: return "robot callback slot";
    case User::kSubscriber: return "in-process subscriber";
  }
  return "?";
}

const char* shapeName(Shape shape) {
  switch (shape) {
    case Shape::kWhileItRuns: return "while it runs";
    case Shape::kTwoAtOnce: return "two at once";
    case Shape::kSelfThenOther: return "self, then another thread";
    case Shape::kRacingFreshCalls: return "racing fresh calls";
  }
  return "?";
}

const char* removerName(User user, Remover remover) {
  switch (remover) {
    case Remover::kRemove: return user == User::kQueueId ? "removeById" : "disconnect+waitForCalls";
    case Remover::kDestroy: return user == User::kTimer ? "last copy destroyed" : "destructor";
    case Remover::kClear: return "set(nullptr)";
    case Remover::kReplace: return "set(another)";
    case Remover::kDisable: return "setEnabled(false)";
    case Remover::kMove: return "setTopic(other)";
  }
  return "?";
}

std::string labelOf(const Case& c) {
  std::string label = std::string(userName(c.user)) + " | " + shapeName(c.shape) + " | " +
                      removerName(c.user, c.first);
  if (c.shape == Shape::kTwoAtOnce) label += std::string(" + ") + removerName(c.user, c.second);
  if (c.shape == Shape::kSelfThenOther) label += std::string(", then ") + removerName(c.user, c.second);
  return label;
}

// What every callback under test does. In hold mode its first call (after
// the callback's own removal, when there is one) blocks until the test
// releases it; every call counts whether it ran after the removal returned.
class Script {
 public:
  enum Mode { kHold, kStream };

  explicit Script(Mode mode) : mode_(mode) {}

  // Run by the held call before it blocks.
  std::function<void()> self_removal;
  // Set by the test right after a removal racing the calls returned.
  std::atomic<bool> removal_returned{false};

  void onCall() {
    calls_.fetch_add(1);
    bool late = removal_returned.load();
    if (mode_ == kHold && !held_taken_.exchange(true)) {
      if (self_removal) self_removal();
      holding_ = true;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // Bounded: a test that never releases must not leave it for good.
        released_cv_.wait_for(lock, 30s, [this] { return released_; });
      }
      holding_ = false;
    } else {
      // Each call lasts a while, so that a removal that does not wait
      // returns while one is running.
      const auto until = std::chrono::steady_clock::now() + kStreamCall;
      while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }
    if (removal_returned.load()) late = true;
    if (late) late_.fetch_add(1);
  }

  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    released_cv_.notify_all();
  }

  bool holding() const { return holding_.load(); }
  int calls() const { return calls_.load(); }
  int late() const { return late_.load(); }

 private:
  const Mode mode_;
  std::atomic<bool> held_taken_{false};
  std::atomic<bool> holding_{false};
  std::atomic<int> calls_{0};
  std::atomic<int> late_{0};
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
};

// Threads that make calls: once, or in a loop until stopped. Declared last
// in a rig, so they are joined before what they call goes.
class Callers {
 public:
  ~Callers() { stop(); }
  void once(std::function<void()> call) { threads_.emplace_back(std::move(call)); }
  void stream(int threads, const std::function<void()>& call) {
    streaming_ = true;
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, call] {
        while (streaming_) {
          call();
          std::this_thread::yield();
        }
      });
    }
  }
  void stop() {
    streaming_ = false;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::atomic<bool> streaming_{false};
  std::vector<std::thread> threads_;
};

// One user with the script's callback in place.
class Rig {
 public:
  virtual ~Rig() = default;
  // One call, on a thread of the rig.
  virtual void callOnce() = 0;
  // Calls on one or more threads of the rig until it goes.
  virtual void startStream() = 0;
  // `index` names the remover within its round (the topic a move goes to).
  virtual void remove(Remover remover, int index) = 0;
  // Whether the remover's change is visible, so the next one comes after it.
  virtual bool tookEffect(Remover, int) { return true; }
};

class QueueRig : public Rig {
 public:
  explicit QueueRig(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  void callOnce() override { queue()->addCallback(std::make_shared<Call>(script_, false), kId); }
  void startStream() override {
    // Callbacks that ask to run again are a steady stream of fresh calls,
    // drained by two threads.
    for (int i = 0; i < 4; ++i) queue()->addCallback(std::make_shared<Call>(script_, true), kId);
    callers_.stream(1, [this] { queue()->runAvailable(quor::Duration(0, 1000000)); });
  }
  void remove(Remover, int) override { queue()->removeById(kId); }

 private:
  static constexpr uint64_t kId = 7;
  struct Call : quor::tf::CallbackInterface {
    Call(std::shared_ptr<Script> s, bool run_again) : script(std::move(s)), again(run_again) {}
    int call() override {
      script->onCall();
      return again ? TryAgain : 0;
    }
    std::shared_ptr<Script> script;
    bool again;
  };
  quor::tf::CallbackQueue* queue() { return drained_.queue(); }

  std::shared_ptr<Script> script_;
  testsupport::DrainedQueue drained_;
  Callers callers_;
};

class TimerRig : public Rig {
 public:
  explicit TimerRig(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  void callOnce() override { start(); }
  void startStream() override {
    start();
    callers_.stream(1, [this] { drained_.queue()->runAvailable(quor::Duration(0, 1000000)); });
  }
  void remove(Remover, int) override { timer_.reset(); }

 private:
  void start() {
    std::shared_ptr<Script> script = script_;
    quor::tf::TimerOptions options(
        quor::Duration(0, 1000000), [script](const quor::tf::TimerEvent&) { script->onCall(); },
        drained_.queue());
    timer_ = std::make_unique<quor::tf::Timer>(quor::tf::createTimer(options));
  }

  std::shared_ptr<Script> script_;
  testsupport::DrainedQueue drained_;
  Callers callers_;
  std::unique_ptr<quor::tf::Timer> timer_;  // goes before the queue and its drainers
};

class SignalRig : public Rig {
 public:
  explicit SignalRig(const std::shared_ptr<Script>& script)
      : id_(signal_.connect([script](int) { script->onCall(); })) {}
  void callOnce() override {
    callers_.once([this] { signal_.emit(1); });
  }
  void startStream() override {
    callers_.stream(2, [this] { signal_.emit(1); });
  }
  void remove(Remover, int) override {
    signal_.disconnect(id_);
    signal_.waitForCalls(id_);
  }

 private:
  quor::Signals2<int> signal_;
  const int id_;
  Callers callers_;
};

class SlotRig : public Rig {
 public:
  explicit SlotRig(const std::shared_ptr<Script>& script) : slot_(std::make_unique<Slot>()) {
    slot_->set([script](const StatePtr&) { script->onCall(); });
  }
  // The callers keep the slot's address: its destruction is one of the
  // removers, and it waits for them.
  void callOnce() override {
    Slot* slot = slot_.get();
    callers_.once([slot] { slot->deliver(noState); });
  }
  void startStream() override {
    Slot* slot = slot_.get();
    callers_.stream(2, [slot] { slot->deliver(noState); });
  }
  void remove(Remover remover, int) override {
    switch (remover) {
      case Remover::kClear: slot_->set(nullptr); return;
      case Remover::kReplace: slot_->set([](const StatePtr&) {}); return;
      case Remover::kDestroy: slot_.reset(); return;
      default: return;
    }
  }

 private:
  static StatePtr noState() { return nullptr; }

  std::unique_ptr<Slot> slot_;
  Callers callers_;
};

class SubscriberRig : public Rig {
 public:
  SubscriberRig(const std::shared_ptr<Script>& script, std::string topic) : topic_(std::move(topic)) {
    sub_ = quor::subscribe<String>(
        topic_, [script](const std::shared_ptr<const String>&) { script->onCall(); }, false, true, -1);
    publisher_ = subtest::advertised(topic_, String(), true, 10);
  }
  bool ready() const { return sub_ && publisher_; }
  // Published in-process: the callback runs on the publishing thread.
  void callOnce() override {
    quor::Publisher* publisher = publisher_.get();
    callers_.once([publisher] { publisher->publish(subtest::text("x")); });
  }
  void startStream() override {
    quor::Publisher* publisher = publisher_.get();
    callers_.stream(2, [publisher] { publisher->publish(subtest::text("x")); });
  }
  void remove(Remover remover, int index) override {
    switch (remover) {
      case Remover::kDestroy: sub_.reset(); return;
      case Remover::kDisable: sub_->setEnabled(false); return;
      case Remover::kMove: sub_->setTopic(moveTarget(index)); return;
      default: return;
    }
  }
  bool tookEffect(Remover remover, int index) override {
    switch (remover) {
      case Remover::kDisable: return !sub_->getEnabled();
      case Remover::kMove: return sub_->getTopic().find(moveTarget(index)) != std::string::npos;
      default: return true;
    }
  }

 private:
  std::string moveTarget(int index) const { return topic_ + "_m" + std::to_string(index); }

  const std::string topic_;
  std::unique_ptr<quor::Publisher> publisher_;
  std::shared_ptr<StringSubscriber> sub_;
  Callers callers_;
};

std::unique_ptr<Rig> makeRig(User user, const std::shared_ptr<Script>& script, const std::string& topic) {
  switch (user) {
    case User::kQueueId: return std::make_unique<QueueRig>(script);
    case User::kTimer: return std::make_unique<TimerRig>(script);
    case User::kSignal: return std::make_unique<SignalRig>(script);
    case User::kSlot: return std::make_unique<SlotRig>(script);
    case User::kSubscriber: {
      auto rig = std::make_unique<SubscriberRig>(script, topic);
      if (!rig->ready()) return nullptr;
      return rig;
    }
  }
  return nullptr;
}

// Ends a child whose threads cannot be joined any more, naming the cell.
[[noreturn]] void stuck(const std::string& label, const char* what, int code) {
  std::printf("stuck in %s: %s\n", label.c_str(), what);
  std::fflush(stdout);
  std::_Exit(code);
}

// One round of a cell whose call is held: true when a remover returned
// while the call was still held.
bool returnedWhileHeld(const Case& c, const std::string& label, const std::string& topic) {
  auto script = std::make_shared<Script>(Script::kHold);
  std::unique_ptr<Rig> rig = makeRig(c.user, script, topic);
  if (!rig) stuck(label, "the user could not be set up", 30);
  if (c.shape == Shape::kSelfThenOther) {
    Rig* self = rig.get();
    const Remover own = c.first;
    script->self_removal = [self, own] { self->remove(own, 0); };
  }
  rig->callOnce();
  if (!waitFor([&] { return script->holding(); }, kBound)) {
    stuck(label, "the call was not held (or its own removal did not return)", 31);
  }

  std::vector<std::pair<Remover, int>> removers;
  if (c.shape != Shape::kSelfThenOther) removers.emplace_back(c.first, 0);
  if (c.shape != Shape::kWhileItRuns) removers.emplace_back(c.second, 1);
  const int n = static_cast<int>(removers.size());
  std::atomic<int> about_to_remove{0};
  std::atomic<int> returned{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    if (i > 0) {
      // The earlier remover first, so the pair meets in the order the
      // table names.
      const auto& before = removers[i - 1];
      waitFor([&] { return about_to_remove.load() >= i && rig->tookEffect(before.first, before.second); },
              kBound);
    }
    threads.emplace_back([&, i] {
      about_to_remove.fetch_add(1);
      rig->remove(removers[i].first, removers[i].second);
      returned.fetch_add(1);
    });
  }
  // A remover can only be seen once it is inside its call: the window
  // starts once every one has begun.
  waitFor([&] { return about_to_remove.load() == n; }, kBound);
  waitFor([&] { return returned.load() > 0; }, kWindow);
  const bool early = returned.load() > 0 && script->holding();

  script->release();
  if (!waitFor([&] { return returned.load() == n; }, kBound)) stuck(label, "a remover never returned", 32);
  for (auto& t : threads) t.join();
  rig.reset();
  return early;
}

// One round of a removal racing fresh calls: how many calls ran after it
// returned.
int callsAfterRemoval(const Case& c, const std::string& label, const std::string& topic) {
  auto script = std::make_shared<Script>(Script::kStream);
  std::unique_ptr<Rig> rig = makeRig(c.user, script, topic);
  if (!rig) stuck(label, "the user could not be set up", 30);
  rig->startStream();
  if (!waitFor([&] { return script->calls() >= kStreamWarmUp; }, kBound)) {
    stuck(label, "the calls never came", 33);
  }
  std::atomic<bool> returned{false};
  std::thread remover([&] {
    rig->remove(c.first, 0);
    script->removal_returned = true;
    returned = true;
  });
  if (!waitFor([&] { return returned.load(); }, kBound)) stuck(label, "the remover never returned", 34);
  remover.join();
  // An observation window: calls that would still start get their chance.
  waitFor([] { return false; }, kAfterRemoval);
  rig.reset();
  return script->late();
}

// Runs every cell of `user`, each line "cell <label>: <verdict>".
int runCellsOf(User user) {
  if (user == User::kSubscriber) CHILD_CHECK(subtest::startNode("removed_callbacks"), 20);
  int cell = 0;
  for (const Case& c : kCases) {
    ++cell;
    if (c.user != user) continue;
    const std::string label = labelOf(c);
    int early = 0;
    int late = 0;
    for (int round = 0; round < kRounds; ++round) {
      const std::string topic = "removed" + std::to_string(cell) + "_" + std::to_string(round);
      if (c.shape == Shape::kRacingFreshCalls) {
        late += callsAfterRemoval(c, label, topic);
      } else if (returnedWhileHeld(c, label, topic)) {
        ++early;
      }
    }
    std::string verdict = "ok";
    if (early > 0) {
      verdict = "returned early in " + std::to_string(early) + " of " + std::to_string(kRounds) + " rounds";
    } else if (late > 0) {
      verdict = std::to_string(late) + " calls ran after the removal returned";
    }
    std::printf("cell %s: %s\n", label.c_str(), verdict.c_str());
    std::fflush(stdout);
  }
  return 0;
}

// One child per user, all at once; the subscriber's starts a DDS node.
TEST(RemovedCallbacks, NoRemoverReturnsWhileACallOfWhatItRemovedRuns) {
  std::vector<testsupport::ChildSpec> children;
  for (User user : kUsers) children.push_back({[user] { return runCellsOf(user); }, {}});

  const std::vector<testsupport::ChildResult> results = testsupport::runChildren(children, 100s);

  std::map<User, const testsupport::ChildResult*> result_of;
  for (size_t i = 0; i < results.size(); ++i) {
    result_of[kUsers[i]] = &results[i];
    EXPECT_TRUE(results[i].exited && results[i].exit_code == 0)
        << userName(kUsers[i]) << ":\n" << testsupport::describe(results[i]);
  }
  std::string faults;
  for (const Case& c : kCases) {
    const std::string prefix = "cell " + labelOf(c) + ": ";
    std::string verdict = "no result";
    for (const std::string& line : testsupport::linesOf(result_of[c.user]->out)) {
      if (line.compare(0, prefix.size(), prefix) == 0) verdict = line.substr(prefix.size());
    }
    if (verdict != "ok") faults += "  " + labelOf(c) + ": " + verdict + "\n";
  }
  EXPECT_TRUE(faults.empty()) << "cells whose remover broke its promise:\n" << faults;
}

}  // namespace
