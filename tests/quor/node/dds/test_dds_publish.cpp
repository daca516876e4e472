// A node advertises topics and publishes to raw DDS readers of another
// participant or process; the payload limit holds on the wire.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <utility>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "quor/msgs/std_msgs/string.h"
#include "platform/thread_names.h"
#include "quor/node/dds/entity_pool.h"
#include "quor/node/dds/node_handle.h"
#include "quor/node/publisher.h"
#include "quor/runtime/caller_id.h"
#include "tests/quor/node/dds/child_pair.h"
#include "tests/quor/node/dds/raw_peer.h"
#include "tests/support/child_process.h"
#include "tests/support/process_probe.h"

namespace {

using namespace std::chrono_literals;
using testsupport::runInChild;
using testsupport::waitFor;

std::vector<uint8_t> expectedPayload(const std::string& caller, const quor::Msg& message) {
  const int length = message.serializedLength();
  std::vector<uint8_t> payload(32 + length, 0);
  quor::setCallerId(payload.data(), static_cast<int>(payload.size()), caller);
  message.serialize(payload.data() + 32, length);
  return payload;
}

TEST(DdsPublish, RawReaderOfAnotherParticipantReceivesCallerIdBlockAndWireForm) {
  auto result = runInChild([] {
    CHILD_CHECK(testpeer::startNode("talker"), 10);
    quor::std_msgs::String message;
    message.data = "hello";
    const std::string key = quor::withDomainSuffix(
        quor::makeTopicKey("chatter", message.getType(), message.getMD5()));
    testpeer::RawReader reader(key, "listener");
    CHILD_CHECK(reader.ready(), 11);
    quor::Publisher sut("chatter", message);
    CHILD_CHECK(sut.advertise(quor::nh(), false, 10), 12);
    if (!waitFor([&] { return sut.getNumSubscribers() >= 1 && reader.matched() >= 1; }, 10s)) {
      return 13;
    }

    const int sent = sut.publish(message);

    CHILD_CHECK(sent == 32 + message.serializedLength(), 14);
    CHILD_CHECK(reader.waitForSamples(1, 10s), 15);
    CHILD_CHECK(reader.samples()[0] == expectedPayload("talker", message), 16);
    return 0;
  }, 60s);

  EXPECT_TRUE(result.exited) << result.out << result.err;
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

}  // namespace

namespace {


TEST(DdsPublish, LargestPayloadCrossesProcessesAndOneByteMoreIsRefused) {
  const std::string domain = testsupport::randomDomainId();
  const std::map<std::string, std::string> env = {{"QUOR_DOMAIN_ID", domain},
                                                  {"QUOR_LOG_SCREEN", "1"}};
  const std::string key = quor::makeTopicKey("big", "std_msgs/String",
                                             "992ce8a1687cec8c8bd883ec73ca41d1") + "@" + domain;
  auto reader = [&] {
    testpeer::RawReader peer(key, "big_reader");
    CHILD_CHECK(peer.ready(), 20);
    CHILD_CHECK(peer.waitForSamples(1, 40s), 21);
    const auto samples = peer.samples();
    CHILD_CHECK(samples[0].size() == 0x800040u, 22);
    // The last byte of the string body, then nothing else arrives.
    CHILD_CHECK(samples[0].back() == 'z', 23);
    std::this_thread::sleep_for(1s);
    CHILD_CHECK(peer.samples().size() == 1, 24);
    return 0;
  };
  auto writer = [&] {
    CHILD_CHECK(testpeer::startNode("big_writer"), 10);
    quor::std_msgs::String message;
    message.data.assign(0x800040 - 32 - 4 - 1, 'a');
    message.data.push_back('z');
    quor::Publisher sut("big", message);
    CHILD_CHECK(sut.advertise(quor::nh(), false, 1), 11);
    CHILD_CHECK(waitFor([&] { return sut.getNumSubscribers() >= 1; }, 30s), 12);
    quor::std_msgs::String too_large = message;
    too_large.data.push_back('!');

    const int refused = sut.publish(too_large);
    const int sent = sut.publish(message);

    CHILD_CHECK(refused == -1, 13);
    CHILD_CHECK(sent == 0x800040, 14);
    // Stay until the reader has it and left.
    waitFor([&] { return sut.getNumSubscribers() == 0; }, 40s);
    return 0;
  };

  auto results = testpeer::runTogether(writer, reader, env, env, 60s);

  EXPECT_EQ(results.first.exit_code, 0) << results.first.out << results.first.err;
  EXPECT_EQ(results.second.exit_code, 0) << results.second.out << results.second.err;
  EXPECT_NE(results.first.out.find("topic_name: /big, message too large (8388673 > 8388672)"),
            std::string::npos)
      << results.first.out;
}

}  // namespace

namespace {

size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(DdsPublish, OversizedPayloadsAreRefusedWithOneReportPerSecondAndSite) {
  auto result = runInChild(
      [] {
        CHILD_CHECK(testpeer::startNode("oversized"), 10);
        quor::Publisher sut("big", "std_msgs/String", "992ce8a1687cec8c8bd883ec73ca41d1", "");
        CHILD_CHECK(sut.advertise(quor::nh(), false, 1), 11);
        std::vector<unsigned char> body(0x800040 - 32 + 1, 7);
        auto large = std::make_shared<quor::std_msgs::String>();
        large->data.assign(0x800040 - 32 - 4 + 1, 'x');
        auto fits = std::make_shared<quor::std_msgs::String>();
        fits->data.assign(0x800040 - 32 - 4, 'x');

        for (int i = 0; i < 3; ++i) {
          CHILD_CHECK(sut.publish(body.data(), static_cast<int>(body.size()), "") == -1, 12);
          CHILD_CHECK(sut.publish(std::shared_ptr<const quor::Msg>(large)) == -1, 13);
          CHILD_CHECK(sut.publish(*large) == -1, 14);
        }
        CHILD_CHECK(sut.publish(body.data(), static_cast<int>(body.size()) - 1, "") == 0x800040, 15);
        CHILD_CHECK(sut.publish(std::shared_ptr<const quor::Msg>(fits)) == 0x800040, 16);
        return 0;
      },
      60s, {{"QUOR_LOG_SCREEN", "1"}});

  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  const std::string line =
      "quor::Publisher::publish topic_name: /big, message too large (8388673 > 8388672)";
  EXPECT_EQ(countOf(result.out, line), 3u) << result.out;
  EXPECT_EQ(countOf(result.out, "publisher(347)"), 1u);
  EXPECT_EQ(countOf(result.out, "publisher(228)"), 1u);
  EXPECT_EQ(countOf(result.out, "publisher(285)"), 1u);
}

}  // namespace

namespace {

TEST(DdsPublish, QueueSizesBelowOneStillGetAWriter) {
  for (const int queue_size : {0, -5, 1, 1000}) {
    SCOPED_TRACE(queue_size);

    auto result = runInChild([queue_size] {
      CHILD_CHECK(testpeer::startNode("queues"), 10);
      quor::std_msgs::String message;
      quor::Publisher sut("queued", message);
      CHILD_CHECK(sut.advertise(quor::nh(), false, queue_size), 11);
      return sut.publish(message) == 32 + message.serializedLength() ? 0 : 12;
    });

    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  }
}

}  // namespace

namespace {

using testsupport::threadsNamed;

// Starts a node, publishes once (so the writer exists) and returns the
// number of threads the library started, or 100 and up on failure.
int libraryThreadsAfterOnePublish() {
  CHILD_CHECK(testpeer::startNode("threads"), 100);
  quor::std_msgs::String message;
  quor::Publisher sut("named", message);
  CHILD_CHECK(sut.advertise(quor::nh(), false, 10), 101);
  CHILD_CHECK(sut.publish(message) == 32 + message.serializedLength(), 102);
  // Only the entity pool's own worker carries the pool's name, and only
  // this thread its own: the library's threads say whose they are.
  CHILD_CHECK(threadsNamed("quor_gpool") == 1, 103);
  CHILD_CHECK(threadsNamed(platform::threadName()) == 1, 104);
  return threadsNamed(quor::kLibraryThreadName);
}

std::string writerProfile(const std::string& kind) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
         "<profiles xmlns=\"http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles\">\n"
         "  <publisher profile_name=\"writers\" is_default_profile=\"true\">\n"
         "    <qos><publishMode><kind>" + kind + "</kind></publishMode></qos>\n"
         "  </publisher>\n"
         "</profiles>\n";
}

// Writers publish synchronously unless a loaded profile makes the default
// writer asynchronous, through either file the node loads. An asynchronous
// writer is seen by the library's sending thread it brings along, which
// like every library thread carries the library threads' name.
TEST(DdsPublishMode, SynchronousByDefaultAndAsynchronousThroughEitherProfileFile) {
  char dir_template[] = "/tmp/quor_publish_mode_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string named = dir + "/named";
  const std::string working = dir + "/working";
  ASSERT_EQ(system(("mkdir -p " + named + " " + working).c_str()), 0);
  std::ofstream(named + "/async.xml") << writerProfile("ASYNCHRONOUS");
  std::ofstream(working + "/QUOR_DEFAULT_FASTRTPS_PROFILES.xml") << writerProfile("ASYNCHRONOUS");
  std::ofstream(named + "/sync.xml") << writerProfile("SYNCHRONOUS");
  // Every case finds a default file, so the library's own threads differ
  // only by the writer's mode (a missing file would start its log thread).
  std::ofstream(named + "/QUOR_DEFAULT_FASTRTPS_PROFILES.xml")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
         "<profiles xmlns=\"http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles\">\n"
         "  <publisher profile_name=\"unused\"><qos><publishMode><kind>ASYNCHRONOUS</kind>"
         "</publishMode></qos></publisher>\n"
         "</profiles>\n";
  const std::string unset = testsupport::kUnset;
  struct Case {
    const char* name;
    std::string working_dir;
    std::map<std::string, std::string> env;
    bool asynchronous;
  };
  const Case kCases[] = {
      {"no default writer profile", named, {}, false},
      {"named profile file", named,
       {{"QUOR_FASTRTPS_DEFAULT_PROFILES_FILE", named + "/async.xml"}}, true},
      {"default file of the working directory", working, {}, true},
      {"named synchronous profile", named,
       {{"QUOR_FASTRTPS_DEFAULT_PROFILES_FILE", named + "/sync.xml"}}, false},
  };
  int synchronous_threads = -1;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env = {{"QUOR_SKIP_DEFAULT_XML_FILE", unset},
                                              {"QUOR_FASTRTPS_DEFAULT_PROFILES_FILE", unset}};
    for (const auto& e : c.env) env[e.first] = e.second;
    const std::string cwd = c.working_dir;

    auto result = runInChild([cwd] { return chdir(cwd.c_str()) != 0 ? 99 : libraryThreadsAfterOnePublish(); },
                             30s, env);

    ASSERT_TRUE(result.exited) << testsupport::describe(result);
    ASSERT_LT(result.exit_code, 99) << testsupport::describe(result);
    EXPECT_GT(result.exit_code, 0) << "the library's threads carry its name";
    if (synchronous_threads < 0) synchronous_threads = result.exit_code;
    EXPECT_EQ(result.exit_code, synchronous_threads + (c.asynchronous ? 1 : 0));
  }
}

