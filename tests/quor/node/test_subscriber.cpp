// Typed and raw subscribers: topic and identity, the in-process road, the
// DDS road within a process and across processes, caller ids, latched late
// joiners, the topic-key length limit, bad payloads, and the agent node's
// registration.
#include "quor/node/subscriber.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "quor/msgs/quor_msgs/topic_statistics.h"
#include "quor/msgs/std_msgs/string.h"
#include "quor/node/intra_process.h"
#include "quor/node/publisher.h"
#include "quor/process/init.h"
#include "tests/quor/node/subscriber_test_support.h"
#include "tests/support/fake_node.h"
#include "tests/support/child_process.h"

namespace {

using namespace std::chrono_literals;
using quor::std_msgs::String;
using subtest::Inbox;
using subtest::text;
using testsupport::runInChild;
using testsupport::waitFor;

using StringSubscriber = quor::Subscriber<String, void>;

using subtest::expectChildPassed;
using testsupport::runPair;

// Counts non-overlapping matches: each search restarts just past the previous match, so "aa" in
// "aaaa" counts 2, not 3.
int countOf(const std::string& haystack, const std::string& needle) {
  int count = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// --- identity and topic, on a node that is not started ---

TEST(Subscriber, TopicIsStoredWithOneLeadingSlash) {
  struct Case {
    const char* given;
    const char* want;
  };
  // Only a missing leading slash is added: "joystick" gains one, "/joystick" keeps its single one,
  // an empty topic becomes "/", and "//x" stays as given, so doubled slashes are never collapsed.
  const Case kCases[] = {{"joystick", "/joystick"}, {"/joystick", "/joystick"}, {"", "/"},
                         {"a/b", "/a/b"}, {"//x", "//x"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.given);
    Inbox<String> inbox;

    // Construction alone sets the topic; no node is started anywhere in this test.
    StringSubscriber sut(c.given, inbox.callback());

    EXPECT_EQ(sut.getTopic(), c.want);
  }
}

TEST(Subscriber, NewSubscriberCarriesTheMessageIdentityAndDefaults) {
  Inbox<String> inbox;
  const String msg;

  StringSubscriber sut("chatter", inbox.callback());

  EXPECT_EQ(sut.getMsgType(), msg.getType());
  EXPECT_EQ(sut.getMsgMD5(), msg.getMD5());
  EXPECT_EQ(sut.getMsgDef(), msg.getDefinition());
  // The count stays -1 until setCount gives it a value, as the last two lines show.
  EXPECT_EQ(sut.getCount(), -1);
  EXPECT_TRUE(sut.getEnabled());
  EXPECT_FALSE(sut.negotiated());
  EXPECT_EQ(sut.getEndpointType(), 1);
  // A fresh subscriber holds the all-ones topic id; the agent-node test below expects registration
  // to replace it with another value.
  EXPECT_EQ(sut.getTopicId(), 0xFFFFFFFFu);
  sut.setCount(7);
  EXPECT_EQ(sut.getCount(), 7);
}

TEST(Subscriber, TwoPayloadsGiveTwoDistinctMessagesWithTheirCallerIds) {
  Inbox<String> inbox;
  StringSubscriber sut("chatter", inbox.callback());
  // payloadOf puts a 32-byte block carrying the caller id ahead of the serialized message; other
  // tests slice the body off at offset 32 for that reason.
  auto first = subtest::payloadOf(text("one"), "alpha");
  auto second = subtest::payloadOf(text("two"), "beta");

  sut.callback(first.data(), static_cast<int>(first.size()));
  sut.callback(second.data(), static_cast<int>(second.size()));

  auto items = inbox.items();
  ASSERT_EQ(items.size(), 2u);
  // Distinct pointers show each payload is decoded into its own message object, never into one
  // reused between calls.
  EXPECT_NE(items[0].get(), items[1].get());
  EXPECT_EQ(items[0]->data, "one");
  EXPECT_EQ(items[0]->caller_id, "alpha");
  EXPECT_EQ(items[1]->data, "two");
  EXPECT_EQ(items[1]->caller_id, "beta");
}

TEST(Subscriber, PayloadWithoutCallerIdIsDeliveredWithAnEmptyOne) {
  Inbox<String> inbox;
  StringSubscriber sut("chatter", inbox.callback());
  auto payload = subtest::payloadOf(text("anonymous"), "x");
  // Zeroing the first four bytes of the block leaves the message body intact but makes the caller
  // id read back as the empty string.
  payload[0] = payload[1] = payload[2] = payload[3] = 0;

  sut.callback(payload.data(), static_cast<int>(payload.size()));

  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox.items()[0]->data, "anonymous");
  EXPECT_EQ(inbox.items()[0]->caller_id, "");
}

// Payloads that must reach no callback, typed or raw.
std::vector<std::pair<std::string, std::vector<unsigned char>>> badPayloads() {
  // Every case is shorter than a complete payload: below the 32-byte block, the block alone, the
  // block plus two bytes of the text's count, the whole payload minus its last byte, and a count
  // larger than what follows.
  std::vector<std::pair<std::string, std::vector<unsigned char>>> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"one byte", {1}});
  cases.push_back({"31 bytes", std::vector<unsigned char>(31, 0)});
  auto whole = subtest::payloadOf(text("hello"), "sender");
  cases.push_back({"block only", std::vector<unsigned char>(whole.begin(), whole.begin() + 32)});
  cases.push_back({"count cut", std::vector<unsigned char>(whole.begin(), whole.begin() + 34)});
  cases.push_back({"text cut", std::vector<unsigned char>(whole.begin(), whole.end() - 1)});
  auto lying = whole;
  lying[32] = 0xff;  // the text's count claims far more than follows
  cases.push_back({"count beyond payload", lying});
  return cases;
}

