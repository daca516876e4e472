// Sample delivery from a reader's listener to the subscriber's callback: the
// choice of pool by QUOR_ONE_TAKER, the per-subscription bound, the isolation
// of topics on the shared pool, and the enabled switch at delivery time.
// Samples are fed to the listener the way onNewDataMessage hands them on.
#include "quor/node/dds/sub_listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quor/msgs/std_msgs/string.h"
#include "quor/node/dds/quor_dds_msg.h"
#include "quor/node/subscriber.h"
#include "quor/process/init.h"
#include "tests/quor/node/subscriber_test_support.h"
#include "tests/support/child_process.h"

namespace {

using namespace std::chrono_literals;
using quor::std_msgs::String;
using subtest::Gate;
using subtest::text;
using testsupport::runInChild;
using testsupport::waitFor;

using StringSubscriber = quor::Subscriber<String, void>;

using subtest::expectChildPassed;

// Each call makes a fresh message whose payload carries the given text from the "feeder" sender,
// so samples queued back to back never share one object.
std::shared_ptr<QUORDDSMsg> sample(const std::string& data) {
  auto msg = std::make_shared<QUORDDSMsg>();
  msg->data = subtest::payloadOf(text(data), "feeder");
  return msg;
}

// On Linux this file holds the calling thread's name, cut by the kernel to 15 bytes, so the names
// compared below ("quor_one_taker" has 14) fit whole; if the file cannot be read the result is
// empty.
std::string currentThreadName() {
  std::ifstream comm("/proc/thread-self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// What a subscriber received: the texts in order and the thread names.
struct Record {
  // Guards both vectors, which grow in step: threads[i] names the thread that delivered texts[i].
  std::mutex mutex;
  std::vector<std::string> texts;
  std::vector<std::string> threads;

  void add(const std::string& data) {
    // The thread name is read before the lock is taken, so the file read never holds up another
    // delivery waiting on the mutex.
    const std::string thread = currentThreadName();
    std::lock_guard<std::mutex> lock(mutex);
    texts.push_back(data);
    threads.push_back(thread);
  }
  // Returns a copy, so callers can compare it after the lock is released while deliveries go on.
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return texts;
  }
  std::vector<std::string> threadNames() {
    std::lock_guard<std::mutex> lock(mutex);
    return threads;
  }
};

// A subscriber whose first delivery waits at `gate`; every delivery is
// recorded.
std::shared_ptr<StringSubscriber> heldSubscriber(const std::string& topic, int queue_size,
                                                 Record& record, Gate& gate) {
  // Shared with the callback copy; exchange(false) yields true exactly once, so only the first
  // delivery waits at the gate and later ones run straight through.
  auto first = std::make_shared<std::atomic<bool>>(true);
  auto sub = std::make_shared<StringSubscriber>(
      topic, [&record, &gate, first](const std::shared_ptr<const String>& msg) {
        record.add(msg->data);
        if (first->exchange(false)) gate.pass();
      });
  // queue_size is the per-subscription bound the tests below rely on: how many samples may wait
  // while the callback is busy.
  sub->subscribe(quor::nh(), false, false, queue_size);
  return sub;
}

bool drained(const std::shared_ptr<StringSubscriber>& sub) {
  auto state = sub->deliveryState();
  std::lock_guard<std::mutex> lock(state->queue_mutex);
  // Both fields are read under one lock, so a sample being handed from pending to a scheduled run
  // is never missed between the two reads.
  return state->pending.empty() && !state->scheduled;
}

TEST(SubscriberDelivery, OneTakerSettingChoosesThePool) {
  struct Case {
    const char* value;  // nullptr: unset
    bool shared;
    // How many "Invalid QUOR_ONE_TAKER" warnings the child must print: leading spaces, a plus sign
    // or trailing text after a 1 still select the shared pool, while empty, non-numeric or
    // overflowing values fall back to own pools with one warning.
    int errors;
  };
  const Case kCases[] = {
      {nullptr, false, 0}, {"0", false, 0},   {"2", false, 0},  {"1", true, 0},
      {"  1", true, 0},    {"1abc", true, 0}, {"+1", true, 0},  {"", false, 1},
      {"abc", false, 1},   {"x1", false, 1},  {"99999999999", false, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    // The log switch is set for every case because the warnings are counted in the child's
    // captured output.
    std::map<std::string, std::string> env = {{"QUOR_LOG_SCREEN", "1"}};
    // The unset case passes testsupport::kUnset instead of a value.
    env["QUOR_ONE_TAKER"] = c.value == nullptr ? testsupport::kUnset : c.value;

    // Each case runs in its own child, so the setting is read afresh by a SubListener built under
    // that case's environment.
    auto result = runInChild(
        [c] {
          quor::SubListener sut(std::make_shared<quor::SubscriptionState>());
          return sut.oneTaker() == c.shared ? 0 : 1;
        },
        30s, env);

    expectChildPassed(result);
    size_t errors = 0;
    // Each search starts one past the last hit, so every occurrence is counted once and a repeated
    // warning makes the count exceed c.errors.
    for (size_t at = result.out.find("Invalid QUOR_ONE_TAKER"); at != std::string::npos;
         at = result.out.find("Invalid QUOR_ONE_TAKER", at + 1)) {
      ++errors;
    }
    EXPECT_EQ(errors, static_cast<size_t>(c.errors)) << result.out;
  }
}

TEST(SubscriberDelivery, OwnPoolIsNamedAfterTheTopicAndMadeOnTheFirstSample) {
  auto result = runInChild(
      [] {
        Record record;
        auto sub = std::make_shared<StringSubscriber>(
            "joystick", [&record](const std::shared_ptr<const String>& m) { record.add(m->data); });
        auto idle = std::make_shared<StringSubscriber>(
            "idle", [](const std::shared_ptr<const String>&) {});
        quor::SubListener sut(sub->deliveryState());
        quor::SubListener idle_listener(idle->deliveryState());
        // No thread for the topic exists before any sample, so the pool is made on the first one,
        // not when the listener is built.
        CHILD_CHECK(subtest::threadsNamed("/joystick") == 0, 10);

        sut.enqueue(sample("a"));

        CHILD_CHECK(waitFor([&] { return record.seen().size() == 1; }, 10s), 11);
        // Own-pool threads are named "/" plus the topic.
        CHILD_CHECK(record.threadNames()[0] == "/joystick", 12);
        // The idle listener got no sample, so it must not have made a thread either.
        CHILD_CHECK(subtest::threadsNamed("/idle") == 0, 13);
        return 0;
      },
      30s, {{"QUOR_ONE_TAKER", testsupport::kUnset}});

  expectChildPassed(result);
}

TEST(SubscriberDelivery, QueueOfOneKeepsTheNewestSampleWhileTheCallbackIsBusy) {
  auto result = runInChild(
      [] {
        Record record;
        Gate gate;
        auto sub = heldSubscriber("chatter", 1, record, gate);
        quor::SubListener sut(sub->deliveryState());
        // "a" enters the callback and blocks at the gate, so the next three samples all queue
        // while it is busy.
        sut.enqueue(sample("a"));
        CHILD_CHECK(gate.waitEntered(1), 10);

        for (const char* t : {"b", "c", "d"}) sut.enqueue(sample(t));
        gate.release();

        CHILD_CHECK(waitFor([&] { return drained(sub); }, 10s), 11);
        // With a bound of 1, "b" and "c" are each pushed out by the next arrival, leaving only "d"
        // to follow "a".
        CHILD_CHECK((record.seen() == std::vector<std::string>{"a", "d"}), 12);
        return 0;
      },
      30s);

  expectChildPassed(result);
}

TEST(SubscriberDelivery, SharedPoolKeepsEachTopicsOwnBound) {
  auto result = runInChild(
      [] {
        Record slow_record;
        Record other_record;
        Gate gate;
        Gate never;
        // Released up front, so "other"'s first delivery never waits.
        never.release();
        auto slow = heldSubscriber("slow", 1, slow_record, gate);
        auto other = heldSubscriber("other", 10, other_record, never);
        quor::SubListener slow_listener(slow->deliveryState());
        quor::SubListener other_listener(other->deliveryState());
        // Both listeners see QUOR_ONE_TAKER=1 from the child's environment.
        CHILD_CHECK(slow_listener.oneTaker() && other_listener.oneTaker(), 10);
        slow_listener.enqueue(sample("s1"));
        CHILD_CHECK(gate.waitEntered(1), 11);

        // The one shared thread is held: everything below waits in queues.
        for (const char* t : {"o1", "o2", "o3"}) other_listener.enqueue(sample(t));
        for (const char* t : {"s2", "s3", "s4"}) slow_listener.enqueue(sample(t));
        for (const char* t : {"o4", "o5"}) other_listener.enqueue(sample(t));
        gate.release();

        CHILD_CHECK(waitFor([&] { return drained(slow) && drained(other); }, 10s), 12);
        CHILD_CHECK((other_record.seen() == std::vector<std::string>{"o1", "o2", "o3", "o4", "o5"}),
                  13);
        // "other" has bound 10 and keeps all five, in order, though the shared thread was held by
        // "slow"; "slow" has bound 1 and keeps only its newest, "s4".
        CHILD_CHECK((slow_record.seen() == std::vector<std::string>{"s1", "s4"}), 14);
        for (const auto& name : other_record.threadNames()) {
          CHILD_CHECK(name == "quor_one_taker", 15);
        }
        // Two topics on the shared pool still make only one worker thread.
        CHILD_CHECK(subtest::threadsNamed("quor_one_taker") == 1, 16);
        return 0;
      },
      30s, {{"QUOR_ONE_TAKER", "1"}});

  expectChildPassed(result);
}

TEST(SubscriberDelivery, SharedPoolLetsTopicsTakeTurns) {
  auto result = runInChild(
      [] {
        std::mutex mutex;
        std::vector<std::string> order;
        Gate gate;
        auto first = std::make_shared<std::atomic<bool>>(true);
        auto a = std::make_shared<StringSubscriber>(
            "a", [&](const std::shared_ptr<const String>& m) {
              {
                std::lock_guard<std::mutex> lock(mutex);
                order.push_back(m->data);
              }
              if (first->exchange(false)) gate.pass();
            });
        auto b = std::make_shared<StringSubscriber>(
            "b", [&](const std::shared_ptr<const String>& m) {
              std::lock_guard<std::mutex> lock(mutex);
              order.push_back(m->data);
            });
        quor::SubListener la(a->deliveryState());
        quor::SubListener lb(b->deliveryState());
        la.enqueue(sample("a0"));
        CHILD_CHECK(gate.waitEntered(1), 10);
        // The test expects all of a's queued samples delivered, so the bound these subscribers get
        // without subscribe() must be at least three.
        for (const char* t : {"a1", "a2", "a3"}) la.enqueue(sample(t));
        for (const char* t : {"b1", "b2"}) lb.enqueue(sample(t));
        gate.release();

        CHILD_CHECK(waitFor([&] { return drained(a) && drained(b); }, 10s), 11);
        std::lock_guard<std::mutex> lock(mutex);
        // a's next sample is queued behind b's first; then they alternate.
        CHILD_CHECK((order == std::vector<std::string>{"a0", "b1", "a1", "b2", "a2", "a3"}), 12);
        return 0;
      },
      30s, {{"QUOR_ONE_TAKER", "1"}});

  expectChildPassed(result);
}

TEST(SubscriberDelivery, SampleQueuedBeforeDisablingIsNotDelivered) {
  auto result = runInChild(
      [] {
        Record record;
        Gate gate;
        auto sub = heldSubscriber("chatter", 10, record, gate);
        quor::SubListener sut(sub->deliveryState());
        // "a" holds the callback, so "b" is already queued when the subscriber is disabled.
        sut.enqueue(sample("a"));
        CHILD_CHECK(gate.waitEntered(1), 10);
        sut.enqueue(sample("b"));

        sub->setEnabled(false);
        gate.release();
        // Waiting for the drain before re-enabling keeps "b" from being delivered after the switch
        // is back on; the enabled flag is checked when a sample is delivered, not when it is
        // queued.
        CHILD_CHECK(waitFor([&] { return drained(sub); }, 10s), 11);
        sub->setEnabled(true);
        sut.enqueue(sample("c"));

        CHILD_CHECK(waitFor([&] { return record.seen().size() == 2; }, 10s), 12);
        // "b" was dropped at delivery, not kept for later, so only "c" follows "a".
        CHILD_CHECK((record.seen() == std::vector<std::string>{"a", "c"}), 13);
        return 0;
      },
      30s);

  expectChildPassed(result);
}

TEST(SubscriberDelivery, CallbackThatThrowsDoesNotStopLaterDeliveries) {
  auto result = runInChild(
      [] {
        Record record;
        auto sub = std::make_shared<StringSubscriber>(
            "chatter", [&record](const std::shared_ptr<const String>& m) {
              record.add(m->data);
              // "boom" is recorded before the throw, so a count of 2 proves "after" still ran on
              // the same pool.
              if (m->data == "boom") throw std::runtime_error("user error");
            });
        quor::SubListener sut(sub->deliveryState());

        sut.enqueue(sample("boom"));
        sut.enqueue(sample("after"));

        CHILD_CHECK(waitFor([&] { return record.seen().size() == 2; }, 10s), 10);
        return 0;
      },
      30s, {{"QUOR_LOG_SCREEN", "1"}});

  expectChildPassed(result);
  // The caught exception's message must reach the output.
  EXPECT_NE(result.out.find("user error"), std::string::npos) << result.out;
}

// Two subscribers delivered on their own pools; each callback, once both have
// begun, drops the other's subscriber. Neither teardown may wait for the
// other for good, nor stall on the other's pool, whose worker runs the
// callback it did not wait for.
TEST(SubscriberDelivery, CallbacksDroppingEachOthersSubscriberOnTheirPoolsBothFinish) {
  auto result = runInChild(
      [] {
        // Ten rounds repeat the race, since the two callbacks may drop each other in either order.
        for (int round = 0; round < 10; ++round) {
          std::shared_ptr<StringSubscriber> first;
          std::shared_ptr<StringSubscriber> second;
          std::atomic<int> entered{0};
          std::atomic<int> finished{0};
          auto dropping = [&](std::shared_ptr<StringSubscriber>& other) {
            // Captures other, entered and finished by reference; they outlive the callbacks
            // because the round waits for both to finish before leaving its scope.
            return [&](const std::shared_ptr<const String>&) {
              ++entered;
              // Waits up to 5s for the other callback to start, so both run at once when each
              // drops the other's last outside reference.
              waitFor([&] { return entered.load() >= 2; }, 5s);
              other.reset();
              ++finished;
            };
          };
          first = std::make_shared<StringSubscriber>("first", dropping(second));
          // The first callback refers to second before it is assigned, which holds only because no
          // sample is enqueued until both exist.
          second = std::make_shared<StringSubscriber>("second", dropping(first));
          auto first_listener = std::make_unique<quor::SubListener>(first->deliveryState());
          auto second_listener = std::make_unique<quor::SubListener>(second->deliveryState());

          first_listener->enqueue(sample("go"));
          second_listener->enqueue(sample("go"));

          if (!waitFor([&] { return finished.load() == 2; }, 20s)) {
            // The pools are stuck for good: nothing can be torn down.
            std::fprintf(stderr, "round %d: %d of 2 callbacks finished\n", round,
                         finished.load());
            std::fflush(stderr);
            // _Exit skips destructors, which would hang on the stuck pools, and the output is
            // flushed beforehand so the message survives.
            std::_Exit(10);
          }
          // Listeners are dropped only after both callbacks finished, so their teardown races no
          // running callback.
          first_listener.reset();
          second_listener.reset();
        }
        return 0;
      },
      120s, {{"QUOR_ONE_TAKER", testsupport::kUnset}, {"QUOR_LOG_SCREEN", "1"}});

  expectChildPassed(result);
  // Output containing "Blocked -" counts as a stalled teardown even when both callbacks finished.
  EXPECT_EQ(result.out.find("Blocked -"), std::string::npos) << result.out;
}

}  // namespace
