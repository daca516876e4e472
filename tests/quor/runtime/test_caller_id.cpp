/*
 * Tests the caller-id block that setCallerId writes into a byte buffer and getCallerId reads back.
 * The block is a 4-byte little-endian length followed by up to 28 bytes of id, so a buffer needs
 * 32 bytes before anything is written. An empty id falls back to the node name, so tests that
 * change the name restore it through NodeNameGuard. The file also checks the node name and domain
 * id accessors and the guid helpers: string hashes with bit 31 clear, plus random uuids and random
 * 32-bit ids.
 */
#include "quor/runtime/caller_id.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Restores the node name after a test that changes it.
class NodeNameGuard {
 public:
  // Captures the name at construction, so the destructor puts it back even when a failed assertion
  // ends the test early.
  NodeNameGuard() : saved_(quor::getNodeName()) {}
  ~NodeNameGuard() { quor::setNodeName(saved_); }

 private:
  std::string saved_;
};

// Builds a size-byte buffer of 'x' whose first four bytes hold n low byte first (n = 29 gives 29,
// 0, 0, 0). size must be at least 4.
std::vector<unsigned char> blockWithLength(uint32_t n, size_t size) {
  std::vector<unsigned char> buf(size, 'x');
  buf[0] = static_cast<unsigned char>(n & 0xff);
  buf[1] = static_cast<unsigned char>((n >> 8) & 0xff);
  buf[2] = static_cast<unsigned char>((n >> 16) & 0xff);
  buf[3] = static_cast<unsigned char>((n >> 24) & 0xff);
  return buf;
}

TEST(CallerIdTest, RoundTripOfAGivenId) {
  std::vector<unsigned char> buf(40, 0xEE);
  quor::setCallerId(buf.data(), static_cast<int>(buf.size()), "talker");
  // The length field holds 6, low byte first, and the id follows at offset 4 with no terminator.
  EXPECT_EQ(buf[0], 6);
  EXPECT_EQ(buf[1], 0);
  EXPECT_EQ(std::memcmp(buf.data() + 4, "talker", 6), 0);
  // The rest of the block is left as it was.
  EXPECT_EQ(buf[10], 0xEE);
  EXPECT_EQ(buf[31], 0xEE);
  EXPECT_EQ(quor::getCallerId(buf.data(), static_cast<int>(buf.size())), "talker");
}

TEST(CallerIdTest, EmptyIdUsesTheNodeNameCutTo28Bytes) {
  NodeNameGuard guard;
  const std::string name(40, 'n');
  quor::setNodeName(name);
  std::vector<unsigned char> buf(32, 0);
  quor::setCallerId(buf.data(), 32, "");
  // 28 is the 32-byte block minus the 4-byte length field, so the 40-byte name keeps only its
  // first 28 bytes.
  EXPECT_EQ(buf[0], 28);
  EXPECT_EQ(quor::getCallerId(buf.data(), 32), name.substr(0, 28));
}

TEST(CallerIdTest, LongIdIsCutTo28Bytes) {
  NodeNameGuard guard;
  quor::setNodeName("short");
  const std::string id = "abcdefghijklmnopqrstuvwxyz0123";  // 30 bytes
  std::vector<unsigned char> buf(32, 0);
  quor::setCallerId(buf.data(), 32, id);
  EXPECT_EQ(quor::getCallerId(buf.data(), 32), id.substr(0, 28));
}

TEST(CallerIdTest, ShortBufferGetsNoBlock) {
  // 31 bytes is one short of the 32 a block needs, so nothing is written.
  std::vector<unsigned char> buf(31, 0xAB);
  quor::setCallerId(buf.data(), 31, "id");
  EXPECT_EQ(buf, std::vector<unsigned char>(31, 0xAB));
  quor::setCallerId(nullptr, 64, "id");  // must not crash
}

