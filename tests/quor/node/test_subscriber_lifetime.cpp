// Lifetime of subscribers: once teardown returns no callback runs, also
// while samples stream in over DDS and in-process, a teardown waits for a
// delivery in progress, and a subscriber may destroy itself from its own
// callback on every road. Meant to run under the sanitizer build as well.
#include "quor/node/subscriber.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

#include "quor/msgs/std_msgs/string.h"
#include "quor/node/dds/quor_dds_msg.h"
#include "quor/node/publisher.h"
#include "quor/node/dds/sub_listener.h"
#include "quor/process/init.h"
#include "quor/runtime/time.h"
#include "quor/runtime/timer.h"
#include "tests/quor/node/subscriber_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/drained_queue.h"

namespace {

using namespace std::chrono_literals;
using quor::std_msgs::String;
using subtest::Gate;
using subtest::text;
using testsupport::runInChild;
using testsupport::waitFor;

using StringSubscriber = quor::Subscriber<String, void>;

// The two roads by which a subscriber hears a publisher of its own process.
struct Road {
  const char* name;
  bool intra;
};
const Road kRoads[] = {{"in-process", true}, {"dds", false}};

void expectChildPassed(const testsupport::ChildResult& result) {
  subtest::expectChildPassed(result);
  EXPECT_EQ(result.out.find("Blocked -"), std::string::npos) << result.out;
}

// What a callback touches; a callback that runs after its subscriber's
// teardown returned finds `torn_down` set.
struct Probe {
  std::atomic<int> deliveries{0};
  std::atomic<bool> torn_down{false};
  std::atomic<int> late{0};
  std::vector<int> scratch = std::vector<int>(64, 0);
};

TEST(SubscriberLifetime, TeardownWhileSamplesStreamLeavesNoCallbackBehind) {
  auto result = runInChild(
      [] {
        CHILD_CHECK(subtest::startNode("stream"), 10);
        auto dds_publisher = subtest::advertised("stream", String(), false, 10);
        auto intra_publisher = subtest::advertised("stream", String(), true, 10);
        CHILD_CHECK(dds_publisher && intra_publisher, 11);
        std::atomic<bool> streaming{true};
        std::thread dds_stream([&] {
          while (streaming) dds_publisher->publish(text("dds"));
        });
        std::thread intra_stream([&] {
          while (streaming) {
            intra_publisher->publish(text("intra"));
            std::this_thread::yield();
          }
        });

        std::vector<std::unique_ptr<Probe>> probes;
        int late = 0;
        for (int round = 0; round < 40; ++round) {
          probes.push_back(std::make_unique<Probe>());
          Probe* probe = probes.back().get();
          const bool slow = round % 2 == 1;
          auto sut = quor::subscribe<String>(
              "stream",
              [probe, slow](const std::shared_ptr<const String>& msg) {
                if (probe->torn_down) probe->late.fetch_add(1);
                probe->scratch[msg->data.size() % 64] += 1;
                probe->deliveries.fetch_add(1);
                if (slow) quor::Duration(0, 500000).wallSleep();
              },
              false, round % 3 == 0, 4);
          CHILD_CHECK(waitFor([&] { return probe->deliveries.load() >= 3; }, 10s), 12);

          sut.reset();
          probe->torn_down = true;
        }
        // Whatever could still be in flight has had its chance to show up.
        quor::Duration(0, 100000000).wallSleep();
        for (const auto& probe : probes) late += probe->late.load();
        streaming = false;
        dds_stream.join();
        intra_stream.join();
        CHILD_CHECK(late == 0, 13);
        return 0;
      },
      120s);

  expectChildPassed(result);
}

TEST(SubscriberLifetime, TeardownWaitsForTheDeliveryInProgress) {
  auto result = runInChild(
      [] {
        Gate gate;
        std::atomic<bool> callback_done{false};
        std::atomic<bool> done_before_teardown_returned{false};
        auto sut = std::make_shared<StringSubscriber>(
            "chatter", [&](const std::shared_ptr<const String>&) {
              gate.pass();
              callback_done = true;
            });
        auto listener = std::make_unique<quor::SubListener>(sut->deliveryState());
        auto msg = std::make_shared<QUORDDSMsg>();
        msg->data = subtest::payloadOf(text("x"), "s");
        listener->enqueue(msg);
        CHILD_CHECK(gate.waitEntered(1), 10);

        std::thread destroyer([&] {
          sut.reset();
          done_before_teardown_returned = callback_done.load();
        });
        // Gives the destroyer time to reach its wait; the outcome must not
        // depend on it.
        quor::Duration(0, 50000000).wallSleep();
        gate.release();
        destroyer.join();

        CHILD_CHECK(done_before_teardown_returned.load(), 11);
        listener.reset();
        return 0;
      },
      30s);

  expectChildPassed(result);
}

TEST(SubscriberLifetime, SubscriberDestroyedFromItsOwnPooledCallback) {
  auto result = runInChild(
      [] {
        auto holder = std::make_shared<std::shared_ptr<StringSubscriber>>();
        std::atomic<int> calls{0};
        std::atomic<bool> destroyed{false};
        *holder = std::make_shared<StringSubscriber>(
            "chatter", [holder, &calls, &destroyed](const std::shared_ptr<const String>&) {
              calls.fetch_add(1);
              holder->reset();
              destroyed = true;
            });
        auto state = (*holder)->deliveryState();
        auto listener = std::make_unique<quor::SubListener>(state);
        for (const char* t : {"a", "b", "c"}) {
          auto msg = std::make_shared<QUORDDSMsg>();
          msg->data = subtest::payloadOf(text(t), "s");
          listener->enqueue(msg);
        }

        CHILD_CHECK(waitFor([&] { return destroyed.load(); }, 10s), 10);
        CHILD_CHECK(waitFor(
                      [&] {
                        std::lock_guard<std::mutex> lock(state->queue_mutex);
                        return !state->scheduled;
                      },
                      10s),
                  11);
        CHILD_CHECK(calls.load() == 1, 12);
        listener.reset();
        return 0;
      },
      30s, {{"QUOR_LOG_SCREEN", "1"}});

  expectChildPassed(result);
}

TEST(SubscriberLifetime, SubscriberDestroyedFromItsOwnCallbackOnEveryRoad) {
  for (const Road& c : kRoads) {
    SCOPED_TRACE(c.name);
    auto result = runInChild(
        [c] {
          CHILD_CHECK(subtest::startNode("self_destroy"), 10);
          auto holder = std::make_shared<std::shared_ptr<StringSubscriber>>();
          std::atomic<int> calls{0};
          std::atomic<bool> destroyed{false};
          *holder = quor::subscribe<String>(
              "chatter",
              [holder, &calls, &destroyed](const std::shared_ptr<const String>&) {
                calls.fetch_add(1);
                holder->reset();
                destroyed = true;
              },
              false, true, -1);
          auto publisher = subtest::advertised("chatter", String(), c.intra, 10);
          CHILD_CHECK(publisher != nullptr, 11);
          if (!c.intra) {
            CHILD_CHECK(waitFor([&] { return publisher->getNumSubscribers() >= 1; }, 10s), 12);
          }

          CHILD_CHECK(waitFor(
                        [&] {
                          publisher->publish(text("x"));
                          return destroyed.load();
                        },
                        10s),
                    13);
          for (int i = 0; i < 5; ++i) publisher->publish(text("after"));
          quor::Duration(0, 100000000).wallSleep();
          CHILD_CHECK(calls.load() == 1, 14);
          return 0;
        },
        30s, {{"QUOR_LOG_SCREEN", "1"}});
    expectChildPassed(result);
  }
}

TEST(SubscriberLifetime, InProcessCallbackMayDestroyAnotherSubscriberOfTheSameTopic) {
  auto result = runInChild(
      [] {
        CHILD_CHECK(subtest::startNode("intra_other"), 10);
        std::shared_ptr<StringSubscriber> victim;
        std::atomic<int> victim_calls{0};
        auto killer = quor::subscribe<String>(
            "chatter", [&victim](const std::shared_ptr<const String>&) { victim.reset(); }, false,
            false, -1);
        victim = quor::subscribe<String>(
            "chatter", [&victim_calls](const std::shared_ptr<const String>&) { ++victim_calls; },
            false, false, -1);
        auto publisher = subtest::advertised("chatter", String(), true);
        CHILD_CHECK(publisher != nullptr, 11);

        publisher->publish(text("a"));
        publisher->publish(text("b"));

        CHILD_CHECK(victim == nullptr, 12);
        CHILD_CHECK(victim_calls.load() == 0, 13);
        return 0;
      },
      30s);

  expectChildPassed(result);
}

// Two subscribers whose callbacks, running at once on two threads, tear
// down each other's subscriber: A's callback drops B while B's drops A (or
// switches A off). Both callbacks wait until the other has begun, so the
// teardowns always overlap. Neither teardown may wait for the other for
// good, on the in-process road (the publishing threads) or over DDS (the
// subscribers' pools), and a callback that goes on after its subscriber was
// dropped must touch nothing of it (the sanitizer build checks).
TEST(SubscriberLifetime, CallbacksTearingDownEachOthersSubscriberBothFinish) {
  struct Case {
    const char* name;
    bool intra;
    bool b_disables;  // B's callback switches A off instead of dropping it
  };
  const Case kCases[] = {{"in-process, drop and drop", true, false},
                         {"in-process, drop and disable", true, true},
                         {"dds, drop and drop", false, false},
                         {"dds, drop and disable", false, true}};
  constexpr int kRounds = 10;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto result = runInChild(
        [c] {
          CHILD_CHECK(subtest::startNode("crossed"), 10);
          for (int round = 0; round < kRounds; ++round) {
            const std::string suffix = std::to_string(round);
            auto to_a = subtest::advertised("a" + suffix, String(), c.intra, 10);
            auto to_b = subtest::advertised("b" + suffix, String(), c.intra, 10);
            CHILD_CHECK(to_a && to_b, 11);
            std::atomic<int> entered{0};
            std::atomic<int> finished{0};
            std::shared_ptr<StringSubscriber> a;
            std::shared_ptr<StringSubscriber> b;
            // Each acts once, on "go", after both have begun (bounded: a
            // callback that never meets the other still tears down).
            auto meet = [&entered] {
              ++entered;
              waitFor([&entered] { return entered.load() >= 2; }, 5s);
            };
            a = quor::subscribe<String>(
                "a" + suffix,
                [&](const std::shared_ptr<const String>& msg) {
                  if (msg->data != "go") return;
                  meet();
                  b.reset();
                  ++finished;
                },
                false, true, -1);
            b = quor::subscribe<String>(
                "b" + suffix,
                [&, c](const std::shared_ptr<const String>& msg) {
                  if (msg->data != "go") return;
                  meet();
                  if (c.b_disables) {
                    a->setEnabled(false);
                  } else {
                    a.reset();
                  }
                  ++finished;
                },
                false, true, -1);
            if (!c.intra) {
              CHILD_CHECK(waitFor([&] { return a->hasMatchedWriter() && b->hasMatchedWriter(); },
                                  10s),
                          12);
            }

            std::atomic<int> published{0};
            std::thread first([&] {
              to_a->publish(text("go"));
              ++published;
            });
            std::thread second([&] {
              to_b->publish(text("go"));
              ++published;
            });
            if (!waitFor([&] { return finished.load() == 2 && published.load() == 2; }, 20s)) {
              // The threads are stuck for good: nothing can be joined.
              std::fprintf(stderr, "round %d: %d callbacks and %d publishes finished\n", round,
                           finished.load(), published.load());
              std::fflush(stderr);
              std::_Exit(13);
            }
            first.join();
            second.join();
            CHILD_CHECK(b == nullptr && (c.b_disables ? a && !a->getEnabled() : a == nullptr), 14);
            a.reset();
          }
          return 0;
        },
        120s, {{"QUOR_LOG_SCREEN", "1"}});
    expectChildPassed(result);
  }
}

