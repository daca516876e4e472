// In-process delivery: the signal's order and ids, re-entry from inside a
// call, teardown waits, and the registry.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quor/msgs/std_msgs/string.h"
#include "quor/node/intra_process.h"
#include "quor/node/publisher.h"
#include "quor/node/subscriber.h"
#include "quor/node/subscription_state.h"
#include "quor/process/shutdown.h"
#include "tests/quor/node/subscriber_test_support.h"
#include "tests/quor/node/dds/raw_peer.h"
#include "tests/support/child_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::waitFor;
using Signal = quor::Signals2<int>;

TEST(Signals2, CallsInAscendingIdOrderAndReconnectedGoesLast) {
  Signal sut;
  std::vector<char> calls;
  int a = sut.connect([&](int) { calls.push_back('A'); });
  sut.connect([&](int) { calls.push_back('B'); });

  sut.emit(1);
  sut.disconnect(a);
  a = sut.connect([&](int) { calls.push_back('A'); });
  sut.emit(2);

  EXPECT_EQ(calls, (std::vector<char>{'A', 'B', 'B', 'A'}));
  EXPECT_EQ(a, 3);
}

TEST(Signals2, IdsStartAtOneAndAreNeverReused) {
  Signal sut;

  const int first = sut.connect([](int) {});
  sut.disconnect(first);
  const int second = sut.connect([](int) {});
  sut.disconnect(12345);

  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  EXPECT_EQ(sut.size(), 1u);
}

TEST(Signals2, PassesTheArgumentsToEveryFunction) {
  quor::Signals2<unsigned char*, int> sut;
  unsigned char buffer[] = {1, 2, 3};
  std::vector<std::pair<unsigned char*, int>> seen;
  sut.connect([&](unsigned char* data, int len) { seen.emplace_back(data, len); });
  sut.connect([&](unsigned char* data, int len) { seen.emplace_back(data, len); });

  sut.emit(buffer, 3);

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, buffer);
  EXPECT_EQ(seen[1].second, 3);
}

TEST(Signals2, AFunctionMayDisconnectConnectAndEmitFromInsideACall) {
  Signal sut;
  std::vector<int> calls;
  int self = 0;
  self = sut.connect([&](int depth) {
    calls.push_back(depth);
    sut.disconnect(self);
    sut.waitForCalls(self);  // its own call does not count
    sut.connect([&](int d) { calls.push_back(100 + d); });
    if (depth == 0) sut.emit(1);
  });

  sut.emit(0);

  // The inner emit sees the function connected during the outer call.
  EXPECT_EQ(calls, (std::vector<int>{0, 101}));
  EXPECT_EQ(sut.size(), 1u);
}

TEST(Signals2, ADisconnectMadeDuringAnEmitStopsTheLaterCall) {
  Signal sut;
  std::vector<char> calls;
  int b = 0;
  sut.connect([&](int) {
    calls.push_back('A');
    sut.disconnect(b);
  });
  b = sut.connect([&](int) { calls.push_back('B'); });

  sut.emit(0);

  EXPECT_EQ(calls, (std::vector<char>{'A'}));
}

TEST(Signals2, AThrowingFunctionDoesNotStopTheOthers) {
  Signal sut;
  int calls = 0;
  sut.connect([](int) { throw std::runtime_error("subscriber failed"); });
  sut.connect([&](int) { ++calls; });

  EXPECT_NO_THROW(sut.emit(0));

  EXPECT_EQ(calls, 1);
}

// Each thread's call waits for the other thread's call to begin: both can
// only finish when emits of one signal run side by side.
TEST(Signals2, EmitsOfOneSignalOnTwoThreadsRunSideBySide) {
  Signal sut;
  std::atomic<int> entered{0};
  std::atomic<int> met{0};
  sut.connect([&](int) {
    ++entered;
    if (waitFor([&] { return entered.load() >= 2; }, 5s)) ++met;
  });

  std::thread other([&] { sut.emit(1); });
  sut.emit(0);
  other.join();

  EXPECT_EQ(met.load(), 2);
}

