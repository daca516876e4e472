/*
 * Tests FrameParser, which takes a byte stream in arbitrary pieces and hands each valid frame's
 * channel and body to its callback. Expected frames come from encodeFrame and decodeFrame, and
 * hand-built headers make the broken cases. parse() replays every stream whole, byte by byte, in
 * seeded random chunks and in the sizes wanted() asks for, and all of these must give the same
 * frames. Further tests cover overlong lengths, which are logged and resynchronised, the largest
 * frame, and reset() dropping a part frame.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "quor/node/agent/agent_frame.h"
#include "quor/node/agent/frame_parser.h"
#include "tests/quor/node/agent/screen_log.h"

using quor::agent::FrameParser;
using quor::agent::kMaxFrameSize;

namespace {

using Bytes = std::vector<uint8_t>;

struct Received {
  uint32_t channel;
  Bytes body;
  bool operator==(const Received& o) const { return channel == o.channel && body == o.body; }
};

std::ostream& operator<<(std::ostream& os, const Received& r) {
  return os << "{channel " << r.channel << ", " << r.body.size() << " bytes}";
}

// Sizes the buffer for the payload plus 44 bytes and expects encodeFrame to fill it exactly, so 44
// is the whole overhead of a frame built with these arguments.
Bytes frame(uint32_t channel, const std::string& payload) {
  Bytes f(payload.size() + 44);
  const int n = quor::agent::encodeFrame(f.data(), f.size(), channel,
                                         reinterpret_cast<const uint8_t*>(payload.data()),
                                         static_cast<int64_t>(payload.size()), "tester", 430);
  EXPECT_EQ(n, static_cast<int>(f.size()));
  return f;
}

// The expected result for an encoded frame is what decodeFrame reads back from it, not the raw
// payload.
Received bodyOf(const Bytes& f) {
  quor::agent::FrameView v;
  EXPECT_TRUE(quor::agent::decodeFrame(f.data(), f.size(), &v));
  return {v.channel, Bytes(v.body, v.body + v.size)};
}

// A header with a consistent length check, followed by the channel.
Bytes header(uint32_t length, uint32_t channel) {
  // Eleven bytes: the FF B9 pair, the length little-endian, its check byte at offset 6, then the
  // channel little-endian, with no body or trailer.
  return {0xFF,
          0xB9,
          static_cast<uint8_t>(length),
          static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length >> 16),
          static_cast<uint8_t>(length >> 24),
          quor::agent::checkByte(length),
          static_cast<uint8_t>(channel),
          static_cast<uint8_t>(channel >> 8),
          static_cast<uint8_t>(channel >> 16),
          static_cast<uint8_t>(channel >> 24)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes with(Bytes b, size_t at, uint8_t v) {
  b[at] = v;
  return b;
}

// How parse() cuts the stream; kAsReaderAsks feeds exactly as many bytes as the parser reports it
// wants next.
enum class Feed { kWhole, kByteByByte, kRandomChunks, kAsReaderAsks };

// Feeds the stream in pieces of the chosen kind and collects each frame handed over; the seed
// makes the random chunking, 1 to 97 bytes per piece, repeatable.
std::vector<Received> parse(const Bytes& stream, Feed how, uint32_t seed = 1) {
  std::vector<Received> got;
  FrameParser sut([&](uint32_t channel, const uint8_t* body, size_t size) {
    got.push_back({channel, Bytes(body, body + size)});
  });
  std::mt19937 rng(seed);
  size_t at = 0;
  while (at < stream.size()) {
    size_t n = 0;
    switch (how) {
      case Feed::kWhole:
        n = stream.size();
        break;
      case Feed::kByteByByte:
        n = 1;
        break;
      case Feed::kRandomChunks:
        n = std::uniform_int_distribution<size_t>(1, 97)(rng);
        break;
      case Feed::kAsReaderAsks:
        n = sut.wanted();
        EXPECT_GE(n, 1u);
        break;
    }
    // The last piece is clamped to what remains, and kWhole feeds everything in one call.
    n = std::min(n, stream.size() - at);
    sut.feed(stream.data() + at, n);
    at += n;
  }
  return got;
}

const Feed kFeeds[] = {Feed::kWhole, Feed::kByteByByte, Feed::kRandomChunks, Feed::kAsReaderAsks};

}  // namespace

TEST(FrameParser, FindsValidFramesAndSkipsBadOnesInAnyChunking) {
  const Bytes a = frame(6, "");
  const Bytes b = frame(0xFFFFFFFF, "second frame payload");
  const Bytes c = frame(14, std::string(5000, 'z'));
  const Received A = bodyOf(a), B = bodyOf(b), C = bodyOf(c);
  // Hand-built frames whose header is consistent but whose length is bad: zero, or a 20-byte body
  // of filler. Each ends with the channel's check byte.
  Bytes zero_length = header(0, 6);
  zero_length.push_back(quor::agent::checkByte(6));
  Bytes short_body = cat({header(20, 6), Bytes(20, 0x11)});
  short_body.push_back(quor::agent::checkByte(6));
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<Received> want;
  };
  const std::vector<Case> kCases = {
      {"one frame", a, {A}},
      {"coalesced frames", cat({a, b, c, a}), {A, B, C, A}},
      {"noise before the sync pair", cat({{0x00, 0xB9, 0xFF, 0x00, 0x12, 0xFF, 0x01, 0xB9}, b}), {B}},
      // The second FF breaks the pair, so the frame behind it is lost.
      {"FF FF B9 start is no frame", cat({{0xFF}, a, b}), {B}},
      {"FF FF B9 then the rest only", Bytes{0xFF, 0xFF, 0xB9, 0x24, 0, 0, 0, 0xDB, 6, 0, 0, 0}, {}},
      {"bad header check, next frame found", cat({with(a, 6, 0xDA), b}), {B}},
      {"bad trailer dropped after its body", cat({with(c, c.size() - 1, 0x00), b}), {B}},
      {"body change is not detected", with(a, 20, 0x7E), {bodyOf(with(a, 20, 0x7E))}},
      {"zero length dropped, stays in step", cat({zero_length, b}), {B}},
      {"body shorter than a caller-id block", cat({short_body, a}), {A}},
      {"stream ends inside a frame", cat({b, Bytes(c.begin(), c.begin() + 100)}), {B}},
  };
  // Every case under every feed must give the same frames, so no result may depend on where the
  // chunks are cut.
  for (const auto& c : kCases) {
    for (Feed how : kFeeds) {
      SCOPED_TRACE(testing::Message() << c.name << " / feed " << static_cast<int>(how));
      EXPECT_EQ(parse(c.stream, how), c.want);
    }
  }
}

TEST(FrameParser, OverlongLengthIsReportedAndTheStreamResynchronises) {
  const Bytes good = frame(19, "after");
  struct Case {
    uint32_t length;
    const char* log;
  };
  // Each header length is paired with the exact overflow line the parser must log: the length
  // first, then the limit.
  const Case kCases[] = {{9000000, "Input overflow(9000000>8388672)"},
                         {8388661, "Input overflow(8388661>8388672)"},
                         {0x80000000u, "Input overflow(2147483648>8388672)"},
                         {0xFFFFFFF4u, "Input overflow(4294967284>8388672)"},
                         {0xFFFFFFFFu, "Input overflow(4294967295>8388672)"}};
  for (const auto& c : kCases) {
    for (Feed how : kFeeds) {
      SCOPED_TRACE(testing::Message() << c.length << " / feed " << static_cast<int>(how));
      // Body bytes that follow the abandoned header are scanned for sync.
      const Bytes stream = cat({header(c.length, 5), Bytes(300, 0x42), good});
      std::vector<Received> got;

      const std::string out = agenttest::screenLog([&] { got = parse(stream, how); });

      EXPECT_EQ(got, std::vector<Received>{bodyOf(good)});
      EXPECT_NE(out.find(c.log), std::string::npos) << out;
      EXPECT_NE(out.find("node_handle_agent"), std::string::npos) << out;
    }
  }
}

TEST(FrameParser, LargestFrameIsAcceptedInPieces) {
  // A payload of kMaxFrameSize - 44 plus the 44 bytes of overhead makes a frame of exactly the
  // limit; the small frame behind it shows the parser is still in step afterwards.
  const Bytes big = frame(7, std::string(kMaxFrameSize - 44, 'q'));
  ASSERT_EQ(big.size(), kMaxFrameSize);
  const Bytes stream = cat({big, frame(8, "x")});

  for (Feed how : {Feed::kWhole, Feed::kRandomChunks, Feed::kAsReaderAsks}) {
    SCOPED_TRACE(static_cast<int>(how));
    const std::vector<Received> got = parse(stream, how, 7);

    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], bodyOf(big));
    EXPECT_EQ(got[1].channel, 8u);
  }
}

TEST(FrameParser, ResetForgetsAPartFrame) {
  const Bytes a = frame(3, "abc");
  std::vector<Received> got;
  FrameParser sut([&](uint32_t channel, const uint8_t* body, size_t size) {
    got.push_back({channel, Bytes(body, body + size)});
  });

  sut.feed(a.data(), 20);
  EXPECT_GT(sut.wanted(), 1u) << "in the body";
  sut.reset();
  // After reset the parser asks for a single byte again. The old frame's tail, fed next, must
  // yield nothing, and only the whole frame fed after it is handed over.
  EXPECT_EQ(sut.wanted(), 1u);
  sut.feed(a.data() + 20, a.size() - 20);
  sut.feed(a.data(), a.size());

  EXPECT_EQ(got, std::vector<Received>{bodyOf(a)});
}