TEST(Subscriber, TruncatedAndShortPayloadsReachNoTypedCallback) {
  Inbox<String> inbox;
  StringSubscriber sut("chatter", inbox.callback());

  for (auto& c : badPayloads()) {
    SCOPED_TRACE(c.first);
    // The empty case passes an explicit null pointer with length 0, so a null buffer is exercised
    // rather than whatever data() returns for an empty vector.
    sut.callback(c.second.empty() ? nullptr : c.second.data(), static_cast<int>(c.second.size()));
    EXPECT_EQ(inbox.size(), 0u);
  }
  // A good payload afterwards proves the bad ones left the subscriber working, not merely silent.
  auto good = subtest::payloadOf(text("hello"), "sender");
  sut.callback(good.data(), static_cast<int>(good.size()));
  EXPECT_EQ(inbox.size(), 1u);
}

TEST(Subscriber, ShortPayloadsReachNoRawCallback) {
  struct Seen {
    int calls = 0;
    int last_len = -1;
  } seen;
  // The lambda captures nothing, so the unary plus below can turn it into the plain function
  // pointer the raw constructor takes; state comes back through the user pointer instead.
  auto record = [](const unsigned char*, int len, void* user) {
    auto* s = static_cast<Seen*>(user);
    ++s->calls;
    s->last_len = len;
  };
  // A raw subscriber is given its type, MD5 and definition as strings and hands `&seen` back on
  // every call.
  quor::Subscriber<void, void> sut("raw", +record, "std_msgs/String", "md5", "def", &seen);

  for (int len : {0, 1, 31}) {
    // The buffer is one byte longer than the length passed, so data() points at real memory even
    // when len is 0.
    std::vector<unsigned char> bytes(static_cast<size_t>(len) + 1, 0);
    sut.callback(bytes.data(), len);
  }
  EXPECT_EQ(seen.calls, 0);
  auto whole = subtest::payloadOf(text("hello"), "sender");
  sut.callback(whole.data(), static_cast<int>(whole.size()));
  EXPECT_EQ(seen.calls, 1);
  // The raw callback gets only the bytes after the 32-byte block, while the block's caller id is
  // kept for lastCallerId.
  EXPECT_EQ(seen.last_len, static_cast<int>(whole.size()) - 32);
  EXPECT_EQ(sut.lastCallerId(), "sender");
}

TEST(Subscriber, DroppedSamplesAreReportedAtMostOncePerSecond) {
  // Runs in a child process so its log output can be captured and counted in result.out.
  auto result = runInChild(
      [] {
        Inbox<String> inbox;
        StringSubscriber sut("chatter", inbox.callback());
        // Twenty bytes is shorter than the 32-byte block, so each of the 50 calls is a drop; all
        // land within one second, so one log line is expected.
        std::vector<unsigned char> cut(20, 0);
        for (int i = 0; i < 50; ++i) sut.callback(cut.data(), static_cast<int>(cut.size()));
        // The child's exit status is 0 only if no cut sample was delivered.
        return inbox.size() == 0 ? 0 : 1;
      },
      30s, {{"QUOR_LOG_SCREEN", "1"}, {"QUOR_LOG_LEVEL", "1"}});

  expectChildPassed(result);
  EXPECT_EQ(countOf(result.out, "Dropped a sample of topic /chatter"), 1) << result.out;
}

TEST(Subscriber, DisabledSubscriberDropsPayloads) {
  Inbox<String> inbox;
  StringSubscriber sut("chatter", inbox.callback());
  auto payload = subtest::payloadOf(text("x"), "s");

  sut.setEnabled(false);
  // Disabling twice must leave a single enable enough to turn delivery back on.
  sut.setEnabled(false);
  sut.callback(payload.data(), static_cast<int>(payload.size()));
  EXPECT_EQ(inbox.size(), 0u);
  sut.setEnabled(true);
  sut.callback(payload.data(), static_cast<int>(payload.size()));

  EXPECT_EQ(inbox.size(), 1u);
}

