// A node advertises topics and publishes to raw DDS readers of another
// participant or process; the payload limit holds on the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <utility>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "quor/msgs/std_msgs/string.h"
#include "quor/node/dds/node_handle.h"
#include "quor/node/publisher.h"
#include "quor/runtime/caller_id.h"
#include "tests/quor/node/dds/child_pair.h"
#include "tests/quor/node/dds/raw_peer.h"
#include "tests/support/child_process.h"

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
    if (!testpeer::startNode("talker")) return 10;
    quor::std_msgs::String message;
    message.data = "hello";
    const std::string key = quor::withDomainSuffix(
        quor::makeTopicKey("chatter", message.getType(), message.getMD5()));
    testpeer::RawReader reader(key, "listener");
    if (!reader.ready()) return 11;
    quor::Publisher sut("chatter", message);
    if (!sut.advertise(quor::nh(), false, 10)) return 12;
    if (!waitFor([&] { return sut.getNumSubscribers() >= 1 && reader.matched() >= 1; }, 10s)) {
      return 13;
    }

    const int sent = sut.publish(message);

    if (sent != 32 + message.serializedLength()) return 14;
    if (!reader.waitForSamples(1, 10s)) return 15;
    if (reader.samples()[0] != expectedPayload("talker", message)) return 16;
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
    if (!peer.ready()) return 20;
    if (!peer.waitForSamples(1, 40s)) return 21;
    const auto samples = peer.samples();
    if (samples[0].size() != 0x800040u) return 22;
    // The last byte of the string body, then nothing else arrives.
    if (samples[0].back() != 'z') return 23;
    std::this_thread::sleep_for(1s);
    if (peer.samples().size() != 1) return 24;
    return 0;
  };
  auto writer = [&] {
    if (!testpeer::startNode("big_writer")) return 10;
    quor::std_msgs::String message;
    message.data.assign(0x800040 - 32 - 4 - 1, 'a');
    message.data.push_back('z');
    quor::Publisher sut("big", message);
    if (!sut.advertise(quor::nh(), false, 1)) return 11;
    if (!waitFor([&] { return sut.getNumSubscribers() >= 1; }, 30s)) return 12;
    quor::std_msgs::String too_large = message;
    too_large.data.push_back('!');

    const int refused = sut.publish(too_large);
    const int sent = sut.publish(message);

    if (refused != -1) return 13;
    if (sent != 0x800040) return 14;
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
        if (!testpeer::startNode("oversized")) return 10;
        quor::Publisher sut("big", "std_msgs/String", "992ce8a1687cec8c8bd883ec73ca41d1", "");
        if (!sut.advertise(quor::nh(), false, 1)) return 11;
        std::vector<unsigned char> body(0x800040 - 32 + 1, 7);
        auto large = std::make_shared<quor::std_msgs::String>();
        large->data.assign(0x800040 - 32 - 4 + 1, 'x');
        auto fits = std::make_shared<quor::std_msgs::String>();
        fits->data.assign(0x800040 - 32 - 4, 'x');

        for (int i = 0; i < 3; ++i) {
          if (sut.publish(body.data(), static_cast<int>(body.size()), "") != -1) return 12;
          if (sut.publish(std::shared_ptr<const quor::Msg>(large)) != -1) return 13;
          if (sut.publish(*large) != -1) return 14;
        }
        if (sut.publish(body.data(), static_cast<int>(body.size()) - 1, "") != 0x800040) return 15;
        if (sut.publish(std::shared_ptr<const quor::Msg>(fits)) != 0x800040) return 16;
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
      if (!testpeer::startNode("queues")) return 10;
      quor::std_msgs::String message;
      quor::Publisher sut("queued", message);
      if (!sut.advertise(quor::nh(), false, queue_size)) return 11;
      return sut.publish(message) == 32 + message.serializedLength() ? 0 : 12;
    });

    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  }
}

}  // namespace