// Two owners, each holding its subscriber, whose callbacks delete each
// other's owner at the same moment. One teardown goes on while the other
// callback still runs, so that callback comes back to find its own owner
// freed; what it uses afterwards it holds itself, through a shared_ptr it
// captured, and that stays alive (the sanitizer build would catch a use of
// the freed owner).
TEST(SubscriberLifetime, CrossedOwnersKeepWhatTheirCallbacksUseInStateTheyHold) {
  constexpr int kRounds = 10;
  for (const Road& c : kRoads) {
    SCOPED_TRACE(c.name);
    auto result = runInChild(
        [c] {
          CHILD_CHECK(subtest::startNode("owners"), 10);
          struct Data {
            std::vector<int> samples = std::vector<int>(256, 0);
            std::atomic<int> after_delete{0};
          };
          struct Owner {
            std::shared_ptr<Data> data = std::make_shared<Data>();
            std::shared_ptr<StringSubscriber> subscriber;
          };
          for (int round = 0; round < kRounds; ++round) {
            std::unique_ptr<Owner> owners[2];
            std::unique_ptr<quor::Publisher> publishers[2];
            std::shared_ptr<Data> kept[2];
            std::atomic<int> entered{0};
            std::atomic<int> finished{0};
            for (int i = 0; i < 2; ++i) {
              const std::string topic = "owner" + std::to_string(round) + "_" + std::to_string(i);
              publishers[i] = subtest::advertised(topic, String(), c.intra, 10);
              CHILD_CHECK(publishers[i] != nullptr, 11);
              owners[i] = std::make_unique<Owner>();
              kept[i] = owners[i]->data;
              std::unique_ptr<Owner>* other = &owners[1 - i];
              owners[i]->subscriber = quor::subscribe<String>(
                  topic,
                  [data = owners[i]->data, other, &entered, &finished](
                      const std::shared_ptr<const String>& msg) {
                    if (msg->data != "go") return;
                    ++entered;
                    waitFor([&entered] { return entered.load() >= 2; }, 5s);
                    other->reset();
                    // Not the owner: it may be gone by now.
                    for (int& sample : data->samples) ++sample;
                    ++data->after_delete;
                    ++finished;
                  },
                  false, true, -1);
              if (!c.intra) {
                CHILD_CHECK(waitFor([&] { return owners[i]->subscriber->hasMatchedWriter(); }, 10s), 12);
              }
            }
            std::thread first([&] { publishers[0]->publish(text("go")); });
            std::thread second([&] { publishers[1]->publish(text("go")); });
            if (!waitFor([&] { return finished.load() == 2; }, 20s)) std::_Exit(13);
            first.join();
            second.join();
            CHILD_CHECK(!owners[0] && !owners[1], 14);
            for (const auto& data : kept) {
              CHILD_CHECK(data->after_delete.load() == 1 && data->samples.back() == 1, 15);
            }
          }
          return 0;
        },
        120s);
    expectChildPassed(result);
  }
}

