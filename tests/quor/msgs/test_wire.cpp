/*
 * Tests wire::Writer and wire::Reader directly. Chained calls write or read little-endian fields
 * with no padding, and strings and arrays as a 32-bit count followed by their data. result() gives
 * the byte count on success, or -1 once any step has failed. Also checks wire::toLength, which
 * narrows a 64-bit length to int by saturating.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "quor/msgs/wire.h"
#include "quor/runtime/time.h"

using quor::wire::Reader;
using quor::wire::Writer;

TEST(WireWriter, WritesLittleEndianUnpaddedFields) {
  uint8_t buf[32];
  Writer sut(buf, sizeof(buf));

  sut.num<uint8_t>(0xAB).num<int32_t>(-2).flag(true).num<uint64_t>(0x0102030405060708ULL).str("hi");

  // 1 + 4 + 1 + 8 + 4 + 2 = 20 bytes. The string carries its length 2 but no terminator.
  const std::vector<uint8_t> want = {0xAB, 0xFE, 0xFF, 0xFF, 0xFF, 0x01, 0x08, 0x07, 0x06, 0x05, 0x04,
                                     0x03, 0x02, 0x01, 0x02, 0x00, 0x00, 0x00, 'h',  'i'};
  ASSERT_EQ(sut.result(), static_cast<int>(want.size()));
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + want.size()), want);
}

TEST(WireWriter, FloatArrayIsCountThenMemoryImage) {
  uint8_t buf[12] = {};
  const std::vector<float> v = {1.0f, -2.5f};
  Writer sut(buf, sizeof(buf));

  sut.vec(v);

  ASSERT_EQ(sut.result(), 12);
  // Floats are written in IEEE-754 form, 1.0f as 0x3F800000 and -2.5f as 0xC0200000, low byte
  // first.
  const std::vector<uint8_t> want = {2, 0, 0, 0, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC0};
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 12), want);
}

TEST(WireWriter, TooLittleRoomFailsAndWritesNothingPastTheRoom) {
  struct Case {
    int room;
    int want;
  };
  // The writes need 4 + 4 + 6 = 14 bytes, so 13 fails and 14 fits exactly; zero and negative room
  // fail.
  const Case kCases[] = {{0, -1}, {-5, -1}, {3, -1}, {13, -1}, {14, 14}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.room);
    std::vector<uint8_t> buf(20, 0xEE);
    Writer sut(buf.data(), c.room);

    sut.num<uint32_t>(7).str("abcdef");

    EXPECT_EQ(sut.result(), c.want);
    // Bytes at or beyond the room must keep the 0xEE fill, even after a failure part-way through.
    for (size_t i = c.room > 0 ? static_cast<size_t>(c.room) : 0; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEE) << i;
  }
}

TEST(WireReader, ReadsWhatTheWriterWrote) {
  uint8_t buf[64];
  Writer w(buf, sizeof(buf));
  // The string has a NUL in the middle, so its length must come from the count, not from a
  // terminator.
  w.num<int8_t>(-128).time(quor::Time(5, 6)).str(std::string("a\0b", 3)).vec(std::vector<int32_t>{-1, 2});
  ASSERT_GT(w.result(), 0);

  int8_t b = 0;
  quor::Time t;
  std::string s;
  // Starts with four elements, so vec must shrink it to the two that are read.
  std::vector<int32_t> v = {9, 9, 9, 9};
  Reader sut(buf, w.result());
  sut.num(b).time(t).str(s).vec(v);

  EXPECT_EQ(sut.result(), w.result());
  EXPECT_EQ(b, -128);
  EXPECT_EQ(t, quor::Time(5, 6));
  EXPECT_EQ(s, std::string("a\0b", 3));
  EXPECT_EQ(v, (std::vector<int32_t>{-1, 2}));
}

TEST(WireReader, AnyNonZeroByteIsTrue) {
  const uint8_t bytes[] = {0, 1, 2, 0x80, 0xFF};
  for (uint8_t b : bytes) {
    // v starts opposite to the expected value, so a flag call that wrote nothing would be caught.
    bool v = b == 0;
    Reader sut(&b, 1);
    sut.flag(v);
    EXPECT_EQ(sut.result(), 1);
    EXPECT_EQ(v, b != 0) << int(b);
  }
}

TEST(WireReader, FailureIsStickyAndStopsReading) {
  // Two bytes cannot hold the uint32, so num(a) fails and num(b) must not consume the remaining
  // bytes.
  const uint8_t buf[] = {1, 0};
  uint32_t a = 5;
  uint8_t b = 6;
  Reader sut(buf, sizeof(buf));

  sut.num(a).num(b);

  EXPECT_EQ(sut.result(), -1);
  EXPECT_FALSE(sut.ok());
  EXPECT_EQ(b, 6) << "nothing is read after a failure";
}

TEST(WireReader, CountsBeyondTheRemainingBytesFailBeforeResizing) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Case kCases[] = {
      {"count 0xFFFFFFFF in 8 bytes", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
      {"count 0x40000001 of 4 bytes (wraps to 4 in 32 bits)", {0x01, 0x00, 0x00, 0x40, 1, 2, 3, 4}},
      {"count 2 with one element", {2, 0, 0, 0, 1, 2, 3, 4}},
      {"count cut short", {2, 0, 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<float> v = {1.0f};
    Reader sut(c.bytes.data(), static_cast<int>(c.bytes.size()));

    sut.vec(v);

    EXPECT_EQ(sut.result(), -1);
    // The vector starts with one element. A capacity above 2 would mean the announced count was
    // used to resize before it was checked.
    EXPECT_LE(v.capacity(), 2u);
  }
}

TEST(WireReader, StringArrayNeedsFourBytesPerElementBeforeResizing) {
  // 3 strings announced, 8 bytes left: at least 12 would be needed.
  const uint8_t buf[] = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<std::string> v;
  Reader sut(buf, sizeof(buf));

  sut.vec(v);

  EXPECT_EQ(sut.result(), -1);
  EXPECT_TRUE(v.empty());
}

TEST(WireReader, SizeZeroOrNegativeMeansNoBytes) {
  const uint8_t buf[8] = {};
  for (int size : {0, -1, -32, INT_MIN}) {
    uint32_t v = 0;
    Reader sut(buf, size);
    sut.num(v);
    EXPECT_EQ(sut.result(), -1) << size;
  }
  Reader empty(nullptr, 0);
  // A Reader stays ok until a read fails, so making no reads gives 0.
  EXPECT_EQ(empty.result(), 0) << "reading no field from no bytes is fine";
}

TEST(WireLength, SaturatesAtIntMax) {
  EXPECT_EQ(quor::wire::toLength(0), 0);
  EXPECT_EQ(quor::wire::toLength(INT_MAX), INT_MAX);
  EXPECT_EQ(quor::wire::toLength(static_cast<uint64_t>(INT_MAX) + 1), INT_MAX);
  EXPECT_EQ(quor::wire::toLength(0x100000010ULL), INT_MAX) << "would wrap to 16 in 32 bits";
}