TEST(CallerIdTest, ReadingMalformedBlocks) {
  struct Case { const char* what; uint32_t n; size_t size; int len; size_t want_len; };
  // Each case gives the stored length n, the real buffer size, the length passed in and the id
  // length expected back. Every malformed block reads as an empty id.
  const Case kCases[] = {
      {"full 28-byte id", 28, 32, 32, 28},
      {"length 29 in a 32-byte buffer", 29, 32, 32, 0},
      {"length 29 in a 40-byte buffer", 29, 40, 40, 0},
      {"empty id", 0, 32, 32, 0},
      {"length past the buffer", 10, 8, 8, 0},
      {"huge length", 0xFFFFFFFFu, 64, 64, 0},
      {"length that wraps when 4 is added", 0xFFFFFFFDu, 64, 64, 0},
      {"buffer shorter than the length field", 1, 3, 3, 0},
      {"negative length", 1, 32, -1, 0},
      {"id shorter than the block, in a short buffer", 2, 6, 6, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // The buffer is built with at least 4 bytes so the length field can be written, then cut to
    // size. This leaves only part of the field in the 3-byte case.
    std::vector<unsigned char> buf = blockWithLength(c.n, std::max<size_t>(c.size, 4));
    buf.resize(c.size);
    // 0xFFFFFFFD plus 4 is 1 in 32-bit arithmetic, yet it must still read as empty. Length 29 is
    // over the 28-byte cap even in a 40-byte buffer. A 6-byte buffer holding length 2 has exactly
    // 4 + 2 bytes and is read.
    const std::string sut = quor::getCallerId(buf.data(), c.len);
    EXPECT_EQ(sut.size(), c.want_len);
  }
  EXPECT_EQ(quor::getCallerId(nullptr, 32), "");
}

TEST(CallerIdTest, NodeNameAndDomainId) {
  NodeNameGuard guard;
  quor::setNodeName("walker");
  EXPECT_EQ(quor::getNodeName(), "walker");
  quor::setNodeName(quor::getNodeName());  // self-assignment changes nothing
  EXPECT_EQ(quor::getNodeName(), "walker");

  // The domain id has no guard, so it is saved and put back by hand.
  const std::string saved = quor::getDomainID();
  quor::detail::setDomainID("0a:1b:2c:3d:4e:5f");
  EXPECT_EQ(quor::getDomainID(), "0a:1b:2c:3d:4e:5f");
  quor::detail::setDomainID(saved);
}

TEST(GuidTest, HashesOfKnownStrings) {
  struct Case { const char* s; unsigned int want; };
  // The empty string hashes to 0 in both guid::uint32 and multiplierHash.
  const Case kCases[] = {{"", 0u}, {"a", 97u}, {"abc", 511219427u}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(quor::guid::uint32(std::string(c.s)), c.want);
  }
  EXPECT_EQ(quor::detail::multiplierHash("abc"), 96354u);
  EXPECT_EQ(quor::detail::multiplierHash(""), 0u);
}

TEST(GuidTest, HashKeepsBit31ClearAndTakesBytesAsSigned) {
  // Bytes above 0x7F are widened as negative numbers.
  const std::string high("\xff\x80\xc3\xa9", 4);
  const unsigned int sut = quor::guid::uint32(high);
  EXPECT_EQ(sut & 0x80000000u, 0u);
  // A lone 0xFF byte, taken as -1, gives all bits set from multiplierHash, while guid::uint32 must
  // still clear bit 31.
  EXPECT_EQ(quor::detail::multiplierHash("\xff"), 0xFFFFFFFFu);
  // Strings of 0 to 199 'q' bytes cover many lengths, so a hash that spilled into bit 31 would
  // show up.
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(quor::guid::uint32(std::string(static_cast<size_t>(i), 'q')) & 0x80000000u, 0u);
  }
}

TEST(GuidTest, UuidIs32LowerCaseHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string sut = quor::guid::uuid();
    ASSERT_EQ(sut.size(), 32u);
    EXPECT_EQ(sut.find_first_not_of("0123456789abcdef"), std::string::npos) << sut;
    seen.insert(sut);
  }
  // Allows up to four repeats among 50 draws rather than demanding all distinct.
  EXPECT_GT(seen.size(), 45u);  // random ids, not one repeated value
}

TEST(GuidTest, RandomIdsDifferAcrossThreads) {
  std::vector<unsigned int> ids(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ids.size(); ++i) {
    // Each thread writes only its own slot, and the joins below make those writes visible before
    // they are read.
    threads.emplace_back([&ids, i] { ids[i] = quor::guid::uint32(); });
  }
  for (auto& t : threads) t.join();
  const std::set<unsigned int> distinct(ids.begin(), ids.end());
  // More than 6 distinct values out of 8 tolerates one collision.
  EXPECT_GT(distinct.size(), 6u);
}

}  // namespace
