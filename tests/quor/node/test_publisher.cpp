// Publisher: topic keys, advertise rules, publish results on the in-process
// and agent paths, and the reports of misuse.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quor/msgs/sensor_msgs/joy.h"
#include "quor/msgs/std_msgs/string.h"
#include "quor/node/intra_process.h"
#include "quor/node/node_handle_base.h"
#include "quor/node/publisher.h"
#include "quor/runtime/caller_id.h"
#include "quor/process/init.h"
#include "tests/quor/node/dds/raw_peer.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_node.h"

namespace {

using testsupport::runInChild;

// Must equal the MD5 that sensor_msgs::Joy reports. The tests look up in-process entries by keys
// built from this constant, and advertise registered those entries under the message's own MD5, so
// a mismatch makes every such lookup fail.
const char* const kJoyMd5 = "5a9ea5f83505693b71e785041e67a8bb";

using testsupport::FakeNode;

// The fake as an agent node that is up, the agent answering every publish
// with 77 unless the test says otherwise.
void upAsAgent(FakeNode& node) {
  // Marks the fake as started, so publish sees a running node rather than refusing for want of
  // one.
  node.markInited("");
  // The fake returns this from its agent publish calls. Tests that check pass-through set their
  // own value before each publish.
  node.agent_result = 77;
}

// Makes the fake the process's node for the length of a test.
class PublisherTest : public testing::Test {
 protected:
  // The domain id is process-wide, so it is cleared first; otherwise a suffix left by another test
  // would end up in the keys that advertise registers here.
  void SetUp() override {
    quor::detail::setDomainID("");
    upAsAgent(node_);
    // From here on, nh() answers with the fake rather than the process's chosen node.
    quor::detail::setTestNodeHandle(&node_);
  }
  void TearDown() override {
    quor::detail::setTestNodeHandle(nullptr);
    // Empties the in-process registry, so entries advertised by this test cannot be found by the
    // next one's findIntraProcess.
    quor::clearIntraProcess();
    quor::detail::setDomainID("");
  }
  // An agent-kind node: advertise with the in-process flag false sends publishes to its agent
  // calls.
  FakeNode node_{quor::NODE_AGENT_TCP};
};

// The key is the topic with a leading slash, a bar, the type, a bar and the MD5. A topic without a
// slash gets one, and an empty topic becomes "/". A "|svc" suffix stays inside the key, while
// topicOfKey cuts at the first bar and yields "/srv/peripheral".
TEST(TopicKey, BuildsSlashTypeMd5AndTopicPart) {
  struct Case {
    const char* topic;
    const char* want_key;
    const char* want_topic;
  };
  const Case kCases[] = {
      {"joystick", "/joystick|sensor_msgs/Joy|5a9ea5f83505693b71e785041e67a8bb", "/joystick"},
      {"/joystick", "/joystick|sensor_msgs/Joy|5a9ea5f83505693b71e785041e67a8bb", "/joystick"},
      {"", "/|sensor_msgs/Joy|5a9ea5f83505693b71e785041e67a8bb", "/"},
      {"/srv/peripheral|svc", "/srv/peripheral|svc|sensor_msgs/Joy|5a9ea5f83505693b71e785041e67a8bb",
       "/srv/peripheral"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.topic);

    const std::string key = quor::makeTopicKey(c.topic, "sensor_msgs/Joy", kJoyMd5);

    EXPECT_EQ(key, c.want_key);
    EXPECT_EQ(quor::topicOfKey(key), c.want_topic);
  }
  // Text with no bar at all comes back whole as its own topic part.
  EXPECT_EQ(quor::topicOfKey("/no_bar"), "/no_bar");
}

TEST(TopicKey, DomainSuffixOnlyWhenADomainIdIsSet) {
  quor::detail::setDomainID("");
  EXPECT_EQ(quor::withDomainSuffix("/a|t|m"), "/a|t|m");

  // With a domain id set, "@" and the id are appended to the key, and nothing else in it changes.
  quor::detail::setDomainID("aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(quor::withDomainSuffix("/a|t|m"), "/a|t|m@aa:bb:cc:dd:ee:ff");
  // Not a fixture test, so the process-wide domain id has to be reset by hand.
  quor::detail::setDomainID("");
}

TEST_F(PublisherTest, AdvertiseAppendsTheDomainSuffixAndKeepsTheTopicPart) {
  // Set before advertise, so the entry is registered under the suffixed key; TearDown clears it
  // afterwards.
  quor::detail::setDomainID("aa:bb:cc:dd:ee:ff");
  quor::Publisher sut("joystick", quor::sensor_msgs::Joy());

  ASSERT_TRUE(sut.advertise(&node_, true, 1));

  EXPECT_EQ(sut.getTopic(), "/joystick");
  EXPECT_TRUE(quor::findIntraProcess(
      "/joystick|sensor_msgs/Joy|5a9ea5f83505693b71e785041e67a8bb@aa:bb:cc:dd:ee:ff"));
  // Only the suffixed key finds the entry, so in-process lookups must use the domain form once a
  // domain id is set.
  EXPECT_FALSE(quor::findIntraProcess("/joystick|sensor_msgs/Joy|5a9ea5f83505693b71e785041e67a8bb"));
}

TEST_F(PublisherTest, ConstructedFromAMessageCopiesItsIdentity) {
  quor::sensor_msgs::Joy joy;

  quor::Publisher sut("joystick", joy);

  EXPECT_EQ(sut.getMsgType(), joy.getType());
  EXPECT_EQ(sut.getMsgMD5(), joy.getMD5());
  EXPECT_EQ(sut.getMsgDef(), joy.getDefinition());
  // Before advertise, the publisher is disabled and not negotiated, its topic id is all ones, its
  // endpoint type is 0 and it has no subscribers.
  EXPECT_FALSE(sut.getEnabled());
  EXPECT_FALSE(sut.negotiated());
  EXPECT_EQ(sut.getTopicId(), 0xFFFFFFFFu);
  EXPECT_EQ(sut.getEndpointType(), 0);
  EXPECT_EQ(sut.getNumSubscribers(), 0);
}

TEST_F(PublisherTest, TooLongDdsNameFailsAdvertiseOnlyWithTheInProcessPrefix) {
  // Key of exactly 250 characters; "/__intra__" makes the DDS name 260 long.
  const std::string type = "t";
  const std::string md5 = "m";
  // "/" plus 245 'x' gives 246 characters, and "|t|m" adds 4 for a 250-character key. The
  // in-process prefix of 10 makes the DDS name 260 long, which advertise refuses, while the plain
  // 250-character name is accepted.
  const std::string topic = "/" + std::string(250 - 1 - 4, 'x');
  ASSERT_EQ(quor::makeTopicKey(topic, type, md5).size(), 250u);
  quor::Publisher intra(topic, type, md5, "");
  quor::Publisher plain(topic, type, md5, "");

  EXPECT_FALSE(intra.advertise(&node_, true, 1));
  EXPECT_TRUE(plain.advertise(&node_, false, 1));

  // A refused advertise leaves the publisher disabled.
  EXPECT_FALSE(intra.getEnabled());
  EXPECT_TRUE(plain.getEnabled());
}

TEST_F(PublisherTest, InProcessPublishDeliversSynchronouslyAndReturnsZero) {
  quor::std_msgs::String message;
  message.data = "abc";
  // The node name is what gets written into the 32-byte caller-id block at the head of every
  // payload that this publisher delivers in-process.
  quor::setNodeName("me");
  quor::Publisher sut("chatter", message);
  ASSERT_TRUE(sut.advertise(&node_, true, 1));
  auto entry = quor::findIntraProcess(quor::makeTopicKey("chatter", message.getType(),
                                                         message.getMD5()));
  ASSERT_TRUE(entry);
  std::vector<std::vector<uint8_t>> received;
  // raw_signal hands each subscriber the whole serialized payload: the caller-id block first, then
  // the message bytes.
  entry->raw_signal->connect([&](unsigned char* data, int len) {
    received.emplace_back(data, data + len);
  });

  const int by_pointer = sut.publish(&message);
  const int by_reference = sut.publish(message);
  const unsigned char body[] = {3, 0, 0, 0, 'x', 'y', 'z'};
  // The bytes overload takes its caller id from the argument, so the third payload names "someone"
  // instead of the node name.
  const int by_bytes = sut.publish(body, sizeof(body), "someone");

  EXPECT_EQ(by_pointer, 0);
  EXPECT_EQ(by_reference, 0);
  EXPECT_EQ(by_bytes, 0);
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(quor::getCallerId(received[0].data(), static_cast<int>(received[0].size())), "me");
  quor::std_msgs::String back;
  // Reading past the 32-byte block must consume exactly serializedLength bytes, so the payload
  // holds one message and nothing after it.
  ASSERT_EQ(back.deserialize(received[0].data() + 32, static_cast<int>(received[0].size()) - 32),
            message.serializedLength());
  EXPECT_EQ(back.data, "abc");
  // Publishing by pointer and by reference yields identical bytes.
  EXPECT_EQ(received[1], received[0]);
  EXPECT_EQ(quor::getCallerId(received[2].data(), static_cast<int>(received[2].size())),
            "someone");
  // The raw body reaches the subscriber unchanged behind the block.
  EXPECT_EQ(std::vector<uint8_t>(received[2].begin() + 32, received[2].end()),
            std::vector<uint8_t>(body, body + sizeof(body)));
}

TEST_F(PublisherTest, SharedMessagePublishHandsOverTheVeryObject) {
  quor::Publisher sut("joystick", quor::sensor_msgs::Joy());
  ASSERT_TRUE(sut.advertise(&node_, true, 1));
  auto entry = quor::findIntraProcess(
      quor::makeTopicKey("joystick", "sensor_msgs/Joy", kJoyMd5));
  ASSERT_TRUE(entry);
  std::vector<const quor::Msg*> received;
  // message_signal carries the shared pointer itself. Comparing addresses shows that the
  // subscriber got the publisher's object, not a copy.
  entry->message_signal->connect(
      [&](const std::shared_ptr<const quor::Msg>& m) { received.push_back(m.get()); });
  auto message = std::make_shared<quor::sensor_msgs::Joy>();

  const int result = sut.publish(std::shared_ptr<const quor::Msg>(message));

  EXPECT_EQ(result, 0);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], message.get());
}

