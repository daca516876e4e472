// A node advertises topics and publishes to raw DDS readers of another
// participant or process; the payload limit holds on the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "quor/msgs/std_msgs/string.h"
#include "quor/node/dds/node_handle.h"
#include "quor/node/publisher.h"
#include "quor/runtime/caller_id.h"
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