// Parties that tear each other down in a cycle: subscribers (acting on a
// "go" on their topic, in-process on the publishing thread or over DDS on
// their pool) and timers (firing every millisecond on a callback queue that
// a thread drains as the process's callback-queue thread does, acting once
// armed). Each acts once, after every party has begun: it drops,
// or switches off, the party it targets, so each waits for the next one's
// running callback.
TEST(SubscriberLifetime, CyclesOfTeardownsThroughTimersAllFinish) {
  enum class Kind { kSubscriber, kTimer };
  struct Party {
    Kind kind;
    int target;
    bool disables = false;  // switches its target off instead of dropping it
    bool lags = false;      // acts a little after the others, so they wait first
  };
  struct Case {
    const char* name;
    bool intra;
    std::vector<Party> parties;
  };
  const Kind S = Kind::kSubscriber;
  const Kind T = Kind::kTimer;
  const Case kCases[] = {
      {"in-process: subscriber drops timer, timer drops subscriber", true, {{S, 1}, {T, 0}}},
      {"in-process: the subscriber's removal of the timer waits first", true, {{S, 1}, {T, 0, false, true}}},
      {"in-process: the timer's teardown of the subscriber waits first", true, {{S, 1, false, true}, {T, 0}}},
      {"dds: subscriber drops timer, timer drops subscriber", false, {{S, 1}, {T, 0}}},
      {"dds: the subscriber's removal of the timer waits first", false, {{S, 1}, {T, 0, false, true}}},
      {"dds: the timer's teardown of the subscriber waits first", false, {{S, 1, false, true}, {T, 0}}},
      {"in-process: subscriber drops timer, timer switches it off", true, {{S, 1}, {T, 0, true}}},
      {"in-process: timer, subscriber, subscriber", true, {{T, 1}, {S, 2}, {S, 0}}},
      {"dds: timer, subscriber, subscriber", false, {{T, 1}, {S, 2}, {S, 0}}},
  };
  constexpr int kRounds = 5;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto result = runInChild(
        [c] {
          CHILD_CHECK(subtest::startNode("cycle"), 10);
          testsupport::DrainedQueue drained;
          const int n = static_cast<int>(c.parties.size());
          for (int round = 0; round < kRounds; ++round) {
            std::vector<std::unique_ptr<quor::Publisher>> publishers(n);
            std::vector<std::shared_ptr<StringSubscriber>> subscribers(n);
            std::vector<std::unique_ptr<quor::tf::Timer>> timers(n);
            std::vector<std::atomic<bool>> acted(n);
            std::atomic<bool> armed{false};
            std::atomic<int> entered{0};
            std::atomic<int> finished{0};
            auto act = [&, n](int self) {
              if (acted[self].exchange(true)) return;
              // Bounded: a party that never meets the others still acts.
              ++entered;
              waitFor([&] { return entered.load() >= n; }, 5s);
              const Party& party = c.parties[self];
              if (party.lags) std::this_thread::sleep_for(20ms);
              if (c.parties[party.target].kind == Kind::kTimer) {
                timers[party.target].reset();
              } else if (party.disables) {
                subscribers[party.target]->setEnabled(false);
              } else {
                subscribers[party.target].reset();
              }
              ++finished;
            };
            for (int i = 0; i < n; ++i) {
              if (c.parties[i].kind == Kind::kTimer) {
                quor::tf::TimerOptions options(
                    quor::Duration(0, 1000000),
                    [&, i](const quor::tf::TimerEvent&) {
                      if (armed) act(i);
                    },
                    drained.queue());
                timers[i] = std::make_unique<quor::tf::Timer>(quor::tf::createTimer(options));
                CHILD_CHECK(timers[i]->isValid(), 11);
                continue;
              }
              const std::string topic = "cycle" + std::to_string(round) + "_" + std::to_string(i);
              publishers[i] = subtest::advertised(topic, String(), c.intra, 10);
              CHILD_CHECK(publishers[i] != nullptr, 12);
              subscribers[i] = quor::subscribe<String>(
                  topic,
                  [&, i](const std::shared_ptr<const String>& msg) {
                    if (msg->data == "go") act(i);
                  },
                  false, true, -1);
              if (!c.intra) {
                CHILD_CHECK(waitFor([&] { return subscribers[i]->hasMatchedWriter(); }, 10s), 13);
              }
            }

            armed = true;
            std::atomic<int> published{0};
            std::vector<std::thread> goes;
            for (int i = 0; i < n; ++i) {
              if (!publishers[i]) continue;
              goes.emplace_back([&, i] {
                publishers[i]->publish(text("go"));
                ++published;
              });
            }
            const int publishing = static_cast<int>(goes.size());
            if (!waitFor([&] { return finished.load() == n && published.load() == publishing; }, 20s)) {
              // The threads are stuck for good: nothing can be joined.
              std::fprintf(stderr, "round %d: %d of %d parties finished\n", round, finished.load(), n);
              std::fflush(stderr);
              std::_Exit(13);
            }
            for (auto& go : goes) go.join();
            for (int i = 0; i < n; ++i) {
              const Party& party = c.parties[i];
              const bool gone = c.parties[party.target].kind == Kind::kTimer
                                    ? timers[party.target] == nullptr
                                    : (party.disables ? !subscribers[party.target]->getEnabled()
                                                      : subscribers[party.target] == nullptr);
              CHILD_CHECK(gone, 14);
            }
            subscribers.clear();
            timers.clear();
          }
          return 0;
        },
        120s, {{"QUOR_LOG_SCREEN", "1"}});
    expectChildPassed(result);
  }
}