TEST_F(PublisherTest, SharedMessageOfAnotherClassReachesNoSubscriber) {
  quor::Publisher sut("joystick", quor::sensor_msgs::Joy());
  ASSERT_TRUE(sut.advertise(&node_, true, 1));
  auto entry = quor::findIntraProcess(
      quor::makeTopicKey("joystick", "sensor_msgs/Joy", kJoyMd5));
  ASSERT_TRUE(entry);
  int calls = 0;
  entry->message_signal->connect([&](const std::shared_ptr<const quor::Msg>&) { ++calls; });
  auto wrong = std::make_shared<quor::std_msgs::String>();

  // A String given to a Joy publisher returns -1 and reaches no slot, so the class is checked
  // before anything is delivered.
  const int result = sut.publish(std::shared_ptr<const quor::Msg>(wrong));

  EXPECT_EQ(result, -1);
  EXPECT_EQ(calls, 0);
}

TEST_F(PublisherTest, InProcessPublishFailsWhileTheNodeIsNotOk) {
  quor::std_msgs::String message;
  quor::Publisher sut("chatter", message);
  ASSERT_TRUE(sut.advertise(&node_, true, 1));
  // With the fake marked down, every in-process form (message, bytes and shared) returns -1.
  node_.down = true;
  const unsigned char body[] = {0, 0, 0, 0};

  EXPECT_EQ(sut.publish(message), -1);
  EXPECT_EQ(sut.publish(body, 4, ""), -1);
  EXPECT_EQ(sut.publish(std::shared_ptr<const quor::Msg>(std::make_shared<quor::std_msgs::String>())),
            -1);
}