TEST(Subscriber, SubscribingAgainKeepsTheLatestWishes) {
  Inbox<String> inbox;
  StringSubscriber sut("chatter", inbox.callback());

  // Arguments are latch, reliable and queue size, as the getters below read them back; the second
  // call replaces every wish of the first.
  sut.subscribe(quor::nh(), true, false, 3);
  sut.subscribe(quor::nh(), false, true, 5);

  EXPECT_FALSE(sut.getLatch());
  EXPECT_TRUE(sut.getReliable());
  EXPECT_EQ(sut.getQueueSize(), 5);
}

// A "|srv" key is subscribed without an in-process entry under the full key, reports its topic
// without the suffix, and still negotiates.
TEST(Subscriber, ServiceResponseKeyIsNeverServedInProcess) {
  auto result = runInChild(
      [] {
        // Each check carries its own number, so a failing child reports which check broke.
        CHILD_CHECK(subtest::startNode("service_node"), 10);
        const String msg;
        quor::Subscriber<void, void> sut(
            "/quordiscovery|srv", +[](const unsigned char*, int, void*) {}, msg.getType(),
            msg.getMD5(), msg.getDefinition(), nullptr);

        // Arguments after the node handle are latch, reliable and queue size; -1 as the queue size
        // is accepted here.
        CHILD_CHECK(sut.subscribe(quor::nh(), false, true, -1), 11);

        CHILD_CHECK(sut.getTopic() == "/quordiscovery", 12);
        CHILD_CHECK(!quor::findIntraProcess(subtest::keyOf("/quordiscovery|srv", msg)), 13);
        CHILD_CHECK(waitFor([&] { return sut.negotiated(); }, 10s), 14);
        return 0;
      },
      30s);

  expectChildPassed(result);
}

// --- the in-process road ---

TEST(Subscriber, InProcessPublishesReachTheSubscriberBeforePublishReturns) {
  auto result = runInChild(
      [] {
        CHILD_CHECK(subtest::startNode("intra_node"), 10);
        Inbox<String> inbox;
        auto sut = quor::subscribe<String>("chatter", inbox.callback(), false, false, -1);
        // The third argument is true here and false in the DDS tests, choosing the in-process
        // road; publish then returns 0 and delivers before returning.
        auto publisher = subtest::advertised("chatter", String(), true);
        CHILD_CHECK(publisher != nullptr, 11);

        CHILD_CHECK(publisher->publish(text("by reference")) == 0, 12);
        CHILD_CHECK(inbox.size() == 1, 13);
        auto shared = std::make_shared<const String>(text("shared"));
        // The shared form hands over the very object: item 1 below has the same address as
        // `shared`, so no copy was made.
        CHILD_CHECK(publisher->publish(std::shared_ptr<const quor::Msg>(shared)) == 0, 14);
        CHILD_CHECK(inbox.size() == 2, 15);
        auto bytes = subtest::payloadOf(text("bytes"), "ignored");
        // The body after the 32-byte block is published with an explicit caller id; "robot-7"
        // replaces the "ignored" id that payloadOf wrote into the block.
        CHILD_CHECK(publisher->publish(bytes.data() + 32, static_cast<int>(bytes.size()) - 32,
                                     "robot-7") == 0,
                  16);
        CHILD_CHECK(inbox.size() == 3, 17);

        auto items = inbox.items();
        CHILD_CHECK(items[0]->data == "by reference", 20);
        // A message published by reference carries the publishing node's name as its caller id.
        CHILD_CHECK(items[0]->caller_id == "intra_node", 21);
        CHILD_CHECK(items[1].get() == shared.get(), 22);
        CHILD_CHECK(items[2]->data == "bytes", 23);
        CHILD_CHECK(items[2]->caller_id == "robot-7", 24);
        return 0;
      },
      30s);

  expectChildPassed(result);
}

TEST(Subscriber, InProcessMessageOfAnotherMd5ReachesNoSubscriber) {
  auto result = runInChild(
      [] {
        CHILD_CHECK(subtest::startNode("intra_node"), 10);
        Inbox<String> inbox;
        auto sut = quor::subscribe<String>("chatter", inbox.callback(), false, false, -1);
        // Same topic and type name as String but a different MD5, so the message must not reach a
        // String subscriber.
        quor::Publisher other("chatter", "std_msgs/String", "0123456789abcdef0123456789abcdef",
                              "string data");
        CHILD_CHECK(quor::nh()->advertise(other, true, 10), 11);

        auto bytes = subtest::payloadOf(text("x"), "");
        // The return value is not checked; the test asks only that the inbox stays empty.
        other.publish(bytes.data() + 32, static_cast<int>(bytes.size()) - 32, "");

        CHILD_CHECK(inbox.size() == 0, 12);
        return 0;
      },
      30s);

  expectChildPassed(result);
}