TEST(Signals2, WaitForCallsWaitsForACallInProgressOnAnotherThread) {
  Signal sut;
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  const int id = sut.connect([&](int) {
    entered = true;
    while (!release.load()) std::this_thread::sleep_for(1ms);
    finished = true;
  });
  std::thread emitter([&] { sut.emit(0); });
  ASSERT_TRUE(waitFor([&] { return entered.load(); }, 10s));

  sut.disconnect(id);
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release = true;
  });
  sut.waitForCalls(id);

  EXPECT_TRUE(finished.load());
  emitter.join();
  releaser.join();
}

// Two threads each emit on their own signal; each call switches a function
// of the other signal off and on again. Neither may wait for the other.
TEST(Signals2, CrossedEnableAndDisableFromInsideCallsDoNotDeadlock) {
  auto result = testsupport::runInChild(
      [] {
        auto first = std::make_shared<Signal>();
        auto second = std::make_shared<Signal>();
        std::atomic<int> first_id{first->connect([](int) {})};
        std::atomic<int> second_id{second->connect([](int) {})};
        first->connect([&](int) {
          second->disconnect(second_id.load());
          second_id = second->connect([](int) {});
        });
        second->connect([&](int) {
          first->disconnect(first_id.load());
          first_id = first->connect([](int) {});
        });
        std::thread a([&] {
          for (int i = 0; i < 2000; ++i) first->emit(i);
        });
        std::thread b([&] {
          for (int i = 0; i < 2000; ++i) second->emit(i);
        });
        a.join();
        b.join();
        return 0;
      },
      30s);

  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0);
}

// Two threads, each inside a call, tear down at the same moment what the
// other is inside: the other subscription's delivery gate (as a subscriber's
// teardown closes it) or the other's in-process function (as setEnabled(false)
// disconnects it and waits for its calls). A call is a delivery of a pool
// (the gate alone) or an in-process call (a function that opens the gate).
// Both wait until the other is inside before they tear down, so each
// teardown meets the other's call. Neither may wait for good.
TEST(Signals2, CrossedTeardownsFromInsideCallsBothFinish) {
  struct Case {
    const char* name;
    bool in_process;
    bool second_disconnects;  // else the second closes the first's gate too
  };
  const Case kCases[] = {{"pool deliveries close each other's gate", false, false},
                         {"in-process calls close each other's gate", true, false},
                         {"in-process: a gate closed against a disconnect", true, true}};
  constexpr int kRounds = 20;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto result = testsupport::runInChild(
        [c] {
          for (int round = 0; round < kRounds; ++round) {
            struct Side {
              std::shared_ptr<quor::SubscriptionState> state =
                  std::make_shared<quor::SubscriptionState>();
              Signal signal;
              int id = 0;
            };
            Side first;
            Side second;
            std::atomic<int> entered{0};
            std::atomic<int> finished{0};
            auto meet = [&entered] {
              ++entered;
              waitFor([&entered] { return entered.load() >= 2; }, 5s);
            };
            auto first_call = [&] {
              quor::DeliveryGate gate(*first.state);
              meet();
              quor::closeDeliveries(*second.state);
            };
            auto second_call = [&] {
              quor::DeliveryGate gate(*second.state);
              meet();
              if (c.second_disconnects) {
                first.signal.disconnect(first.id);
                first.signal.waitForCalls(first.id);
              } else {
                quor::closeDeliveries(*first.state);
              }
            };
            first.id = first.signal.connect([&](int) { first_call(); });
            second.id = second.signal.connect([&](int) { second_call(); });
            std::thread a([&] {
              if (c.in_process) {
                first.signal.emit(0);
              } else {
                first_call();
              }
              ++finished;
            });
            std::thread b([&] {
              if (c.in_process) {
                second.signal.emit(0);
              } else {
                second_call();
              }
              ++finished;
            });
            if (!waitFor([&] { return finished.load() == 2; }, 20s)) {
              // The threads are stuck for good: nothing can be joined.
              std::fprintf(stderr, "round %d: %d of 2 threads finished\n", round,
                           finished.load());
              std::fflush(stderr);
              std::_Exit(10);
            }
            a.join();
            b.join();
          }
          return 0;
        },
        60s);

    EXPECT_FALSE(result.timed_out) << result.err;
    EXPECT_EQ(result.exit_code, 0) << result.err;
  }
}