TEST_F(PublisherTest, RawBytesWithBadLengthsAreRefused) {
  quor::Publisher sut("chatter", quor::std_msgs::String());
  ASSERT_TRUE(sut.advertise(&node_, true, 1));
  const unsigned char body[] = {1, 2, 3};
  struct Case {
    const unsigned char* data;
    int len;
  };
  // Every case is refused. Negative lengths are refused outright. INT_MAX-31 plus the 32-byte
  // block would be INT_MAX+1, past the int range. A null pointer with a non-zero length is refused
  // too.
  const Case kCases[] = {
      {body, -1}, {body, INT_MIN}, {body, INT_MAX}, {body, INT_MAX - 31}, {nullptr, 3}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.len);

    EXPECT_EQ(sut.publish(c.data, c.len, ""), -1);
  }
  // Null data with zero length is accepted and returns 0, as with no subscriber.
  EXPECT_EQ(sut.publish(nullptr, 0, ""), 0);
  // None of the refused calls got as far as the node.
  EXPECT_TRUE(node_.raw_calls.empty());
}

TEST_F(PublisherTest, AgentNodeGetsTheMessageAndItsResultIsPassedOn) {
  quor::std_msgs::String message;
  quor::Publisher sut("chatter", message);
  // The topic id set before advertise is the one the agent receives with each message.
  sut.setTopicId(42);
  ASSERT_TRUE(sut.advertise(&node_, false, 1));
  const unsigned char body[] = {0, 0, 0, 0};
  auto shared = std::make_shared<quor::std_msgs::String>();

  // The agent's results pass through unchanged, negative and positive alike.
  node_.agent_result = -2;
  EXPECT_EQ(sut.publish(message), -2);
  node_.agent_result = -3;
  EXPECT_EQ(sut.publish(body, 4, "caller"), -3);
  node_.agent_result = 99;
  EXPECT_EQ(sut.publish(std::shared_ptr<const quor::Msg>(shared)), 99);

  // The message and shared forms go to the node's message call, and the bytes form goes to its raw
  // call.
  ASSERT_EQ(node_.message_calls.size(), 2u);
  EXPECT_EQ(node_.message_calls[0].topic_id, 42u);
  // The node gets the caller's own objects: the pointer comparisons rule out copies.
  EXPECT_EQ(node_.message_calls[0].message, &message);
  EXPECT_EQ(node_.message_calls[1].message, shared.get());
  ASSERT_EQ(node_.raw_calls.size(), 1u);
  EXPECT_EQ(node_.raw_calls[0].length, 4);
  EXPECT_EQ(node_.raw_calls[0].caller_id, "caller");
  // On the agent path, after these publishes, the publisher reports one subscriber.
  EXPECT_EQ(sut.getNumSubscribers(), 1);
}