// A switched-off subscriber receives nothing, whatever its class and
// whatever it was set to while off: moved to another topic, set to its own
// topic again (both connect it in-process again), or neither. Once switched
// on it receives again. A program's own class, whose functions never read
// the switch, relies on the library alone. Each message goes by both
// in-process forms (bytes to `callback`, the shared message to
// `intraProcess`) and by the pool road (deliverPayload, as the DDS and
// agent delivery pools hand on a sample).
TEST(Subscriber, ASwitchedOffSubscriberReceivesNothingUntilSwitchedOnAgain) {
  // What is done to the subscriber while it is off: nothing, a move to switch_b, or setting
  // switch_a again.
  enum class WhileOff { kNothing, kMove, kSameTopic };
  struct Case {
    const char* name;
    bool own_class;
    WhileOff while_off;
  };
  const Case kCases[] = {
      {"typed, switched off", false, WhileOff::kNothing},
      {"typed, switched off then moved", false, WhileOff::kMove},
      {"typed, switched off then set to its topic", false, WhileOff::kSameTopic},
      {"own class, switched off", true, WhileOff::kNothing},
      {"own class, switched off then moved", true, WhileOff::kMove},
      {"own class, switched off then set to its topic", true, WhileOff::kSameTopic},
  };
  // A hundred rounds of three roads give 300 chances for a message to slip through a disabled
  // subscriber.
  constexpr int kRounds = 100;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto result = runInChild(
        [&c] {
          CHILD_CHECK(subtest::startNode("switch_node"), 10);
          auto on_a = subtest::advertised("switch_a", String(), true);
          auto on_b = subtest::advertised("switch_b", String(), true);
          CHILD_CHECK(on_a != nullptr && on_b != nullptr, 11);
          std::atomic<int> calls{0};
          // One counter serves every road, so a single check covers all three.
          auto count = [&calls] { calls.fetch_add(1); };
          std::unique_ptr<quor::SubscriberBase> sut;
          if (c.own_class) {
            sut = std::make_unique<subtest::OwnSubscriber>("switch_a", count);
            // The own class subscribes itself; the typed subscriber below is registered through
            // the node handle instead.
            CHILD_CHECK(sut->subscribe(quor::nh(), false, false, -1), 12);
          } else {
            auto typed = std::make_unique<StringSubscriber>(
                "switch_a", [count](const std::shared_ptr<const String>&) { count(); });
            CHILD_CHECK(quor::nh()->subscribe(typed.get(), false, false, -1), 12);
            sut = std::move(typed);
          }
          const auto payload = subtest::payloadOf(text("pool"), "pool");
          // One message by each road: three calls when it gets through.
          auto send = [&](quor::Publisher& publisher) {
            publisher.publish(text("bytes"));
            publisher.publish(std::shared_ptr<const quor::Msg>(std::make_shared<String>(text("shared"))));
            // Each send passes a fresh copy, so `payload` stays unchanged across all rounds
            // whatever deliverPayload does with its buffer.
            std::vector<unsigned char> copy = payload;
            quor::deliverPayload(*sut->deliveryState(), copy.data(), static_cast<int>(copy.size()));
          };
          send(*on_a);
          // exchange reads the count and resets it to zero, so each phase is counted on its own.
          CHILD_CHECK(calls.exchange(0) == 3, 13);

          sut->setEnabled(false);
          if (c.while_off == WhileOff::kMove) sut->setTopic("switch_b");
          if (c.while_off == WhileOff::kSameTopic) sut->setTopic("switch_a");
          // After a move only switch_b's publisher can reach the subscriber; otherwise switch_a's
          // publisher is used.
          quor::Publisher& live = c.while_off == WhileOff::kMove ? *on_b : *on_a;
          for (int i = 0; i < kRounds; ++i) send(live);
          const int while_off = calls.exchange(0);
          // On failure the number of calls that got through is printed to help locate the leak.
          if (while_off != 0) std::printf("%d of %d calls while off\n", while_off, 3 * kRounds);
          CHILD_CHECK(while_off == 0, 14);

          sut->setEnabled(true);
          for (int i = 0; i < kRounds; ++i) send(live);
          // Once switched on, every one of the 3 × 100 messages must arrive.
          CHILD_CHECK(calls.load() == 3 * kRounds, 15);
          return 0;
        },
        30s);
    expectChildPassed(result);
  }
}

