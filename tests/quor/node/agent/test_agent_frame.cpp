/*
 * Checks the agent link's frame codec against bytes written out by hand. A frame is two sync
 * bytes, a 32-bit little-endian body length with its check byte, a 32-bit channel, a body made of
 * a 32-byte caller-id block and then the payload, and a trailing check byte of the channel.
 * encodeFrame is tested in both its raw-bytes form and its message form: exact output, how the
 * caller id is cut, round trips through decodeFrame, and the size limit. decodeFrame must reject
 * damaged, short and overlong input and leave its view unchanged when it does.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "quor/msgs/std_msgs/string.h"
#include "quor/node/agent/agent_frame.h"
#include "quor/runtime/caller_id.h"
#include "tests/quor/node/agent/screen_log.h"

using quor::agent::decodeFrame;
using quor::agent::encodeFrame;
using quor::agent::FrameView;
using quor::agent::kMaxFrameSize;

namespace {

// A node named abc sends an empty string message on channel 6.
const std::vector<uint8_t> kWorkedExample = [] {
  // Sync FF B9, body length 36 (0x24) with its check DB, channel 6, then the caller-id block's own
  // length 3 and the name abc.
  std::vector<uint8_t> f = {0xFF, 0xB9, 0x24, 0x00, 0x00, 0x00, 0xDB, 0x06, 0x00, 0x00, 0x00,
                            0x03, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63};
  // The rest of the caller-id block: 4 + 3 + 25 = 32 bytes.
  f.insert(f.end(), 25, 0x00);
  // The empty String's 4-byte zero length as the payload, then the trailer check F9; 11 + 36 + 1 =
  // 48 bytes in all.
  f.insert(f.end(), {0x00, 0x00, 0x00, 0x00, 0xF9});
  return f;
}();

constexpr int kLine = 430;

}  // namespace

TEST(AgentFrame, WorkedExampleIsByteExactFromBytesAndFromMessage) {
  // An empty caller argument falls back to this name, so both encodes write abc into the block.
  quor::setNodeName("abc");
  // Old bytes in the buffer must not reach the wire through the block.
  std::vector<uint8_t> from_bytes(kMaxFrameSize, 0xAA);
  std::vector<uint8_t> from_message(kMaxFrameSize, 0x55);
  const uint8_t empty_string[] = {0, 0, 0, 0};
  quor::std_msgs::String msg;

  // The raw form takes a payload that is already serialized, here an empty String's 4-byte length.
  const int n_bytes = encodeFrame(from_bytes.data(), from_bytes.size(), 6, empty_string, 4, "", kLine);
  const int n_msg = encodeFrame(from_message.data(), from_message.size(), 6, msg, 466);

  // 44 bytes of framing (11 of header, 32 of caller-id block, 1 of trailer) plus the 4-byte
  // payload.
  ASSERT_EQ(n_bytes, 48);
  ASSERT_EQ(n_msg, 48);
  EXPECT_EQ(std::vector<uint8_t>(from_bytes.begin(), from_bytes.begin() + 48), kWorkedExample);
  EXPECT_EQ(std::vector<uint8_t>(from_message.begin(), from_message.begin() + 48), kWorkedExample);
  EXPECT_EQ(from_bytes[48], 0xAA) << "nothing written past the frame";
}

TEST(AgentFrame, CallerIdIsGivenOrNodeNameAndCutTo28Bytes) {
  quor::setNodeName("a_node_named_with_forty_characters_xxxxx");
  struct Case {
    std::string caller, want;
  };
  // The block holds a 4-byte length and at most 28 name bytes. So the 40-character node name keeps
  // its first 28 bytes, 28 fits exactly, and 29 loses one byte.
  const Case kCases[] = {{"", "a_node_named_with_forty_char"},
                         {"me", "me"},
                         {std::string(28, 'x'), std::string(28, 'x')},
                         {std::string(29, 'y'), std::string(28, 'y')}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.caller);
    std::vector<uint8_t> frame(100, 0xEE);

    const int n = encodeFrame(frame.data(), frame.size(), 1, nullptr, 0, c.caller, kLine);

    ASSERT_EQ(n, 44);
    EXPECT_EQ(quor::getCallerId(frame.data() + 11, 32), c.want);
    // The bytes after the name, up to offset 43 where the block ends, must be zero even though the
    // buffer started as EE.
    for (size_t i = 11 + 4 + c.want.size(); i < 43; ++i) EXPECT_EQ(frame[i], 0) << i;
  }
}

TEST(AgentFrame, EncodedFramesDecodeToTheirChannelAndBody) {
  const uint32_t kChannels[] = {0, 6, 0x01020304, 0xFFFFFFFF};
  // Sizes 255, 256 and 70000 bring the second and third bytes of the length field into use.
  const size_t kSizes[] = {0, 1, 255, 256, 70000};
  std::vector<uint8_t> frame(kMaxFrameSize);
  for (uint32_t channel : kChannels) {
    for (size_t size : kSizes) {
      SCOPED_TRACE(testing::Message() << channel << " " << size);
      std::vector<uint8_t> payload(size);
      for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
      FrameView view;

      const int n = encodeFrame(frame.data(), frame.size(), channel, payload.data(),
                                static_cast<int64_t>(size), "peer", kLine);

      ASSERT_EQ(n, static_cast<int>(size + 44));
      ASSERT_TRUE(decodeFrame(frame.data(), static_cast<size_t>(n), &view));
      EXPECT_EQ(view.channel, channel);
      // The view's size covers the caller-id block plus the payload, and body starts at the block.
      ASSERT_EQ(view.size, size + 32);
      EXPECT_EQ(quor::getCallerId(view.body, static_cast<int>(view.size)), "peer");
      EXPECT_EQ(std::vector<uint8_t>(view.body + 32, view.body + view.size), payload);
    }
  }
}

TEST(AgentFrame, OutputOverflowBoundary) {
  std::vector<uint8_t> frame(kMaxFrameSize + 64);
  std::vector<uint8_t> payload(kMaxFrameSize);
  struct Case {
    int64_t len;
    size_t room;
    int want;
    const char* log;  // null: no overflow line
  };
  // 8388628 + 44 = 8388672 is exactly kMaxFrameSize and fits. One byte more is refused, and the
  // log line gives the total it would have needed, unwrapped even for the int64 maximum. Negative
  // lengths are refused with no overflow line. A payload of 100 needs 144 bytes of room, so 143
  // fails silently.
  const Case kCases[] = {
      {8388628, kMaxFrameSize, 8388672, nullptr},
      {8388629, frame.size(), -1, "Output overflow(8388673>8388672)"},
      {int64_t{0xFFFFFFF4}, frame.size(), -1, "Output overflow(4294967328>8388672)"},
      {std::numeric_limits<int64_t>::max(), frame.size(), -1, "Output overflow(9223372036854775851>8388672)"},
      {-1, frame.size(), -1, nullptr},
      {std::numeric_limits<int64_t>::min(), frame.size(), -1, nullptr},
      // Within the link's limit but not the caller's buffer.
      {100, 143, -1, nullptr},
      {100, 144, 144, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.len);
    int n = 0;

    const std::string out = agenttest::screenLog(
        [&] { n = encodeFrame(frame.data(), c.room, 3, payload.data(), c.len, "x", kLine); });

    EXPECT_EQ(n, c.want);
    if (c.log != nullptr) {
      EXPECT_NE(out.find(c.log), std::string::npos) << out;
      EXPECT_NE(out.find("node_handle_agent"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find("overflow"), std::string::npos) << out;
    }
  }
}

TEST(AgentFrame, DecodeRejectsDamagedShortAndOverlongFrames) {
  // Returns a copy of the frame with one byte replaced.
  auto frameWith = [](std::vector<uint8_t> f, size_t at, uint8_t v) {
    f[at] = v;
    return f;
  };
  // Rewrites the length field and recomputes its check byte, so only the length disagrees with the
  // 36-byte body that is really there.
  auto withLength = [](uint32_t len) {
    std::vector<uint8_t> f(kWorkedExample);
    f[2] = static_cast<uint8_t>(len);
    f[3] = static_cast<uint8_t>(len >> 8);
    f[4] = static_cast<uint8_t>(len >> 16);
    f[5] = static_cast<uint8_t>(len >> 24);
    f[6] = quor::agent::checkByte(len);
    return f;
  };
  std::vector<uint8_t> longer(kWorkedExample);
  longer.insert(longer.end(), {1, 2, 3});
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    bool ok;
  };
  // Bytes after the trailer are accepted because only one frame is read. 43 bytes is below the
  // 44-byte minimum. A changed channel fails on the trailer, which checks the channel.
  const std::vector<Case> kCases = {
      {"worked example", kWorkedExample, true},
      {"extra bytes after the frame", longer, true},
      {"43 bytes", std::vector<uint8_t>(kWorkedExample.begin(), kWorkedExample.begin() + 43), false},
      {"truncated body", std::vector<uint8_t>(kWorkedExample.begin(), kWorkedExample.end() - 1), false},
      {"empty", {}, false},
      {"bad first sync", frameWith(kWorkedExample, 0, 0xFE), false},
      {"bad second sync", frameWith(kWorkedExample, 1, 0xB8), false},
      {"bad header check", frameWith(kWorkedExample, 6, 0xDC), false},
      {"bad trailer", frameWith(kWorkedExample, 47, 0xF8), false},
      {"channel changed", frameWith(kWorkedExample, 7, 0x07), false},
      {"body shorter than a caller-id block", withLength(31), false},
      // L + 12 wraps to a small number in 32 bits.
      {"length FFFFFFF4", withLength(0xFFFFFFF4), false},
      {"length FFFFFFFF", withLength(0xFFFFFFFF), false},
      {"length 2^31", withLength(0x80000000), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FrameView view;
    // A value that no accepted frame here would write, to show that a failed decode leaves the
    // view alone.
    view.channel = 77;

    const bool ok = decodeFrame(c.data.data(), c.data.size(), &view);

    EXPECT_EQ(ok, c.ok);
    if (ok) {
      EXPECT_EQ(view.channel, 6u);
      EXPECT_EQ(view.size, 36u);
      // The body points into the input at offset 11; it is not a copy.
      EXPECT_EQ(view.body, c.data.data() + 11);
    } else {
      EXPECT_EQ(view.channel, 77u) << "untouched on failure";
    }
  }
}

TEST(AgentFrame, DecodeHoldsToTheOneFrameLimit) {
  // A whole message of kMaxFrameSize + 1 bytes with a consistent frame in it.
  std::vector<uint8_t> data(kMaxFrameSize + 1);
  // Writes a header for `body` on channel 9 and places the channel's check byte right after the
  // body.
  auto seal = [&](uint32_t body) {
    data[0] = 0xFF;
    data[1] = 0xB9;
    data[2] = static_cast<uint8_t>(body);
    data[3] = static_cast<uint8_t>(body >> 8);
    data[4] = static_cast<uint8_t>(body >> 16);
    data[5] = static_cast<uint8_t>(body >> 24);
    data[6] = quor::agent::checkByte(body);
    data[7] = 9;
    data[8] = data[9] = data[10] = 0;
    data[11 + body] = quor::agent::checkByte(9);
  };
  FrameView view;

  // A body of 8388660 makes a frame of 8388660 + 12 = 8388672 bytes, the limit. 8388661 is refused
  // even though the input is long enough to hold it.
  seal(8388660);
  EXPECT_TRUE(decodeFrame(data.data(), data.size(), &view));
  seal(8388661);
  EXPECT_FALSE(decodeFrame(data.data(), data.size(), &view));
}