TEST(SubscriberLifetime, SubscribersTornDownWhileTheNodeExits) {
  auto result = runInChild(
      [] {
        CHILD_CHECK(subtest::startNode("exiting"), 10);
        auto publisher = subtest::advertised("chatter", String(), false, 10);
        CHILD_CHECK(publisher != nullptr, 11);
        std::atomic<bool> churning{true};
        std::atomic<int> rounds{0};
        std::thread churn([&] {
          while (churning) {
            auto sub = quor::subscribe<String>(
                "chatter", [](const std::shared_ptr<const String>&) {}, false, true, -1);
            publisher->publish(text("x"));
            sub.reset();
            ++rounds;
          }
        });
        CHILD_CHECK(waitFor([&] { return rounds.load() >= 5; }, 20s), 12);

        quor::nh()->exit();
        const int after_exit = rounds.load();
        CHILD_CHECK(waitFor([&] { return rounds.load() >= after_exit + 3; }, 20s), 13);
        churning = false;
        churn.join();
        return 0;
      },
      60s);

  expectChildPassed(result);
}

}  // namespace

namespace givenup {

struct Case {
  const char* name;
  bool own_class;
  bool move;  // else a switch-off
};

}  // namespace givenup

// Once a move (setTopic) or a switch-off (setEnabled(false)) returns, no
// in-process delivery of a connection it gave up starts: one that a signal
// had handed its function just before the disconnect, but that names itself
// in the record only when it reaches the subscription's gate, must see the
// connection given up there. Two publishers stream on one CPU while the
// subscriber is moved or switched off at random moments, many times over;
// every call that starts after the return counts as late. A program's own
// subscriber class, whose callback does not read the switch, is covered as
// well as the library's typed one.
TEST(SubscriberLifetime, NoInProcessDeliveryOfAGivenUpConnectionStartsAfterTheReturn) {
  const givenup::Case kCases[] = {
      {"typed subscriber moved", false, true},
      {"own subscriber moved", true, true},
      {"own subscriber switched off", true, false},
      {"typed subscriber switched off", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto result = runInChild(
        [&c] {
          cpu_set_t one;
          CPU_ZERO(&one);
          CPU_SET(0, &one);
          CHILD_CHECK(sched_setaffinity(0, sizeof one, &one) == 0, 9);
          CHILD_CHECK(subtest::startNode("given_up"), 10);
          auto publisher = subtest::advertised("given_up_a", String(), true, 10);
          CHILD_CHECK(publisher != nullptr, 11);
          std::atomic<bool> streaming{true};
          std::atomic<uint64_t> published{0};
          std::vector<std::thread> streams;
          for (int i = 0; i < 2; ++i) {
            streams.emplace_back([&] {
              while (streaming) {
                publisher->publish(text("a"));
                published.fetch_add(1);
              }
            });
          }

          std::mt19937 random(std::random_device{}());
          int late = 0;
          int round = 0;
          // A sanitizer build, many times slower, runs fewer rounds.
          const auto stop_at = std::chrono::steady_clock::now() + 15s;
          for (; round < 300 && late == 0 && std::chrono::steady_clock::now() < stop_at; ++round) {
            auto probe = std::make_shared<Probe>();
            auto on_call = [probe] {
              if (probe->torn_down) probe->late.fetch_add(1);
              probe->deliveries.fetch_add(1);
            };
            std::unique_ptr<quor::SubscriberBase> sut;
            if (c.own_class) {
              auto own = std::make_unique<subtest::OwnSubscriber>("given_up_a", on_call);
              CHILD_CHECK(own->subscribe(quor::nh(), false, false, -1), 12);
              sut = std::move(own);
            } else {
              sut = std::make_unique<StringSubscriber>(
                  "given_up_a", [on_call](const std::shared_ptr<const String>&) { on_call(); });
              CHILD_CHECK(quor::nh()->subscribe(static_cast<StringSubscriber*>(sut.get()), false,
                                                false, -1),
                          12);
            }
            CHILD_CHECK(waitFor([&] { return probe->deliveries.load() >= 1; }, 10s), 13);
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));

            if (c.move) {
              sut->setTopic("given_up_b");  // nobody publishes there
            } else {
              sut->setEnabled(false);
            }
            probe->torn_down = true;
            // Each stream has published again: whatever was in flight has
            // had its chance to start.
            const uint64_t seen = published.load();
            CHILD_CHECK(waitFor([&] { return published.load() >= seen + 4; }, 10s), 14);
            late += probe->late.load();
          }
          streaming = false;
          for (auto& stream : streams) stream.join();
          if (late != 0) std::printf("%d deliveries started after the return (round %d)\n", late, round);
          CHILD_CHECK(late == 0, 15);
          return 0;
        },
        120s);
    expectChildPassed(result);
  }
}