TEST(Subscriber, RawSubscriberReceivesInProcessBytesButNotSharedMessages) {
  auto result = runInChild(
      [] {
        CHILD_CHECK(subtest::startNode("intra_node"), 10);
        // Static, so the captureless lambda can still reach the counters and convert to a function
        // pointer.
        static std::atomic<int> calls{0};
        static std::atomic<int> length{-1};
        auto record = [](const unsigned char*, int len, void*) {
          calls.fetch_add(1);
          length = len;
        };
        const String msg;
        quor::Subscriber<void, void> sut("chatter", +record, msg.getType(), msg.getMD5(),
                                         msg.getDefinition(), nullptr);
        auto publisher = subtest::advertised("chatter", String(), true);
        CHILD_CHECK(publisher != nullptr, 11);

        // A shared message is not delivered to a raw subscriber; the check below expects zero
        // calls.
        publisher->publish(std::shared_ptr<const quor::Msg>(std::make_shared<String>(text("s"))));
        CHILD_CHECK(calls.load() == 0, 12);
        const String bytes_msg = text("hello");
        publisher->publish(bytes_msg);

        CHILD_CHECK(calls.load() == 1, 13);
        // The raw callback is given exactly the serialized length of the message, without the
        // 32-byte block.
        CHILD_CHECK(length.load() == bytes_msg.serializedLength(), 14);
        CHILD_CHECK(sut.lastCallerId() == "intra_node", 15);
        return 0;
      },
      30s);

  expectChildPassed(result);
}

// --- the DDS road ---

TEST(Subscriber, DdsSubscriberReceivesAPublisherOfTheSameProcessWithItsCallerId) {
  auto result = runInChild(
      [] {
        CHILD_CHECK(subtest::startNode("dds_node"), 10);
        Inbox<String> inbox;
        // Arguments are latch false, reliable true, queue size -1.
        auto sut = quor::subscribe<String>("chatter", inbox.callback(), false, true, -1);
        auto publisher = subtest::advertised("chatter", String(), false);
        CHILD_CHECK(publisher != nullptr, 11);
        // Publishing waits until the subscriber has negotiated and the publisher counts it, so the
        // sample is not sent before the two sides know each other.
        CHILD_CHECK(waitFor([&] { return sut->negotiated() && publisher->getNumSubscribers() >= 1; },
                          10s),
                  12);

        auto bytes = subtest::payloadOf(text("over dds"), "");
        // On the DDS road publish returns the full payload size, block included, where the
        // in-process road returned 0.
        CHILD_CHECK(publisher->publish(bytes.data() + 32, static_cast<int>(bytes.size()) - 32,
                                     "robot-7") == static_cast<int>(bytes.size()),
                  13);

        CHILD_CHECK(inbox.waitFor(1, 10s), 14);
        auto items = inbox.items();
        CHILD_CHECK(items[0]->data == "over dds", 15);
        CHILD_CHECK(items[0]->caller_id == "robot-7", 16);
        // Exactly one thread named after the topic exists for this subscription.
        CHILD_CHECK(subtest::threadsNamed("/chatter") == 1, 17);
        return 0;
      },
      30s);

  expectChildPassed(result);
}

TEST(Subscriber, TypedSubscriberReceivesWhatAPublisherOfAnotherProcessSends) {
  // The talker publishes once both sides have matched: a volatile reader
  // takes a writer's samples only from its first contact with that writer,
  // so samples sent while only the writer had matched would be lost.
  const std::string ready = "/tmp/quor_listener_" + testsupport::randomDomainId().substr(0, 2) +
                            std::to_string(::getpid());
  // A stale marker from an earlier run would let the talker start before the listener matched.
  std::remove(ready.c_str());
  auto listener = [ready] {
    CHILD_CHECK(subtest::startNode("listener"), 10);
    Inbox<String> inbox;
    auto sut = quor::subscribe<String>("chatter", inbox.callback(), false, true, -1);
    // The listener writes the marker only after it has matched a writer, so the talker's samples
    // fall after first contact.
    CHILD_CHECK(waitFor([&] { return sut->hasMatchedWriter(); }, 30s), 12);
    if (FILE* f = std::fopen(ready.c_str(), "w")) std::fclose(f);
    CHILD_CHECK(inbox.waitFor(5, 30s), 11);
    auto items = inbox.items();
    for (int i = 0; i < 5; ++i) {
      CHILD_CHECK(items[static_cast<size_t>(i)]->data == "message " + std::to_string(i), 20 + i);
      CHILD_CHECK(items[static_cast<size_t>(i)]->caller_id == "talker", 30 + i);
    }
    // Leaves the bus cleanly, so the talker sees it go at once.
    sut.reset();
    // Exiting the node right after dropping the subscriber lets the talker's count fall to zero.
    quor::nh()->exit();
    return 0;
  };
  auto talker = [ready] {
    CHILD_CHECK(subtest::startNode("talker"), 10);
    auto publisher = subtest::advertised("chatter", String(), false, 10);
    CHILD_CHECK(publisher != nullptr, 11);
    CHILD_CHECK(waitFor([&] { return publisher->getNumSubscribers() >= 1; }, 30s), 12);
    // The talker publishes only once the listener's marker exists.
    CHILD_CHECK(waitFor([&] { return ::access(ready.c_str(), F_OK) == 0; }, 30s), 15);
    for (int i = 0; i < 5; ++i) {
      CHILD_CHECK(publisher->publish(text("message " + std::to_string(i))) > 0, 13);
    }
    // Stays until the listener has gone (it leaves once it has all five).
    CHILD_CHECK(waitFor([&] { return publisher->getNumSubscribers() == 0; }, 30s), 14);
    return 0;
  };

  // Both lambdas run as separate child processes; results.first belongs to the listener and
  // results.second to the talker.
  auto results = runPair(listener, talker);
  std::remove(ready.c_str());

  expectChildPassed(results.first);
  expectChildPassed(results.second);
}

