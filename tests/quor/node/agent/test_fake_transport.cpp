/*
 * Pins down the in-memory link that frame-reader tests run on. A refused connect leaves reads at
 * -1 and writes false. Reads hand back fed pieces one at a time, cut to the buffer. Close wakes a
 * blocked reader with -1, and an idle read returns 0 once the constructor's bound passes. A forced
 * write failure disconnects the link until the next connect.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include "tests/support/fake_transport.h"

// The in-memory link must behave as the real ones are required to, or tests
// of the frame reader built on it prove nothing.
namespace {

using namespace std::chrono_literals;
using testsupport::FakeTransport;

TEST(FakeTransport, UnconnectedLinkRefusesReadAndWrite) {
  FakeTransport sut;
  sut.acceptConnects(false);
  uint8_t buf[4];
  const uint8_t byte = 1;

  EXPECT_FALSE(sut.connect("127.0.0.1"));

  EXPECT_FALSE(sut.isConnected());
  EXPECT_EQ(sut.read(buf, sizeof buf), -1);
  EXPECT_FALSE(sut.write(&byte, 1));
  EXPECT_TRUE(sut.written().empty());
}

TEST(FakeTransport, ReadsReturnFedPiecesCutToTheBufferAndWritesAreKeptInOrder) {
  FakeTransport sut;
  ASSERT_TRUE(sut.connect("127.0.0.1"));
  sut.feed({1, 2, 3, 4, 5});
  sut.feed({6});
  uint8_t buf[3];

  // A piece longer than the buffer comes in two reads; pieces never merge.
  const int reads[] = {sut.read(buf, 3), sut.read(buf, 3), sut.read(buf, 3)};
  const std::vector<uint8_t> a = {10, 11}, b = {12};

  // Trace: the five-byte piece comes as 3 then 2, and the one-byte piece {6} comes alone in the
  // third read, which leaves 6 in buf[0].
  EXPECT_EQ(reads[0], 3);
  EXPECT_EQ(reads[1], 2);
  EXPECT_EQ(reads[2], 1);
  EXPECT_EQ(buf[0], 6);
  EXPECT_TRUE(sut.write(a.data(), 2));
  EXPECT_TRUE(sut.write(b.data(), 1));
  EXPECT_EQ(sut.written(), (std::vector<uint8_t>{10, 11, 12}));
  EXPECT_EQ(sut.connects(), std::vector<std::string>{"127.0.0.1"});
}

TEST(FakeTransport, CloseWakesABlockedReader) {
  // The 30 s read bound is far longer than the 10 s wait below, so a ready future can only come
  // from close, not from the bound running out.
  FakeTransport sut(30s);
  ASSERT_TRUE(sut.connect("127.0.0.1"));
  auto reader = std::async(std::launch::async, [&] {
    uint8_t buf[8];
    return sut.read(buf, sizeof buf);
  });

  sut.close();

  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reader.get(), -1);
  EXPECT_FALSE(sut.isConnected());
}

TEST(FakeTransport, ReadWithNothingFedReturnsZeroAfterItsBound) {
  // A 10 ms bound keeps the test quick; 0 means nothing came, and unlike -1 it leaves the link up.
  FakeTransport sut(10ms);
  ASSERT_TRUE(sut.connect("127.0.0.1"));
  uint8_t buf[8];

  EXPECT_EQ(sut.read(buf, sizeof buf), 0);
  EXPECT_TRUE(sut.isConnected());
}

TEST(FakeTransport, FailedWriteClosesTheLinkAndAReconnectOpensIt) {
  FakeTransport sut;
  ASSERT_TRUE(sut.connect("127.0.0.1"));
  const uint8_t byte = 7;
  sut.failNextWrite();

  EXPECT_FALSE(sut.write(&byte, 1));
  EXPECT_FALSE(sut.isConnected());
  EXPECT_TRUE(sut.connect("127.0.0.1"));
  EXPECT_TRUE(sut.write(&byte, 1));
  // Only the write after the reconnect is recorded; the failed one left nothing behind.
  EXPECT_EQ(sut.written(), std::vector<uint8_t>{7});
}

}  // namespace