// A reliable reader that stops answering (stopped, then killed) costs the
// synchronous writer nothing it has to wait for: every publish returns at
// once with the payload size, the history keeping only the newest samples.
TEST(DdsPublish, StalledOrKilledReliableReaderDoesNotHoldUpPublish) {
  auto result = runInChild([] {
    quor::std_msgs::String message;
    message.data.assign(100000, 'r');
    const std::string key = quor::makeTopicKey("stall", message.getType(), message.getMD5()) +
                            "@" + testpeer::domainIdFromEnvironment();
    // Forked before this process touches the library.
    const pid_t reader = fork();
    CHILD_CHECK(reader >= 0, 10);
    if (reader == 0) {
      testpeer::RawReader peer(key, "stalling_reader");
      // Ended by the writer; the bound only keeps a lost reader from lingering.
      for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(100ms);
      _exit(0);
    }
    auto finish = [reader](int code) {
      kill(reader, SIGKILL);
      waitpid(reader, nullptr, 0);
      return code;
    };
    if (!testpeer::startNode("stalled_writer")) return finish(11);
    quor::Publisher sut("stall", message);
    if (!sut.advertise(quor::nh(), false, 10)) return finish(12);
    if (!waitFor([&] { return sut.getNumSubscribers() >= 1; }, 20s)) return finish(13);
    const int size = 32 + message.serializedLength();
    const auto publishMany = [&](int count) {
      auto slowest = std::chrono::steady_clock::duration::zero();
      for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (sut.publish(message) != size) return std::chrono::steady_clock::duration::max();
        slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
      }
      return slowest;
    };
    if (publishMany(20) > 10s) return finish(14);

    kill(reader, SIGSTOP);
    const auto stopped = publishMany(300);
    kill(reader, SIGKILL);
    waitpid(reader, nullptr, 0);
    const auto killed = publishMany(300);

    // The writer's own bound on a wait for its history is 10 s.
    CHILD_CHECK(stopped < 10s, 15);
    CHILD_CHECK(killed < 10s, 16);
    return 0;
  }, 90s);

  EXPECT_EQ(result.exit_code, 0) << testsupport::describe(result);
}