TEST(Subscriber, LatchedLateJoinerReceivesTheLastSample) {
  const std::string marker = "/tmp/quor_latch_" + testsupport::randomDomainId().substr(0, 2) +
                             std::to_string(::getpid());
  std::remove(marker.c_str());
  auto joiner = [marker] {
    CHILD_CHECK(subtest::startNode("joiner"), 10);
    // The joiner subscribes only after the keeper has published both samples and written the
    // marker, so it really joins late.
    CHILD_CHECK(waitFor([&] { return std::fopen(marker.c_str(), "r") != nullptr; }, 30s), 11);
    Inbox<String> inbox;
    // Latch and reliable are both on, which the QoS test below shows a transient-local reader
    // needs.
    auto sut = quor::subscribe<String>("state", inbox.callback(), true, true, -1);
    CHILD_CHECK(inbox.waitFor(1, 30s), 12);
    CHILD_CHECK(inbox.items()[0]->data == "last", 13);
    sut.reset();
    quor::nh()->exit();
    return 0;
  };
  auto keeper = [marker] {
    CHILD_CHECK(subtest::startNode("keeper"), 10);
    // A depth of 1 keeps only the most recent sample, so a late joiner can receive only "last".
    auto publisher = subtest::advertised("state", String(), false, 1);
    CHILD_CHECK(publisher != nullptr, 11);
    CHILD_CHECK(publisher->publish(text("first")) > 0, 12);
    CHILD_CHECK(publisher->publish(text("last")) > 0, 13);
    if (FILE* f = std::fopen(marker.c_str(), "w")) std::fclose(f);
    CHILD_CHECK(waitFor([&] { return publisher->getNumSubscribers() >= 1; }, 30s), 14);
    // The keeper stays until the joiner has come and gone, keeping its sample available for that
    // whole time.
    CHILD_CHECK(waitFor([&] { return publisher->getNumSubscribers() == 0; }, 30s), 15);
    return 0;
  };

  auto results = runPair(joiner, keeper);
  std::remove(marker.c_str());

  expectChildPassed(results.first);
  expectChildPassed(results.second);
}

TEST(Subscriber, ReaderQosFollowsTheLatchAndReliableWishes) {
  struct Case {
    bool latch;
    bool reliable;
    bool writer_reliable;
    bool writer_transient_local;
    bool matches;
  };
  // A reliable reader needs a reliable writer; a latched (transient-local)
  // reader needs a writer that keeps its samples for late joiners.
  const Case kCases[] = {
      {false, false, false, false, true}, {false, true, false, false, false},
      {false, true, true, false, true},   {true, false, false, true, false},
      {true, false, true, false, false},  {true, false, true, true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.latch << c.reliable << c.writer_reliable
                                    << c.writer_transient_local);
    auto result = runInChild(
        [c] {
          CHILD_CHECK(subtest::startNode("qos"), 10);
          Inbox<String> inbox;
          Inbox<String> control_inbox;
          auto sut = quor::subscribe<String>("qos", inbox.callback(), c.latch, c.reliable, -1);
          // Matches every writer: best-effort, volatile.
          auto control = quor::subscribe<String>("qos", control_inbox.callback(), false, false, -1);
          // RawWriter writes straight to the topic's key with the QoS given, not through a quor
          // Publisher.
          testpeer::RawWriter writer(subtest::keyOf("/qos", String()), c.writer_reliable,
                           c.writer_transient_local);
          CHILD_CHECK(writer.ready(), 11);
          const auto payload = subtest::payloadOf(text("qos"), "raw");

          CHILD_CHECK(waitFor(
                        [&] {
                          // A sample is written on every poll until the control reader has one
                          // and, in matching cases, the tested reader too.
                          writer.write(payload);
                          return control_inbox.size() >= 1 &&
                                 (!c.matches || inbox.size() >= 1);
                        },
                        20s),
                    12);
          // Ten more writes and five control arrivals give a non-matching reader enough chances to
          // show it stays empty.
          for (int i = 0; i < 10; ++i) writer.write(payload);
          CHILD_CHECK(control_inbox.waitFor(5, 10s), 13);

          CHILD_CHECK((inbox.size() > 0) == c.matches, 14);
          return 0;
        },
        60s);
    expectChildPassed(result);
  }
}