TEST_F(PublisherTest, ServiceKeysNeverGetAnInProcessEntry) {
  quor::Publisher sut("/srv/peripheral|svc", "peripheral/PeripheralSrv", "m", "");
  // Advertise succeeds for a "|svc" key even though no in-process entry is created for it.
  ASSERT_TRUE(sut.advertise(&node_, true, 1));
  const unsigned char body[] = {0};

  const int result = sut.publish(body, 1, "");

  EXPECT_EQ(result, -1);
  EXPECT_FALSE(quor::findIntraProcess("/srv/peripheral|svc|peripheral/PeripheralSrv|m"));
}

TEST_F(PublisherTest, NoSubscriberStillReturnsZero) {
  quor::std_msgs::String message;
  quor::Publisher sut("lonely", message);
  ASSERT_TRUE(sut.advertise(&node_, true, 1));

  // An entry with no connected slot still counts as a successful publish, returning 0.
  EXPECT_EQ(sut.publish(message), 0);
}

// A publisher keeps the entry it found at advertise; once the registry was
// emptied it goes by the registry again: nothing reaches the old entry, and
// a new entry of its key receives.
TEST_F(PublisherTest, AfterTheRegistryWasEmptiedPublishGoesByTheRegistryAgain) {
  quor::std_msgs::String message;
  quor::Publisher sut("renewed", message);
  ASSERT_TRUE(sut.advertise(&node_, true, 1));
  const std::string key = quor::makeTopicKey("renewed", message.getType(), message.getMD5());
  auto old_entry = quor::findIntraProcess(key);
  ASSERT_TRUE(old_entry);
  int old_calls = 0;
  old_entry->raw_signal->connect([&](unsigned char*, int) { ++old_calls; });
  // The first publish reaches the entry found at advertise, so old_calls becomes 1.
  ASSERT_EQ(sut.publish(message), 0);

  quor::clearIntraProcess();
  // The registry is now empty, so nothing under this key can be found and publish returns -1.
  const int without_entry = sut.publish(message);
  // A fresh entry under the same key, made with the same type and MD5.
  auto new_entry = quor::getOrCreateIntraProcess(key, message.getType(), message.getMD5());
  int new_calls = 0;
  new_entry->raw_signal->connect([&](unsigned char*, int) { ++new_calls; });
  const int with_new_entry = sut.publish(message);

  EXPECT_EQ(without_entry, -1);
  EXPECT_EQ(with_new_entry, 0);
  // The old entry received only the first publish. Each later publish went by the registry, not by
  // the pointer kept from advertise.
  EXPECT_EQ(old_calls, 1);
  EXPECT_EQ(new_calls, 1);
}