// Every one of several reliable readers in another process gets every
// sample, in order. The readers keep what the writer had before they
// matched it (a writer may see the match before a reader does), and their
// histories hold every sample.
TEST(DdsPublish, ManyReadersOfOneTopicEachReceiveEverySampleInOrder) {
  constexpr int kReaders = 6;
  constexpr int kSamples = 100;
  const std::string domain = testsupport::randomDomainId();
  const std::map<std::string, std::string> env = {{"QUOR_DOMAIN_ID", domain}};
  const std::string key = quor::makeTopicKey("fanout", "std_msgs/String",
                                             "992ce8a1687cec8c8bd883ec73ca41d1") + "@" + domain;
  auto readers = [&] {
    std::vector<std::unique_ptr<testpeer::RawReader>> peers;
    for (int i = 0; i < kReaders; ++i) {
      peers.push_back(
          std::make_unique<testpeer::RawReader>(key, "reader" + std::to_string(i), true, true));
      CHILD_CHECK(peers.back()->ready(), 20);
    }
    for (auto& peer : peers) {
      CHILD_CHECK(peer->waitForSamples(kSamples, 40s), 21);
      const auto samples = peer->samples();
      for (int i = 0; i < kSamples; ++i) {
        quor::std_msgs::String got;
        const int length = static_cast<int>(samples[i].size()) - 32;
        CHILD_CHECK(got.deserialize(samples[i].data() + 32, length) >= 0, 22);
        CHILD_CHECK(got.data == std::to_string(i), 23);
      }
    }
    return 0;
  };
  auto writer = [&] {
    CHILD_CHECK(testpeer::startNode("fanout_writer"), 10);
    quor::std_msgs::String message;
    quor::Publisher sut("fanout", message);
    CHILD_CHECK(sut.advertise(quor::nh(), false, kSamples), 11);
    CHILD_CHECK(waitFor([&] { return sut.getNumSubscribers() >= kReaders; }, 30s), 12);
    for (int i = 0; i < kSamples; ++i) {
      message.data = std::to_string(i);
      CHILD_CHECK(sut.publish(message) == 32 + message.serializedLength(), 13);
    }
    // Stay until the readers have everything and left.
    waitFor([&] { return sut.getNumSubscribers() == 0; }, 45s);
    return 0;
  };

  auto results = testpeer::runTogether(writer, readers, env, env, 60s);

  EXPECT_EQ(results.first.exit_code, 0) << testsupport::describe(results.first);
  EXPECT_EQ(results.second.exit_code, 0) << testsupport::describe(results.second);
}

}  // namespace