// --- the topic-key limit ---

// A topic whose key (domain suffix included) has exactly `length`
// characters in this process.
std::string topicForKeyLength(size_t length) {
  // The key of "/" gives the fixed part; each added 't' lengthens the key by one. If that base
  // were 40 characters, a length of 255 would append 215 of them. `length` must not be smaller
  // than the base.
  const std::string base = subtest::keyOf("/", String());
  return "/" + std::string(length - base.size(), 't');
}

TEST(Subscriber, KeyOf255CharactersIsSubscribedAndDelivered) {
  auto result = runInChild(
      [] {
        CHILD_CHECK(subtest::startNode("limit"), 10);
        const std::string topic = topicForKeyLength(255);
        // Checks the padding produced a key of exactly 255 characters.
        CHILD_CHECK(subtest::keyOf(topic, String()).size() == 255, 11);
        Inbox<String> inbox;
        auto sut = std::make_shared<StringSubscriber>(topic, inbox.callback());

        CHILD_CHECK(sut->subscribe(quor::nh(), false, true, -1), 12);

        auto publisher = subtest::advertised(topic, String(), false);
        CHILD_CHECK(publisher != nullptr, 13);
        CHILD_CHECK(waitFor([&] { return publisher->getNumSubscribers() >= 1; }, 10s), 14);
        CHILD_CHECK(publisher->publish(text("fits")) > 0, 15);
        CHILD_CHECK(inbox.waitFor(1, 10s), 16);
        return 0;
      },
      30s);

  expectChildPassed(result);
}

