/*
 * Pins the exact wire bytes of each message class with hand-built wiretest::Bytes vectors. The
 * same table drives tests of serialize, of deserialize with trailing bytes, and of refusal when
 * the buffer is one byte short. cases() yields each class's default instance, then filled
 * instances. Each Case pairs a factory with the expected bytes and the makeMessage index used to
 * create an empty instance to decode into. Further tests cover bool bytes, arrays shrinking on
 * decode, where the service id sits, copies and moves, and length saturation.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quor/msgs/peripheral/peripheral_srv.h"
#include "quor/msgs/quor_msgs/get_discovery_info.h"
#include "quor/msgs/wire.h"
#include "tests/fuzz/messages/message_roundtrip.h"
#include "tests/quor/msgs/wire_bytes.h"

using namespace quor;
using wiretest::Bytes;

namespace {

// On failure, serializeGuarded reports its reason through why, and the test continues with
// whatever out holds.
std::vector<uint8_t> serializeAll(const Msg& m) {
  std::vector<uint8_t> out;
  std::string why;
  EXPECT_TRUE(msgfuzz::serializeGuarded(m, &out, &why)) << why;
  return out;
}

std_msgs::Header sampleHeader() {
  std_msgs::Header h;
  h.seq = 7;
  h.stamp = Time(100, 200);
  h.frame_id = "f";
  return h;
}
// The encoding of sampleHeader: seq, sec and nsec, then "f" with its 4-byte length.
Bytes sampleHeaderBytes() { return Bytes().u32(7).u32(100).u32(200).str("f"); }

quor_msgs::TopicInfo sampleTopicInfo() {
  quor_msgs::TopicInfo t;
  t.topic_id = 0x01020304;
  t.topic_name = "/joint";
  t.message_type = "a/B";
  t.md5sum = "0123";
  t.buffer_size = 8388672;
  t.negotiated = true;
  t.node = "nd";
  t.definition = "x\n";
  t.latch = false;
  t.reliable = true;
  t.queue_size = -3;
  t.enabled = -1;
  return t;
}
// TopicInfo's field order on the wire. Bools are single bytes, and enabled -1 is four 0xff bytes.
Bytes sampleTopicInfoBytes() {
  return Bytes()
      .u32(0x01020304)
      .str("/joint")
      .str("a/B")
      .str("0123")
      .i32(8388672)
      .u8(1)
      .str("nd")
      .str("x\n")
      .u8(0)
      .u8(1)
      .i32(-3)
      .hex("ff ff ff ff");
}

struct Case {
  const char* name;
  int index;  // class, as msgfuzz::makeMessage numbers them
  // Builds a fresh message on each call, so every test gets its own instance.
  std::function<std::shared_ptr<Msg>()> make;
  Bytes want;
};

// Turns a setter on T into a factory that returns the filled T as a Msg.
template <class T>
std::function<std::shared_ptr<Msg>()> fill(std::function<void(T&)> f) {
  return [f] {
    auto m = std::make_shared<T>();
    f(*m);
    return m;
  };
}

std::vector<Case> cases() {
  std::vector<Case> c;
  for (int i = 0; i < msgfuzz::kClassCount; ++i) {
    // Defaults encode as all-zero bytes, since every number is 0 and every string and array count
    // is 0. For example, IMUData is 16 (header) + 8 (imustamp) + 4 (status) + 13 doubles × 8 =
    // 132. Log is 16 + 1 (level) + 4 × 4 (strings) + 4 (line) + 4 (topics count) + 8 + 8 = 57.
    static const size_t kDefaultLength[] = {16, 4, 8, 32, 24, 132, 44, 36, 10, 9, 39, 12, 4, 4, 20, 57};
    c.push_back({"default", i, [i] { return msgfuzz::makeMessage(i); }, Bytes().zeros(kDefaultLength[i])});
  }
  // A string is a 4-byte length followed by its bytes: "base" is 04 00 00 00 and then its four
  // characters.
  c.push_back({"Header seq 1, 2 s 3 ns, base", 0, fill<std_msgs::Header>([](auto& m) {
                 m.seq = 1;
                 m.stamp = Time(2, 3);
                 m.frame_id = "base";
               }),
               Bytes().hex("01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 62 61 73 65")});
  c.push_back({"String ab", 1, fill<std_msgs::String>([](auto& m) { m.data = "ab"; }), Bytes().hex("02 00 00 00 61 62")});
  // Strings are plain byte sequences: NUL and bytes that are not valid UTF-8 pass through
  // unchanged.
  c.push_back({"String with zero bytes and invalid UTF-8", 1,
               fill<std_msgs::String>([](auto& m) { m.data = std::string("\0\xff\xc3", 3); }),
               Bytes().hex("03 00 00 00 00 ff c3")});
  // 999999999 is 0x3B9AC9FF, written low byte first as ff c9 9a 3b.
  c.push_back({"Clock max", 2, fill<rosgraph_msgs::Clock>([](auto& m) {
                 m.clock.sec = 4294967295u;
                 m.clock.nsec = 999999999u;
               }),
               Bytes().hex("ff ff ff ff ff c9 9a 3b")});
  c.push_back({"DiagnosticValue filled", 3, fill<diagnostic_msgs::DiagnosticValue>([](auto& m) {
                 m.header = sampleHeader();
                 m.level = -1;
                 m.name = "motor";
                 m.code = 42;
                 m.message = "hot";
               }),
               Bytes().append(sampleHeaderBytes()).i32(-1).str("motor").i32(42).str("hot")});
  // 16 zero header bytes, then level, then name, code and message as 12 zero bytes.
  c.push_back({"DiagnosticValue level 7", 3, fill<diagnostic_msgs::DiagnosticValue>([](auto& m) { m.level = 7; }),
               Bytes().zeros(16).i32(7).zeros(12)});
  c.push_back({"Joy 8 axes 11 buttons", 4, fill<sensor_msgs::Joy>([](auto& m) {
                 for (int i = 0; i < 8; ++i) m.axes.push_back(0.25f * i - 1.0f);
                 // Buttons alternate in sign: 0, -1, 2, -3 and so on.
                 for (int i = 0; i < 11; ++i) m.buttons.push_back(i % 2 ? -i : i);
               }),
               [] {
                 Bytes b;
                 b.zeros(16).u32(8);
                 for (int i = 0; i < 8; ++i) b.f32(0.25f * i - 1.0f);
                 b.u32(11);
                 for (int i = 0; i < 11; ++i) b.i32(i % 2 ? -i : i);
                 return b;
               }()});
  c.push_back({"IMUData filled", 5, fill<controller_msgs::IMUData>([](auto& m) {
                 m.header = sampleHeader();
                 m.imustamp = 0x1122334455667788ULL;
                 m.status = 0xA0B0C0D0u;
                 m.euler = {0.1, -0.2, 0.3};
                 m.quat = {1.0, 0.0, -0.5, 0.25};
                 m.acc = {9.81, 0.0, -1e-9};
                 // Negative zero and extreme doubles must keep their exact bit patterns.
                 m.gyro = {1e300, -0.0, 42.0};
               }),
               Bytes()
                   .append(sampleHeaderBytes())
                   .u64(0x1122334455667788ULL)
                   .u32(0xA0B0C0D0u)
                   .f64(0.1).f64(-0.2).f64(0.3)
                   .f64(1.0).f64(0.0).f64(-0.5).f64(0.25)
                   .f64(9.81).f64(0.0).f64(-1e-9)
                   .f64(1e300).f64(-0.0).f64(42.0)});
  c.push_back({"JointCmd six joints", 6, fill<controller_msgs::JointCmd>([](auto& m) {
                 for (int i = 0; i < 6; ++i) {
                   m.q.push_back(0.5f * i);
                   m.v.push_back(-1.0f * i);
                   m.tau.push_back(2.0f + i);
                   m.kp.push_back(60.0f);
                   m.kd.push_back(1.5f);
                   m.mode.push_back(i == 5 ? 255 : i);
                 }
                 m.na = 6;
               }),
               [] {
                 Bytes b;
                 b.zeros(16);
                 b.u32(6); for (int i = 0; i < 6; ++i) b.f32(0.5f * i);
                 b.u32(6); for (int i = 0; i < 6; ++i) b.f32(-1.0f * i);
                 b.u32(6); for (int i = 0; i < 6; ++i) b.f32(2.0f + i);
                 b.u32(6); for (int i = 0; i < 6; ++i) b.f32(60.0f);
                 b.u32(6); for (int i = 0; i < 6; ++i) b.f32(1.5f);
                 // mode holds uint8 values: count 6, then one byte each, with 255 as ff, followed
                 // by na.
                 b.hex("06 00 00 00 00 01 02 03 04 ff").u32(6);
                 return b;
               }()});
  c.push_back({"JointCmd arrays of different lengths, na unrelated", 6, fill<controller_msgs::JointCmd>([](auto& m) {
                 m.header = sampleHeader();
                 m.q = {1.0f};
                 m.kd = {2.0f, 3.0f};
                 m.mode = {9};
                 // na is written as given; it is not derived from the array sizes.
                 m.na = 12;
               }),
               Bytes().append(sampleHeaderBytes()).u32(1).f32(1.0f).zeros(12).u32(2).f32(2.0f).f32(3.0f).hex("01 00 00 00 09").u32(12)});
  c.push_back({"JointState six joints", 7, fill<controller_msgs::JointState>([](auto& m) {
                 for (int i = 0; i < 6; ++i) {
                   m.q.push_back(0.1f * i);
                   m.v.push_back(0.2f * i);
                   m.vd.push_back(0.3f * i);
                   m.tau.push_back(-0.4f * i);
                 }
                 m.na = 6;
               }),
               [] {
                 Bytes b;
                 b.zeros(16);
                 b.u32(6); for (int i = 0; i < 6; ++i) b.f32(0.1f * i);
                 b.u32(6); for (int i = 0; i < 6; ++i) b.f32(0.2f * i);
                 b.u32(6); for (int i = 0; i < 6; ++i) b.f32(0.3f * i);
                 b.u32(6); for (int i = 0; i < 6; ++i) b.f32(-0.4f * i);
                 b.u32(6);
                 return b;
               }()});
  c.push_back({"PeripheralSrvRequest light on", 8, fill<peripheral::PeripheralSrvRequest>([](auto& m) {
                 // id 258 is 0x0102, written 02 01 00 00. LIGHT_EVT and CTRL_ON are both 1,
                 // followed by data count 1 and the byte 03.
                 m.id = 258;
                 m.dev_type = peripheral::PeripheralSrvRequest::LIGHT_EVT;
                 m.dev_cmd = peripheral::PeripheralSrvRequest::CTRL_ON;
                 m.data = {3};
               }),
               Bytes().hex("02 01 00 00 01 01 01 00 00 00 03")});
  c.push_back({"PeripheralSrvRequest dev_type -1", 8,
               fill<peripheral::PeripheralSrvRequest>([](auto& m) { m.dev_type = -1; }),
               Bytes().hex("00 00 00 00 ff 00 00 00 00 00")});
  c.push_back({"PeripheralSrvResponse filled", 9, fill<peripheral::PeripheralSrvResponse>([](auto& m) {
                 m.id = 0xCAFEBABE;
                 m.result = -2;
                 m.msg = "ok";
               }),
               Bytes().u32(0xCAFEBABE).hex("fe").str("ok")});
  c.push_back({"TopicInfo filled", 10, fill<quor_msgs::TopicInfo>([](auto& m) { m = sampleTopicInfo(); }),
               sampleTopicInfoBytes()});
  c.push_back({"TopicInfo flags", 10, fill<quor_msgs::TopicInfo>([](auto& m) {
                 m.negotiated = m.latch = m.reliable = true;
               }),
               Bytes().zeros(20).u8(1).zeros(8).u8(1).u8(1).zeros(8)});
  c.push_back({"TopicStatistics n with one publisher", 11, fill<quor_msgs::TopicStatistics>([](auto& m) {
                 m.node = "n";
                 m.publishers.resize(1);
               }),
               Bytes().str("n").u32(0).u32(1).zeros(39)});
  c.push_back({"TopicStatistics filled", 11, fill<quor_msgs::TopicStatistics>([](auto& m) {
                 m.node = "stats";
                 m.subscribers = {sampleTopicInfo(), quor_msgs::TopicInfo()};
                 // A message array is a count followed by each element's full encoding, back to
                 // back.
                 m.publishers = {sampleTopicInfo()};
               }),
               Bytes()
                   .str("stats")
                   .u32(2)
                   .append(sampleTopicInfoBytes())
                   .zeros(39)
                   .u32(1)
                   .append(sampleTopicInfoBytes())});
  c.push_back({"NodeInfo", 12, fill<quor_msgs::NodeInfo>([](auto& m) { m.node_name = "node"; }), Bytes().str("node")});
  c.push_back({"GetDiscoveryInfoRequest id", 13,
               fill<quor_msgs::GetDiscoveryInfoRequest>([](auto& m) { m.id = 0xDEADBEEF; }),
               Bytes().hex("ef be ad de")});
  c.push_back({"GetDiscoveryInfoResponse filled", 14, fill<quor_msgs::GetDiscoveryInfoResponse>([](auto& m) {
                 m.id = 9;
                 m.nodes.resize(2);
                 m.nodes[0].node_name = "a";
                 m.nodes[1].node_name = "bb";
                 m.publishers = {sampleTopicInfo()};
                 // One default TopicInfo in services, encoded as 39 zero bytes.
                 m.services.resize(1);
               }),
               Bytes()
                   .u32(9)
                   .u32(2)
                   .str("a")
                   .str("bb")
                   .u32(0)
                   .u32(1)
                   .append(sampleTopicInfoBytes())
                   .u32(1)
                   .zeros(39)});
  c.push_back({"Log filled", 15, fill<quor_msgs::Log>([](auto& m) {
                 m.header = sampleHeader();
                 m.level = quor_msgs::Log::FATAL;
                 m.name = "nd";
                 m.msg = "text";
                 m.file = "f.cpp";
                 m.function = "fn";
                 m.line = 77;
                 m.topics = {"a", "bc"};
                 m.pid = 4321;
                 // A tid above 32 bits checks that the whole 64-bit field is written.
                 m.tid = 0x100000008ULL;
               }),
               Bytes()
                   .append(sampleHeaderBytes())
                   .hex("10")
                   .str("nd")
                   .str("text")
                   .str("f.cpp")
                   .str("fn")
                   .u32(77)
                   .u32(2)
                   .str("a")
                   .str("bc")
                   .u64(4321)
                   .u64(0x100000008ULL)});
  // -128 encodes as the single byte 0x80. The 40 zero bytes are four string counts (16), line (4),
  // topics count (4), and pid and tid (16).
  c.push_back({"Log level -128", 15, fill<quor_msgs::Log>([](auto& m) { m.level = -128; }),
               Bytes().zeros(16).hex("80").zeros(40)});
  return c;
}

}  // namespace

TEST(WireVectors, SerializeGivesExactBytesAndLength) {
  for (const auto& c : cases()) {
    std::shared_ptr<Msg> sut = c.make();
    SCOPED_TRACE(sut->getType() + ": " + c.name);

    const std::vector<uint8_t> got = serializeAll(*sut);

    // serializedLength must agree with the number of bytes actually produced.
    EXPECT_EQ(sut->serializedLength(), static_cast<int>(c.want.v.size()));
    EXPECT_EQ(got, c.want.v);
  }
}

TEST(WireVectors, DeserializeReadsBackTheSameValuesAndIgnoresTrailingBytes) {
  for (const auto& c : cases()) {
    std::shared_ptr<Msg> original = c.make();
    SCOPED_TRACE(original->getType() + ": " + c.name);
    std::vector<uint8_t> input = c.want.v;
    // Five extra bytes after the encoding must be left unread.
    input.insert(input.end(), {0xDE, 0xAD, 0xBE, 0xEF, 0x01});
    std::shared_ptr<Msg> sut = msgfuzz::makeMessage(c.index);

    const int used = sut->deserialize(input.data(), static_cast<int>(input.size()));

    EXPECT_EQ(used, static_cast<int>(c.want.v.size()));
    EXPECT_EQ(serializeAll(*sut), c.want.v);
    // Comparing toJson text checks the decoded field values, not just the re-encoded bytes.
    EXPECT_EQ(sut->toJson(), original->toJson());
  }
}

TEST(WireVectors, SerializeRefusesTooLittleRoomWithoutWritingPastIt) {
  for (const auto& c : cases()) {
    std::shared_ptr<Msg> sut = c.make();
    SCOPED_TRACE(sut->getType() + ": " + c.name);
    const int n = sut->serializedLength();
    std::vector<uint8_t> buf(static_cast<size_t>(n) + 4, 0x5A);

    // The room is one byte short. Byte n-1, the first byte outside it, must keep its 0x5A fill.
    const int got = sut->serialize(buf.data(), n - 1);

    EXPECT_EQ(got, -1);
    EXPECT_EQ(buf[static_cast<size_t>(n - 1)], 0x5A);
  }
}

TEST(WireVectors, NonCanonicalBoolBytesReadAsTrue) {
  // Same layout as "TopicInfo flags", but with the non-canonical bytes 2, 0x80 and 0xFF at the
  // negotiated, latch and reliable positions.
  Bytes in = Bytes().zeros(20).u8(2).zeros(8).u8(0x80).u8(0xFF).zeros(8);
  quor_msgs::TopicInfo sut;

  ASSERT_EQ(sut.deserialize(in.v.data(), static_cast<int>(in.v.size())), 39);

  EXPECT_TRUE(sut.negotiated);
  EXPECT_TRUE(sut.latch);
  EXPECT_TRUE(sut.reliable);
  // Re-encoding writes each true as 1.
  EXPECT_EQ(serializeAll(sut), Bytes().zeros(20).u8(1).zeros(8).u8(1).u8(1).zeros(8).v);
}

TEST(WireVectors, VariableArraysShrinkAsWellAsGrow) {
  sensor_msgs::Joy two;
  two.axes = {1.0f, 2.0f};
  quor_msgs::TopicStatistics three;
  three.subscribers.resize(3);
  sensor_msgs::Joy joy;
  joy.axes.assign(5, 9.0f);
  joy.buttons = {1, 2, 3};
  quor_msgs::TopicStatistics stats;
  // The targets start larger than the inputs, so decoding must shrink them: 5 axes to 2, 3 buttons
  // to 0, 10 subscribers to 3 and 3 topics to 1.
  stats.subscribers.resize(10);
  quor_msgs::Log log;
  log.topics = {"x", "y", "z"};
  quor_msgs::Log one_topic;
  one_topic.topics = {"only"};

  std::vector<uint8_t> a = serializeAll(two), b = serializeAll(three), c = serializeAll(one_topic);
  ASSERT_GT(joy.deserialize(a.data(), static_cast<int>(a.size())), 0);
  ASSERT_GT(stats.deserialize(b.data(), static_cast<int>(b.size())), 0);
  ASSERT_GT(log.deserialize(c.data(), static_cast<int>(c.size())), 0);

  EXPECT_EQ(joy.axes, (std::vector<float>{1.0f, 2.0f}));
  EXPECT_TRUE(joy.buttons.empty());
  EXPECT_EQ(stats.subscribers.size(), 3u);
  EXPECT_EQ(log.topics, (std::vector<std::string>{"only"}));
}

TEST(WireVectors, ServiceRequestAndResponseShareTypeAndMd5AndLeadWithTheirId) {
  peripheral::PeripheralSrv srv;
  quor_msgs::GetDiscoveryInfo disc;
  srv.response.id = 0x01020304;
  disc.response.id = 0x0A0B0C0D;

  EXPECT_EQ(srv.request.getType(), srv.response.getType());
  EXPECT_EQ(srv.request.getMD5(), srv.response.getMD5());
  EXPECT_EQ(disc.request.getType(), disc.response.getType());
  EXPECT_EQ(disc.request.getMD5(), disc.response.getMD5());
  // The id is the first field, little-endian: 0x01020304 begins with the byte 04, and 0x0A0B0C0D
  // has 0A as its fourth byte.
  EXPECT_EQ(serializeAll(srv.response)[0], 0x04);
  EXPECT_EQ(serializeAll(disc.response)[3], 0x0A);
}

TEST(MessageValues, DeserializeKeepsCallerIdAndCopiesAndMovesCarryEverything) {
  controller_msgs::JointCmd src;
  src.header = sampleHeader();
  // The header has its own caller_id, separate from the message's.
  src.header.caller_id = "inner";
  src.q = {1.0f, 2.0f};
  src.mode = {3};
  src.na = 2;
  const std::vector<uint8_t> bytes = serializeAll(src);
  controller_msgs::JointCmd sut;
  // caller_id is not on the wire, so deserialize must leave the receiver's value as it was.
  sut.caller_id = "sender";

  ASSERT_EQ(sut.deserialize(bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
  EXPECT_EQ(sut.caller_id, "sender");

  controller_msgs::JointCmd copy(sut);
  controller_msgs::JointCmd assigned;
  assigned = sut;
  controller_msgs::JointCmd moved(std::move(copy));
  controller_msgs::JointCmd move_assigned;
  move_assigned = std::move(assigned);
  src.caller_id = "sender";
  controller_msgs::JointCmd with_inner(src);
  // moved comes from a copy and move_assigned from an assigned value, so each path is checked
  // through to the end.
  for (const controller_msgs::JointCmd* m : {&moved, &move_assigned}) {
    EXPECT_EQ(m->caller_id, "sender");
    EXPECT_EQ(serializeAll(*m), bytes);
  }
  // Copying keeps the two caller_id fields apart.
  EXPECT_EQ(with_inner.header.caller_id, "inner");
  EXPECT_EQ(with_inner.caller_id, "sender");
}

TEST(MessageValues, ALengthBeyondIntMaxSaturatesForPublishersToRefuse) {
  // A stub whose length is INT_MAX, so two elements already total more than INT_MAX.
  struct Huge final : Msg {
    int serialize(uint8_t*, int) const override { return -1; }
    int deserialize(const uint8_t*, int) override { return -1; }
    int serializedLength() const override { return INT_MAX; }
    std::string getType() const override { return ""; }
    std::string getMD5() const override { return ""; }
    std::string getDefinition() const override { return ""; }
    std::string toJson() const override { return "{}"; }
  };
  std::vector<Huge> two(2);

  // toLength clamps the wider total to INT_MAX instead of letting it wrap.
  const int sut = wire::toLength(wire::length(two));

  EXPECT_EQ(sut, INT_MAX);
}