// A teardown goes on without a call only when that call's thread waits for
// it: here the thread inside the gate waits for a third one, so the teardown
// waits until that chain has ended.
TEST(Signals2, TeardownWaitsForADeliveryWaitingOnAThirdThread) {
  auto first = std::make_shared<quor::SubscriptionState>();
  auto second = std::make_shared<quor::SubscriptionState>();
  auto third = std::make_shared<quor::SubscriptionState>();
  std::atomic<bool> third_inside{false};
  std::atomic<bool> release_third{false};
  std::atomic<bool> second_closing{false};
  std::atomic<bool> second_done{false};
  std::atomic<bool> done_before_close_returned{false};
  std::thread holder([&] {
    quor::DeliveryGate gate(*third);
    third_inside = true;
    waitFor([&] { return release_third.load(); }, 10s);
  });
  ASSERT_TRUE(waitFor([&] { return third_inside.load(); }, 10s));
  std::thread middle([&] {
    quor::DeliveryGate gate(*second);
    second_closing = true;
    quor::closeDeliveries(*third);
    second_done = true;
  });
  std::thread outer([&] {
    quor::DeliveryGate gate(*first);
    waitFor([&] { return second_closing.load(); }, 10s);
    quor::closeDeliveries(*second);
    done_before_close_returned = second_done.load();
  });
  // Gives both teardowns time to reach their waits; the outcome must not
  // depend on it.
  std::this_thread::sleep_for(50ms);
  release_third = true;
  holder.join();
  middle.join();
  outer.join();

  EXPECT_TRUE(done_before_close_returned.load());
}