TEST(PublisherReports, PleaseAdvertiseEveryTimeOrOncePerSecondWithTheWholeKey) {
  auto result = runInChild(
      [] {
        // Never advertised, so every publish must fail.
        quor::Publisher sut("joystick", quor::sensor_msgs::Joy());
        const unsigned char body[] = {0};
        auto shared = std::shared_ptr<const quor::Msg>(std::make_shared<quor::sensor_msgs::Joy>());
        int failures = 0;
        for (int i = 0; i < 3; ++i) {
          failures += sut.publish(quor::sensor_msgs::Joy()) == -1;
          failures += sut.publish(body, 1, "") == -1;
          failures += sut.publish(shared) == -1;
        }
        // Nine failures are expected: three rounds of three publish forms.
        return failures == 9 ? 0 : 1;
      },
      std::chrono::seconds(20), {{"QUOR_LOG_SCREEN", "1"}});

  ASSERT_EQ(result.exit_code, 0) << result.out;
  const std::string line =
      "quor::Publisher::publish topic_name: /joystick, please advertise.";
  const std::string keyed =
      "quor::Publisher::publish topic_name: "
      "/joystick|sensor_msgs/Joy|5a9ea5f83505693b71e785041e67a8bb, please advertise.";
  size_t plain = 0;
  for (size_t at = result.out.find(line); at != std::string::npos;
       at = result.out.find(line, at + 1)) {
    ++plain;
  }
  size_t whole = 0;
  for (size_t at = result.out.find(keyed); at != std::string::npos;
       at = result.out.find(keyed, at + 1)) {
    ++whole;
  }
  // Six lines with the topic part come from two forms reporting on every one of their three calls.
  // The third form reports with the whole key, once for all three calls made within the same
  // second.
  EXPECT_EQ(plain, 6u) << result.out;
  EXPECT_EQ(whole, 1u) << result.out;
  EXPECT_NE(result.out.find("E/"), std::string::npos);
  // The three site tags are matched literally, one for each publish form that reported.
  EXPECT_NE(result.out.find("publisher(308)"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("publisher(370)"), std::string::npos);
  EXPECT_NE(result.out.find("publisher(253)"), std::string::npos);
}

TEST(PublisherReports, NoIntraProcessForServiceKeys) {
  auto result = runInChild(
      [] {
        FakeNode node(quor::NODE_AGENT_UDP);
        upAsAgent(node);
        quor::detail::setTestNodeHandle(&node);
        quor::Publisher sut("/srv/peripheral|svc", "peripheral/PeripheralSrv", "m", "");
        // Its result is ignored: advertise succeeds for a service key, but the publish after it
        // must fail.
        sut.advertise(&node, true, 1);
        const unsigned char body[] = {0};
        const int result = sut.publish(body, 1, "");
        quor::detail::setTestNodeHandle(nullptr);
        return result == -1 ? 0 : 1;
      },
      std::chrono::seconds(20), {{"QUOR_LOG_SCREEN", "1"}});

  ASSERT_EQ(result.exit_code, 0) << result.out;
  EXPECT_NE(result.out.find("quor::Publisher::publish topic_name: /srv/peripheral, no intra_process."),
            std::string::npos)
      << result.out;
  // The site tag is the one the bytes form carries in the table below.
  EXPECT_NE(result.out.find("publisher(362)"), std::string::npos) << result.out;
}

// Every publish overload reports an in-process failure from a site of its
// own; the record's text and line are what log readers match on.
TEST(PublisherReports, InProcessFailuresCarryTheSiteOfTheirOverload) {
  enum Form { kMessage, kBytes, kShared, kSharedOfAnotherClass };
  struct Case {
    Form form;
    const char* want_text;
    const char* want_site;
  };
  // The three forms with a Joy message report the missing entry. A shared String instead reports
  // the class mismatch, from the same site as the shared form.
  const Case kCases[] = {
      {kMessage, "topic_name: /srv/joy, no intra_process.", "publisher(300)"},
      {kBytes, "topic_name: /srv/joy, no intra_process.", "publisher(362)"},
      {kShared, "topic_name: /srv/joy, no intra_process.", "publisher(245)"},
      {kSharedOfAnotherClass,
       "topic_name: /srv/joy, message type std_msgs/String does not match sensor_msgs/Joy.",
       "publisher(245)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want_site);
    // Each case runs in a child of its own, so each output holds only that case's records.
    auto result = runInChild(
        [&c] {
          FakeNode node(quor::NODE_AGENT_UDP);
          upAsAgent(node);
          quor::detail::setTestNodeHandle(&node);
          // Service keys never get an in-process entry.
          quor::Publisher sut("/srv/joy|svc", quor::sensor_msgs::Joy());
          sut.advertise(&node, true, 1);
          const unsigned char body[] = {0};
          int sent = 0;
          switch (c.form) {
            case kMessage:
              sent = sut.publish(quor::sensor_msgs::Joy());
              break;
            case kBytes:
              sent = sut.publish(body, 1, "");
              break;
            case kShared:
              sent = sut.publish(std::shared_ptr<const quor::Msg>(
                  std::make_shared<quor::sensor_msgs::Joy>()));
              break;
            case kSharedOfAnotherClass:
              sent = sut.publish(std::shared_ptr<const quor::Msg>(
                  std::make_shared<quor::std_msgs::String>()));
              break;
          }
          quor::detail::setTestNodeHandle(nullptr);
          return sent == -1 ? 0 : 1;
        },
        std::chrono::seconds(20), {{"QUOR_LOG_SCREEN", "1"}});

    ASSERT_EQ(result.exit_code, 0) << result.out;
    EXPECT_NE(result.out.find(std::string("quor::Publisher::publish ") + c.want_text),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find(c.want_site), std::string::npos) << result.out;
  }
}

// The console line of a refused name is printed once by advertise itself;
// the ERROR line joins it on the screen only when the screen is asked for.
TEST(PublisherReports, TooLongNameIsOnTheScreenOnceUnlessTheLogScreenIsOn) {
  struct Case {
    const char* log_screen;
    size_t want_lines;
  };
  // With the log screen off, advertise prints its console line once. With it on, the ERROR record
  // adds a second line containing "too length!".
  const Case kCases[] = {{"0", 1}, {"1", 2}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.log_screen);
    auto result = runInChild(
        [] {
          FakeNode node(quor::NODE_AGENT_TCP);
          upAsAgent(node);
          quor::detail::setTestNodeHandle(&node);
          // A short topic part keeps the ERROR line whole; the long type
          // makes the in-process DDS name 260 characters long.
          quor::Publisher sut("/x", std::string(245, 't'), "m", "");
          const bool advertised = sut.advertise(&node, true, 1);
          quor::detail::setTestNodeHandle(nullptr);
          // The child exits 0 only when advertise was refused.
          return advertised ? 1 : 0;
        },
        std::chrono::seconds(20), {{"QUOR_LOG_SCREEN", c.log_screen}});

    ASSERT_EQ(result.exit_code, 0) << result.out;
    size_t lines = 0;
    for (size_t at = result.out.find("too length!"); at != std::string::npos;
         at = result.out.find("too length!", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, c.want_lines) << result.out;
  }
}

// Queue sizes the library's writer history cannot take as they are (none,
// negative, beyond its sample limit of 5000) still give a writer that
// publishes.
TEST(PublisherWriter, QueueSizesBeyondWhatTheLibraryAcceptsStillGiveAWriter) {
  auto result = runInChild(
      [] {
        // Starts a real DDS node in the child; if that fails, the exit code is 10.
        CHILD_CHECK(testpeer::startNode("depths"), 10);
        const int kQueueSizes[] = {-5, 0, 1, 5000, 5001, INT_MAX};
        // The exit code tells which size failed. Round k returns 20+2k when advertise fails and
        // 21+2k when publish fails, so -5 gives 20 or 21 and INT_MAX gives 30 or 31.
        int code = 20;
        for (int queue_size : kQueueSizes) {
          // A different topic in each round keeps each writer apart from the others.
          quor::Publisher sut("depth" + std::to_string(code), quor::std_msgs::String());
          if (!quor::nh()->advertise(sut, false, queue_size)) return code;
          const int sent = sut.publish(quor::std_msgs::String());
          // On this path a successful publish returns a positive value, and the writer must also
          // have stayed enabled.
          if (sent <= 0 || !sut.getEnabled()) {
            std::printf("queue size %d: publish gave %d\n", queue_size, sent);
            return code + 1;
          }
          code += 2;
        }
        return 0;
      },
      std::chrono::seconds(60));

  EXPECT_EQ(result.exit_code, 0) << testsupport::describe(result);
}

// A profile whose writer QoS the library rejects: advertise still succeeds
// (the writer comes later), but the refusal is logged once, getEnabled turns
// false, and publishing fails at once rather than after a wait per call.
TEST(PublisherWriter, RefusedWriterIsReportedOnceAndPublishFailsAtOnce) {
  char dir_template[] = "/tmp/quor_bad_writer_XXXXXX";
  // mkdtemp replaces the Xs to make a directory of its own for the profile.
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string profile = std::string(dir_template) + "/bad.xml";
  {
    std::ofstream out(profile);
    // A default publisher profile whose KEEP_LAST history depth of 6000 is above the library's
    // sample limit, so the writer cannot be made.
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
           "<profiles xmlns=\"http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles\">\n"
           "  <publisher profile_name=\"too_deep\" is_default_profile=\"true\">\n"
           "    <topic><historyQos><kind>KEEP_LAST</kind><depth>6000</depth></historyQos>"
           "</topic>\n"
           "  </publisher>\n"
           "</profiles>\n";
  }

  auto result = runInChild(
      [] {
        CHILD_CHECK(testpeer::startNode("refused"), 10);
        quor::Publisher sut("chatter", quor::std_msgs::String());
        // Advertise still succeeds; the writer's refusal shows up only later.
        CHILD_CHECK(quor::nh()->advertise(sut, false, 10), 11);
        // Waits up to 10 s for the refusal to turn getEnabled false before any publish is timed.
        if (!testsupport::waitFor([&] { return !sut.getEnabled(); }, std::chrono::seconds(10))) {
          return 12;
        }
        // Each publish used to wait 3 s for the writer: three in well under
        // that span show that none of them waits.
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 3; ++i) {
          CHILD_CHECK(sut.publish(quor::std_msgs::String()) == -1, 13);
          auto shared = std::make_shared<const quor::std_msgs::String>();
          CHILD_CHECK(sut.publish(std::shared_ptr<const quor::Msg>(shared)) == -1, 14);
        }
        // Six publishes in all must finish within 3 s.
        CHILD_CHECK(std::chrono::steady_clock::now() - start <= std::chrono::seconds(3), 15);
        return 0;
      },
      std::chrono::seconds(60),
      {{"QUOR_FASTRTPS_DEFAULT_PROFILES_FILE", profile},
       {"QUOR_SKIP_DEFAULT_XML_FILE", "1"},
       {"QUOR_LOG_SCREEN", "1"}});

  // The profile and its directory are removed before any assertion, so a failing case does not
  // leave them behind.
  std::remove(profile.c_str());
  rmdir(dir_template);
  EXPECT_EQ(result.exit_code, 0) << testsupport::describe(result);
  const std::string line = "Writer of topic /chatter could not be created";
  size_t lines = 0;
  for (size_t at = result.out.find(line); at != std::string::npos;
       at = result.out.find(line, at + 1)) {
    ++lines;
  }
  // Exactly one report, though the six publishes after it all failed.
  EXPECT_EQ(lines, 1u) << result.out;
}

}  // namespace
