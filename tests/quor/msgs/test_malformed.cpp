/*
 * Feeds malformed byte streams to message deserializers and checks that they fail with -1, and
 * checks that steady serialize and deserialize traffic does not allocate. The global operator new
 * is replaced to count allocations and record the largest one; each test resets these counters
 * just before the part it measures and reads them afterwards. deserializeExact copies input into a
 * heap buffer of exactly the given size, so a read past its end shows up under the address
 * sanitizer. wireOf supplies the valid encodings that get truncated.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "tests/fuzz/messages/message_roundtrip.h"
#include "tests/quor/msgs/wire_bytes.h"

// The replaced operator new and delete below pair malloc with free; GCC,
// seeing them inlined, would otherwise flag every new/delete in this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// The largest single allocation of this test binary since the last reset
// (a bad count must never turn into a large allocation), and the number of
// allocations (the control-loop path must not allocate once sizes settle).
namespace {
// Only ever raised, through the compare-and-swap loop in operator new, and set back to zero by the
// tests.
std::atomic<size_t> g_largest_allocation{0};
std::atomic<size_t> g_allocations{0};
}  // namespace

// Every allocation through this replacement updates both counters before memory is taken.
void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  size_t seen = g_largest_allocation.load(std::memory_order_relaxed);
  // compare_exchange_weak reloads seen when it fails, so the loop retries until the stored maximum
  // is at least n. The weak form may also fail spuriously, which is why this is a loop rather than
  // a single call.
  while (n > seen && !g_largest_allocation.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
  // malloc(0) may return null, which would throw here, so a zero-byte request asks for one byte
  // instead.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The sized delete is also routed to free, so it matches the malloc above.
void operator delete(void* p, size_t) noexcept { std::free(p); }

using namespace quor;
using wiretest::Bytes;

namespace {

// 1 MiB. Any case whose largest allocation reaches this size counts as having acted on a bad
// count.
constexpr size_t kLargeAllocation = 1 << 20;

// Feeds the first `size` bytes of `bytes` in a heap buffer of exactly that
// size, so that the address sanitizer sees any read past it.
int deserializeExact(Msg& sut, const std::vector<uint8_t>& bytes, size_t size) {
  // A zero-length request still gets a one-byte buffer, but deserialize then receives nullptr and
  // size 0, so no byte of it is visible.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(buf.get(), bytes.data(), size);
  return sut.deserialize(size ? buf.get() : nullptr, static_cast<int>(size));
}

std::vector<uint8_t> wireOf(const Msg& m) {
  std::vector<uint8_t> out;
  std::string why;
  // EXPECT, not ASSERT: a failure is recorded and the test continues with whatever out holds.
  EXPECT_TRUE(msgfuzz::serializeGuarded(m, &out, &why)) << why;
  return out;
}

}  // namespace

TEST(MalformedInput, EveryTruncationOfTheMainRoadMessagesFails) {
  controller_msgs::JointCmd cmd;
  cmd.header.seq = 3;
  cmd.header.frame_id = "base";
  cmd.q = {1, 2, 3};
  cmd.v = {4, 5, 6};
  cmd.tau = {7};
  cmd.kp = {8, 9};
  cmd.kd = {10, 11, 12};
  cmd.mode = {1, 2, 3};
  cmd.na = 3;
  controller_msgs::JointState state;
  state.header.frame_id = "x";
  state.q = {1, 2};
  state.v = {3, 4};
  state.vd = {5};
  state.tau = {6, 7, 8};
  state.na = 2;
  controller_msgs::IMUData imu;
  imu.header.frame_id = "imu";
  imu.imustamp = 99;
  imu.gyro = {1, 2, 3};
  std_msgs::Header header;
  header.seq = 1;
  header.frame_id = "frame";
  const Msg* kMessages[] = {&cmd, &state, &imu, &header};
  // The makeMessage indexes of the four messages above, in the same order: JointCmd 6, JointState
  // 7, IMUData 5, Header 0.
  const int kIndex[] = {6, 7, 5, 0};

  for (size_t k = 0; k < 4; ++k) {
    const std::vector<uint8_t> whole = wireOf(*kMessages[k]);
    // Every prefix from zero bytes up to one byte short of the whole must fail. Each cut uses a
    // fresh instance, so no earlier partial read carries over.
    for (size_t cut = 0; cut < whole.size(); ++cut) {
      SCOPED_TRACE(kMessages[k]->getType() + " cut at " + std::to_string(cut));
      std::shared_ptr<Msg> sut = msgfuzz::makeMessage(kIndex[k]);

      EXPECT_EQ(deserializeExact(*sut, whole, cut), -1);
    }
    std::shared_ptr<Msg> sut = msgfuzz::makeMessage(kIndex[k]);
    // The full encoding must succeed and report every byte as consumed.
    EXPECT_EQ(deserializeExact(*sut, whole, whole.size()), static_cast<int>(whole.size()));
  }
}

// Every class encodes to at least 4 bytes even at its defaults, so size 0 must fail. Negative
// sizes down to INT_MIN must be treated as no bytes at all.
TEST(MalformedInput, EmptyAndNegativeSizesFailForEveryClassThatNeedsBytes) {
  const uint8_t some[64] = {};
  for (int i = 0; i < msgfuzz::kClassCount; ++i) {
    for (int size : {0, -1, -32, INT_MIN}) {
      std::shared_ptr<Msg> sut = msgfuzz::makeMessage(i);
      SCOPED_TRACE(sut->getType() + " size " + std::to_string(size));

      EXPECT_EQ(sut->deserialize(some, size), -1);
    }
  }
}

TEST(MalformedInput, HugeCountsFailWithoutALargeAllocation) {
  g_largest_allocation = 0;
  // Self-check: allocating 1 MiB must raise the recorded maximum, which proves the operator new
  // above is the one in use.
  std::unique_ptr<std::vector<char>> probe(new std::vector<char>(kLargeAllocation));
  ASSERT_GE(g_largest_allocation.load(), kLargeAllocation) << "the allocation probe must see large allocations";
  struct Case {
    const char* name;
    int index;
    Bytes bytes;
  };
  // Each case pads the stream with the bytes a default message has before the count under test.
  // "Header frame_id" skips seq, sec and nsec (12 bytes). "JointCmd mode" skips the 16-byte header
  // plus five empty float-array counts (20). "TopicInfo definition" skips topic_id, three string
  // counts, buffer_size, negotiated and node (4+12+4+1+4 = 25). A count of 0x40000001 times 4
  // bytes wraps to 4 in 32 bits, which matches the little data that follows.
  const Case kCases[] = {
      {"Header frame_id count 0xFFFFFFFF", 0, Bytes().zeros(12).hex("ff ff ff ff").zeros(4)},
      {"String count 0xFFFFFFFF in 8 bytes", 1, Bytes().hex("ff ff ff ff 00 00 00 00")},
      {"Joy axes count 0x40000001", 4, Bytes().zeros(16).hex("01 00 00 40").zeros(16)},
      {"Joy buttons count 0x40000001", 4, Bytes().zeros(16).u32(0).hex("01 00 00 40").zeros(16)},
      {"JointCmd q count 0xFFFFFFFF", 6, Bytes().zeros(16).hex("ff ff ff ff").zeros(40)},
      {"JointCmd mode count 0x7FFFFFFF", 6, Bytes().zeros(16).zeros(20).hex("ff ff ff 7f").zeros(8)},
      {"JointState tau count 0x40000001", 7, Bytes().zeros(16).zeros(12).hex("01 00 00 40").zeros(8)},
      {"PeripheralSrvRequest data count 0xFFFFFFFF", 8, Bytes().zeros(6).hex("ff ff ff ff").zeros(8)},
      {"TopicStatistics subscribers 0x10000000", 11, Bytes().u32(0).hex("00 00 00 10").zeros(200)},
      {"TopicStatistics publishers 0xFFFFFFFF", 11, Bytes().u32(0).u32(0).hex("ff ff ff ff").zeros(78)},
      {"GetDiscoveryInfoResponse nodes 0x40000001", 14, Bytes().u32(1).hex("01 00 00 40").zeros(64)},
      {"GetDiscoveryInfoResponse services 0xFFFFFFFF", 14, Bytes().u32(1).zeros(12).hex("ff ff ff ff").zeros(40)},
      {"Log topics 0x40000001", 15, Bytes().zeros(16).zeros(1).zeros(16).zeros(4).hex("01 00 00 40").zeros(32)},
      {"Log second topic count 0xFFFFFFFF", 15,
       Bytes().zeros(16).zeros(1).zeros(16).zeros(4).u32(2).str("a").hex("ff ff ff ff").zeros(16)},
      {"TopicInfo definition count 0xFFFFFFFF", 10, Bytes().zeros(25).hex("ff ff ff ff").zeros(10)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Msg> sut = msgfuzz::makeMessage(c.index);
    // Reset after makeMessage, so only the allocations made by deserialize are measured.
    g_largest_allocation = 0;

    const int got = deserializeExact(*sut, c.bytes.v, c.bytes.v.size());

    EXPECT_EQ(got, -1);
    EXPECT_LT(g_largest_allocation.load(), kLargeAllocation);
  }
}

TEST(MalformedInput, ElementsOfAMessageArrayAreBoundedByWhatRemains) {
  // Two TopicInfo announced, the second cut inside its definition string.
  quor_msgs::TopicStatistics whole;
  whole.subscribers.resize(2);
  whole.subscribers[1].definition = "abcdefgh";
  const std::vector<uint8_t> bytes = wireOf(whole);
  quor_msgs::TopicStatistics sut;

  // Cutting 14 bytes removes the publishers count (4), enabled (4), queue_size (4), and reliable
  // and latch (1 each). The second subscriber's later fields are therefore missing.
  EXPECT_EQ(deserializeExact(sut, bytes, bytes.size() - 14), -1);
  // The same instance then reads the full stream, so a failed read does not prevent reuse.
  EXPECT_EQ(deserializeExact(sut, bytes, bytes.size()), static_cast<int>(bytes.size()));
  EXPECT_EQ(sut.subscribers.at(1).definition, "abcdefgh");
}

TEST(HotPath, SteadyJointAndImuTrafficAllocatesNothing) {
  controller_msgs::JointCmd cmd;
  cmd.q.assign(12, 1.0f);
  cmd.v = cmd.tau = cmd.kp = cmd.kd = cmd.q;
  cmd.mode.assign(12, 10);
  controller_msgs::JointState state;
  state.q.assign(12, 2.0f);
  state.v = state.vd = state.tau = state.q;
  controller_msgs::IMUData imu;
  std::vector<uint8_t> buf(4096);
  // Decoding into copies of the sent messages means every vector already has the capacity it
  // needs, so reads only overwrite elements.
  controller_msgs::JointCmd cmd_in = cmd;
  controller_msgs::JointState state_in = state;
  controller_msgs::IMUData imu_in;
  const Msg* out[] = {&cmd, &state, &imu};
  Msg* in[] = {&cmd_in, &state_in, &imu_in};
  // Counting starts after all setup, and the 100 rounds below must add nothing. The header's
  // frame_id stays empty, so no string storage is needed either.
  g_allocations = 0;

  for (int round = 0; round < 100; ++round) {
    for (size_t k = 0; k < 3; ++k) {
      const int n = out[k]->serializedLength();
      ASSERT_EQ(out[k]->serialize(buf.data(), static_cast<int>(buf.size())), n);
      ASSERT_EQ(in[k]->deserialize(buf.data(), n), n);
    }
  }

  EXPECT_EQ(g_allocations.load(), 0u);
}