TEST(IntraProcessRegistry, EntriesNameTheirCreatorAndServiceKeysGetNone) {
  quor::clearIntraProcess();

  quor::registerIntraProcess("/chatter|std_msgs/String|m1", "std_msgs/String", "m1");
  quor::registerIntraProcess("/chatter|std_msgs/String|m1", "other", "m2");
  quor::registerIntraProcess("/srv/x|svc|t|m", "t", "m");
  quor::registerIntraProcess("/srv/x|srv|t|m", "t", "m");

  auto entry = quor::findIntraProcess("/chatter|std_msgs/String|m1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->info.topic_name, "/chatter");
  EXPECT_EQ(entry->info.message_type, "std_msgs/String");
  EXPECT_EQ(entry->info.md5sum, "m1");
  EXPECT_EQ(entry->message_signal->size(), 0u);
  EXPECT_FALSE(quor::findIntraProcess("/srv/x|svc|t|m"));
  EXPECT_FALSE(quor::findIntraProcess("/srv/x|srv|t|m"));
  EXPECT_FALSE(quor::getOrCreateIntraProcess("/srv/x|svc|t|m", "t", "m"));
  EXPECT_EQ(quor::intraProcessRegistry().size(), 1u);
}

TEST(IntraProcessRegistry, ClearEmptiesItAndKeepsHeldEntriesUsable) {
  quor::registerIntraProcess("/a|t|m", "t", "m");
  auto held = quor::findIntraProcess("/a|t|m");
  ASSERT_TRUE(held);
  int calls = 0;
  held->raw_signal->connect([&](unsigned char*, int) { ++calls; });

  quor::clearIntraProcess();

  EXPECT_FALSE(quor::findIntraProcess("/a|t|m"));
  held->raw_signal->emit(nullptr, 0);
  EXPECT_EQ(calls, 1);
}

// Two in-process topics on two threads; each subscriber's function switches
// the other topic's subscriber off and on again while that topic is being
// delivered on the other thread.
TEST(IntraProcessDelivery, CallbacksTogglingEachOthersSubscribersDoNotDeadlock) {
  auto result = testsupport::runInChild(
      [] {
        CHILD_CHECK(testpeer::startNode("toggler"), 10);
        quor::std_msgs::String message;
        quor::Publisher first_publisher("first", message);
        quor::Publisher second_publisher("second", message);
        CHILD_CHECK(quor::nh()->advertise(first_publisher, true, 1), 11);
        CHILD_CHECK(quor::nh()->advertise(second_publisher, true, 1), 12);
        std::shared_ptr<quor::SubscriberBase> first;
        std::shared_ptr<quor::SubscriberBase> second;
        std::atomic<int> first_calls{0};
        std::atomic<int> second_calls{0};
        first = quor::subscribe<quor::std_msgs::String>(
            "first",
            [&](const std::shared_ptr<const quor::std_msgs::String>&) {
              ++first_calls;
              second->setEnabled(false);
              second->setEnabled(true);
            },
            false, false, 1);
        second = quor::subscribe<quor::std_msgs::String>(
            "second",
            [&](const std::shared_ptr<const quor::std_msgs::String>&) {
              ++second_calls;
              first->setEnabled(false);
              first->setEnabled(true);
            },
            false, false, 1);
        std::thread a([&] {
          for (int i = 0; i < 2000; ++i) first_publisher.publish(message);
        });
        std::thread b([&] {
          for (int i = 0; i < 2000; ++i) second_publisher.publish(message);
        });
        a.join();
        b.join();
        // Deliveries run on the subscribers' pools and a sample that lands
        // while its subscriber is switched off is dropped, so both counts may
        // still be zero here; keep publishing (bounded) until each callback ran.
        bool both = waitFor(
            [&] {
              if (first_calls.load() > 0 && second_calls.load() > 0) return true;
              first_publisher.publish(message);
              second_publisher.publish(message);
              return false;
            },
            10s);
        return both ? 0 : 13;
      },
      60s);

  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

using StringSubscriber = quor::Subscriber<quor::std_msgs::String>;
using StringPtr = std::shared_ptr<const quor::std_msgs::String>;

// Thread 1 publishes on /x and its callback publishes on /y, while thread 2
// publishes on /y and its callback publishes on /x; each outer callback
// waits until the other has begun, so both publish into a topic whose
// delivery is in progress on the other thread.
TEST(IntraProcessDelivery, CallbacksPublishingCrosswiseOnTwoThreadsDoNotDeadlock) {
  auto result = testsupport::runInChild(
      [] {
        CHILD_CHECK(subtest::startNode("crosswise"), 10);
        auto x = subtest::advertised("x", quor::std_msgs::String(), true);
        auto y = subtest::advertised("y", quor::std_msgs::String(), true);
        CHILD_CHECK(x != nullptr && y != nullptr, 11);
        std::atomic<int> entered{0};
        std::atomic<int> inner_calls{0};
        auto crossing = [&](quor::Publisher& other) {
          return [&](const StringPtr& msg) {
            if (msg->data != "outer") {
              ++inner_calls;
              return;
            }
            ++entered;
            waitFor([&] { return entered.load() >= 2; }, 5s);
            other.publish(subtest::text("inner"));
          };
        };
        auto on_x = quor::subscribe<quor::std_msgs::String>("x", crossing(*y), false, false, 1);
        auto on_y = quor::subscribe<quor::std_msgs::String>("y", crossing(*x), false, false, 1);

        std::thread second([&] { y->publish(subtest::text("outer")); });
        const int first = x->publish(subtest::text("outer"));
        second.join();

        CHILD_CHECK(first == 0, 12);
        CHILD_CHECK(entered.load() == 2, 13);
        CHILD_CHECK(inner_calls.load() == 2, 14);
        return 0;
      },
      30s);

  subtest::expectChildPassed(result);
}

// A callback on /x drops the subscriber of /y while that subscriber's
// callback, on another thread, publishes in-process on /x. The teardown
// waits for that callback, which must get its publish through.
TEST(IntraProcessDelivery, CallbackMayDropASubscriberWhoseCallbackIsPublishing) {
  auto result = testsupport::runInChild(
      [] {
        CHILD_CHECK(subtest::startNode("dropper"), 10);
        auto x = subtest::advertised("x", quor::std_msgs::String(), true);
        auto y = subtest::advertised("y", quor::std_msgs::String(), true);
        CHILD_CHECK(x != nullptr && y != nullptr, 11);
        std::atomic<bool> killer_in{false};
        std::atomic<bool> victim_in{false};
        std::atomic<bool> victim_published{false};
        std::shared_ptr<quor::SubscriberBase> victim;
        auto killer = quor::subscribe<quor::std_msgs::String>(
            "x",
            [&](const StringPtr& msg) {
              if (msg->data != "drop") return;
              killer_in = true;
              waitFor([&] { return victim_in.load(); }, 5s);
              victim.reset();
            },
            false, false, 1);
        victim = quor::subscribe<quor::std_msgs::String>(
            "y",
            [&](const StringPtr&) {
              victim_in = true;
              waitFor([&] { return killer_in.load(); }, 5s);
              victim_published = x->publish(subtest::text("from the victim")) == 0;
            },
            false, false, 1);

        std::thread other([&] { y->publish(subtest::text("go")); });
        x->publish(subtest::text("drop"));
        other.join();

        CHILD_CHECK(victim == nullptr, 12);
        CHILD_CHECK(victim_published.load(), 13);
        return 0;
      },
      30s);

  subtest::expectChildPassed(result);
}

// Once setEnabled(false) has returned, no in-process call of the subscriber
// runs on another thread any more; from inside its own call it returns at
// once.
TEST(IntraProcessDelivery, DisablingWaitsForACallOnAnotherThreadButNotForItsOwn) {
  auto result = testsupport::runInChild(
      [] {
        CHILD_CHECK(subtest::startNode("disabler"), 10);
        auto publisher = subtest::advertised("chatter", quor::std_msgs::String(), true);
        CHILD_CHECK(publisher != nullptr, 11);
        subtest::Gate gate;
        std::atomic<bool> finished{false};
        auto held = quor::subscribe<quor::std_msgs::String>(
            "chatter",
            [&](const StringPtr&) {
              gate.pass();
              finished = true;
            },
            false, false, 1);
        std::thread emitter([&] { publisher->publish(subtest::text("held")); });
        CHILD_CHECK(gate.waitEntered(1), 12);
        std::thread releaser([&] {
          std::this_thread::sleep_for(50ms);
          gate.release();
        });
        held->setEnabled(false);
        const bool finished_first = finished.load();
        releaser.join();
        emitter.join();
        CHILD_CHECK(finished_first, 13);

        std::shared_ptr<quor::SubscriberBase> self;
        std::atomic<int> self_calls{0};
        self = quor::subscribe<quor::std_msgs::String>(
            "chatter",
            [&](const StringPtr&) {
              ++self_calls;
              self->setEnabled(false);
            },
            false, false, 1);
        CHILD_CHECK(publisher->publish(subtest::text("once")) == 0, 14);
        CHILD_CHECK(publisher->publish(subtest::text("twice")) == 0, 15);
        CHILD_CHECK(self_calls.load() == 1 && !self->getEnabled(), 16);
        return 0;
      },
      30s);

  subtest::expectChildPassed(result);
}

}  // namespace

namespace {

// A subscriber's callback, inside an in-process publish, shuts the node
// down (which empties the registry) and drops the publisher: the signal the
// publish emits on must outlive that emit, which still has a second
// subscriber to call. Both forms of in-process publish.
TEST(IntraProcessDelivery, APublisherDroppedFromInsideItsOwnPublishFinishesTheEmit) {
  struct Case {
    const char* name;
    bool shared;
  };
  const Case kCases[] = {{"bytes", false}, {"shared message", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto result = testsupport::runInChild(
        [&c] {
          CHILD_CHECK(subtest::startNode("dropped_publisher"), 10);
          std::unique_ptr<quor::Publisher> publisher =
              subtest::advertised("dropped", quor::std_msgs::String(), true);
          CHILD_CHECK(publisher != nullptr, 11);
          std::atomic<int> second_calls{0};
          auto first = quor::subscribe<quor::std_msgs::String>(
              "dropped",
              [&publisher](const StringPtr&) {
                quor::shutdown();
                publisher.reset();
              },
              false, false, 1);
          auto second = quor::subscribe<quor::std_msgs::String>(
              "dropped", [&second_calls](const StringPtr&) { ++second_calls; }, false, false, 1);

          quor::Publisher* raw = publisher.get();
          const int sent = c.shared ? raw->publish(std::make_shared<const quor::std_msgs::String>(
                                          subtest::text("last")))
                                    : raw->publish(subtest::text("last"));

          CHILD_CHECK(sent == 0, 12);
          CHILD_CHECK(publisher == nullptr, 13);
          CHILD_CHECK(second_calls.load() == 1, 14);
          return 0;
        },
        30s);
    subtest::expectChildPassed(result);
  }
}

}  // namespace