TEST(Subscriber, KeyOf256CharactersIsRefusedAndNothingSubscribesToTheRoot) {
  auto result = runInChild(
      [] {
        CHILD_CHECK(subtest::startNode("limit"), 10);
        const std::string topic = topicForKeyLength(256);
        Inbox<String> inbox;
        auto sut = std::make_shared<StringSubscriber>(topic, inbox.callback());

        // One character past the limit makes subscribe fail.
        CHILD_CHECK(!sut->subscribe(quor::nh(), false, true, -1), 11);

        auto statistics = quor::nh()->getTopicStatisticsCopy();
        // No String subscriber may appear in the node's statistics, so nothing was registered
        // under a shortened name or the root.
        for (const auto& entry : statistics->subscribers) {
          CHILD_CHECK(entry.message_type != String().getType(), 12);
        }
        // Neither the root key nor the overlong key gets an in-process entry.
        CHILD_CHECK(!quor::findIntraProcess(subtest::keyOf("/", String())), 13);
        CHILD_CHECK(!quor::findIntraProcess(subtest::keyOf(topic, String())), 14);
        CHILD_CHECK(!sut->negotiated(), 15);
        // A topic that fits makes the subscriber usable again.
        sut->setTopic("chatter");
        CHILD_CHECK(sut->subscribe(quor::nh(), false, true, -1), 16);
        CHILD_CHECK(sut->getTopic() == "/chatter", 17);
        return 0;
      },
      30s, {{"QUOR_LOG_SCREEN", "1"}});

  expectChildPassed(result);
  // The log is expected to show the refused name starting with a slash and its run of 't'
  // characters.
  const std::string shown = "Topic name \"" + std::string("/") + std::string(10, 't');
  EXPECT_NE(result.out.find("too length!"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(shown), std::string::npos) << result.out;
}

// A refused move leaves a live subscription where it was: later subscribes
// succeed on the old topic and deliver. A subscriber refused from the start
// refuses subscribe without taking its wishes.
TEST(Subscriber, RefusedTopicChangesNothingOfTheSubscription) {
  auto result = runInChild(
      [] {
        CHILD_CHECK(subtest::startNode("refused_move"), 10);
        const std::string too_long = topicForKeyLength(256);
        Inbox<String> inbox;
        auto live = quor::subscribe<String>("chatter", inbox.callback(), false, false, 3);
        auto publisher = subtest::advertised("chatter", String(), true);
        CHILD_CHECK(publisher != nullptr, 11);

        // The refused move keeps the topic as it was, as the next check shows.
        live->setTopic(too_long);

        CHILD_CHECK(live->getTopic() == "/chatter", 12);
        // The live subscription still accepts new wishes, taking queue size 5 from this call.
        CHILD_CHECK(live->subscribe(quor::nh(), true, true, 5), 13);
        CHILD_CHECK(live->getQueueSize() == 5, 14);
        // A publish returning 0 and reaching the inbox proves the subscription still delivers on
        // /chatter.
        CHILD_CHECK(publisher->publish(text("still here")) == 0, 15);
        CHILD_CHECK(inbox.size() == 1, 16);

        StringSubscriber refused(too_long, inbox.callback());
        // A subscriber refused from the start fails subscribe and keeps its defaults: not latched,
        // not reliable, queue size -1.
        CHILD_CHECK(!refused.subscribe(quor::nh(), true, true, 7), 17);
        CHILD_CHECK(!refused.getLatch() && !refused.getReliable(), 18);
        CHILD_CHECK(refused.getQueueSize() == -1, 19);
        return 0;
      },
      30s);

  expectChildPassed(result);
}

// --- registration on the node ---

TEST(Subscriber, SubscribeOnANodeThatIsNotStartedFailsButReturnsTheSubscriber) {
  auto result = runInChild(
      [] {
        Inbox<String> inbox;

        // The free function returns a subscriber even though registration fails.
        auto sut = quor::subscribe<String>("chatter", inbox.callback(), false, false, -1);

        CHILD_CHECK(sut != nullptr, 10);
        CHILD_CHECK(sut->getTopic() == "/chatter", 11);
        CHILD_CHECK(!quor::nh()->subscribe<String>(sut.get(), false, false, -1), 12);
        return 0;
      },
      30s, {{"QUOR_LOG_SCREEN", "1"}});

  expectChildPassed(result);
  // Two attempts to subscribe log the not-inited message exactly twice.
  EXPECT_EQ(countOf(result.out, "QUOR no inited!"), 2) << result.out;
}

TEST(Subscriber, AgentNodeRegistersTheSubscriberUnderAFreshTopicIdWithItsOwnPool) {
  struct Case {
    quor::NodeType type;
    bool negotiated_at_once;
  };
  // The UDP agent negotiates during subscribe; the TCP agent does not.
  const Case kCases[] = {{quor::NODE_AGENT_UDP, true}, {quor::NODE_AGENT_TCP, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    auto result = runInChild(
        [c] {
          testsupport::FakeNode node(c.type);
          node.markInited("agent_client");
          // Installs the fake node as the node handle for the child; it is removed again before
          // the child returns.
          quor::detail::setTestNodeHandle(&node);
          Inbox<String> inbox;
          auto sut = std::make_shared<StringSubscriber>("chatter", inbox.callback());

          CHILD_CHECK(node.subscribe<String>(sut.get(), false, false, -1), 10);

          const unsigned int first = sut->getTopicId();
          CHILD_CHECK(first != 0xFFFFFFFFu, 11);
          CHILD_CHECK(sut->negotiated() == c.negotiated_at_once, 12);
          CHILD_CHECK(node.hasSubscriber(first) && node.hasPool(first), 13);
          // Registration starts exactly one pool thread.
          CHILD_CHECK(waitFor([] { return subtest::threadsNamed("quor_pool") == 1; }, 10s), 14);
          // Subscribed again: the earlier id leaves the tables.
          CHILD_CHECK(node.subscribe<String>(sut.get(), false, false, -1), 15);
          const unsigned int second = sut->getTopicId();
          CHILD_CHECK(second != first, 16);
          CHILD_CHECK(!node.hasSubscriber(first) && !node.hasPool(first), 17);
          CHILD_CHECK(node.hasSubscriber(second) && node.hasPool(second), 18);
          // Destroying the subscriber removes its entries from both the subscriber and pool
          // tables.
          sut.reset();
          CHILD_CHECK(!node.hasSubscriber(second) && !node.hasPool(second), 19);
          quor::detail::setTestNodeHandle(nullptr);
          return 0;
        },
        30s);
    expectChildPassed(result);
  }
}

TEST(Subscriber, AgentDeliveryThroughTheStateStopsAtTeardown) {
  Inbox<String> inbox;
  auto sut = std::make_shared<StringSubscriber>("chatter", inbox.callback());
  // The delivery state is held by shared_ptr, so it outlives the subscriber once the subscriber is
  // reset.
  std::shared_ptr<quor::SubscriptionState> state = sut->deliveryState();
  auto payload = subtest::payloadOf(text("frame"), "agent");

  quor::deliverPayload(*state, payload.data(), static_cast<int>(payload.size()));
  sut.reset();
  // After teardown, delivery through the kept state reaches no callback, so the inbox holds only
  // the first frame.
  quor::deliverPayload(*state, payload.data(), static_cast<int>(payload.size()));

  EXPECT_EQ(inbox.size(), 1u);
}

}  // namespace
