/*
 * Exercises Msg::fromJson on every message class. Text written by toJson must read back to the
 * same wire bytes and the same JSON, and the tests pin down how fromJson treats absent, mistyped,
 * out-of-range and malformed input. fromJson reports bad text by printing one line to standard
 * output, so fromJsonOutput captures that output and errorLine builds the expected line.
 * filledMessages supplies one populated instance per class in the index order of
 * msgfuzz::makeMessage. wireOf compares messages through their serialized bytes.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tests/fuzz/messages/message_roundtrip.h"

using namespace quor;

namespace {

// The buffer is sized with serializedLength before serialize writes into it, so messages with
// equal fields give equal vectors.
std::vector<uint8_t> wireOf(const Msg& m) {
  std::vector<uint8_t> out(static_cast<size_t>(m.serializedLength()));
  m.serialize(out.data(), static_cast<int>(out.size()));
  return out;
}

// Runs fromJson and answers what it wrote on standard output.
std::string fromJsonOutput(Msg& sut, const std::string& text) {
  // Capture starts before fromJson so a printed error lands in the returned string.
  // EXPECT_NO_THROW also records any exception that escapes.
  testing::internal::CaptureStdout();
  EXPECT_NO_THROW(sut.fromJson(text));
  return testing::internal::GetCapturedStdout();
}

std::string errorLine(const std::string& what) { return "Caught quor::json::Exception: " + what + "\n"; }

// Each field gets a boundary value: the largest uint32, the smallest and largest int32, -1 in
// enabled, and a two-byte UTF-8 character in node.
quor_msgs::TopicInfo filledTopicInfo(const std::string& name) {
  quor_msgs::TopicInfo t;
  t.topic_id = 4294967295u;
  t.topic_name = name;
  t.message_type = "controller_msgs/JointCmd";
  t.md5sum = "0123456789abcdef0123456789abcdef";
  t.buffer_size = -2147483647 - 1;
  t.negotiated = true;
  t.node = "n\xC3\xA9";
  t.definition = "float32[] q\nuint8[] mode\n";
  t.latch = true;
  t.reliable = true;
  t.queue_size = 2147483647;
  t.enabled = -1;
  return t;
}

std_msgs::Header filledHeader() {
  std_msgs::Header h;
  h.seq = 4294967295u;
  // Largest seconds value and a nanosecond count just under one second.
  h.stamp = Time(4294967295u, 999999999u);
  // Quote, backslash, control bytes, 2-, 3- and 4-byte UTF-8.
  h.frame_id = std::string("b\"\\\x01\x1f\t\n\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 17);
  return h;
}

// One filled instance per class, in the order of msgfuzz::makeMessage.
// Floating values have at most six significant digits, all the JSON text
// carries.
std::vector<std::shared_ptr<Msg>> filledMessages() {
  std::vector<std::shared_ptr<Msg>> all;
  all.push_back(std::make_shared<std_msgs::Header>(filledHeader()));
  auto str = std::make_shared<std_msgs::String>();
  // Raw bytes that are not UTF-8 pass through both ways unchanged.
  str->data = std::string("\"\n\x01\0end\xFF\x80\xC3", 10);
  all.push_back(str);
  auto clock = std::make_shared<rosgraph_msgs::Clock>();
  clock->clock = Time(5, 6);
  all.push_back(clock);
  auto diag = std::make_shared<diagnostic_msgs::DiagnosticValue>();
  diag->header = filledHeader();
  diag->level = -1;
  diag->name = "motor";
  diag->code = -2147483647 - 1;
  diag->message = "over temperature";
  all.push_back(diag);
  auto joy = std::make_shared<sensor_msgs::Joy>();
  joy->header.seq = 3;
  joy->axes = {0.5f, -1.0f, 1e-07f, 1234.5f, -0.0f, 3.14159f, 1e+30f};
  joy->buttons = {1, 0, -2147483647 - 1, 2147483647};
  all.push_back(joy);
  auto imu = std::make_shared<controller_msgs::IMUData>();
  imu->header = filledHeader();
  imu->imustamp = 9007199254740992ULL;
  imu->status = 4294967295u;
  imu->euler = {0.1, -2, 3e-05};
  imu->quat = {1, 0, -0.5, 0.25};
  imu->acc = {9.81, 0, -9.81};
  imu->gyro = {1.5e+100, -1e-100, 123457};
  all.push_back(imu);
  auto cmd = std::make_shared<controller_msgs::JointCmd>();
  cmd->header.frame_id = "base";
  // Twelve entries per vector. mode gets i*23, up to 253, and then one extra 255, so its length is
  // 13.
  for (int i = 0; i < 12; ++i) {
    cmd->q.push_back(0.25f * static_cast<float>(i) - 1.0f);
    cmd->v.push_back(-0.5f * static_cast<float>(i));
    cmd->tau.push_back(10.0f + static_cast<float>(i));
    cmd->kp.push_back(60.0f);
    cmd->kd.push_back(1.5f);
    cmd->mode.push_back(static_cast<uint8_t>(i * 23));
  }
  cmd->mode.push_back(255);
  cmd->na = 12;
  all.push_back(cmd);
  auto state = std::make_shared<controller_msgs::JointState>();
  state->header.stamp = Time(1, 2);
  state->q = {0.1f, 0.2f};
  state->v = {-3.0f};
  state->vd = {1.5f, 2.5f, 3.5f};
  state->tau = {};
  state->na = 2;
  all.push_back(state);
  auto req = std::make_shared<peripheral::PeripheralSrvRequest>();
  req->dev_type = -1;
  req->dev_cmd = 127;
  req->data = {0, 200, 255};
  all.push_back(req);
  auto resp = std::make_shared<peripheral::PeripheralSrvResponse>();
  resp->result = -128;
  resp->msg = "done";
  all.push_back(resp);
  all.push_back(std::make_shared<quor_msgs::TopicInfo>(filledTopicInfo("/RobotCmdPointFoot")));
  auto stats = std::make_shared<quor_msgs::TopicStatistics>();
  stats->node = "PointFoot";
  // A default TopicInfo after a filled one checks that empty strings and zeros round-trip inside a
  // list.
  stats->subscribers = {filledTopicInfo("/a"), quor_msgs::TopicInfo()};
  stats->publishers = {filledTopicInfo("/b")};
  all.push_back(stats);
  auto node = std::make_shared<quor_msgs::NodeInfo>();
  node->node_name = "x";
  all.push_back(node);
  all.push_back(std::make_shared<quor_msgs::GetDiscoveryInfoRequest>());
  auto disc = std::make_shared<quor_msgs::GetDiscoveryInfoResponse>();
  disc->nodes.resize(2);
  disc->nodes[0].node_name = "y";
  disc->subscribers = {filledTopicInfo("/s")};
  disc->services = {filledTopicInfo("/srv/peripheral"), filledTopicInfo("/quordiscovery")};
  all.push_back(disc);
  auto log = std::make_shared<quor_msgs::Log>();
  log->header = filledHeader();
  log->level = 16;
  log->name = "node";
  log->msg = "line\nbreak";
  log->file = "publisher.cpp";
  log->function = "publish";
  log->line = 120;
  log->topics = {"t1", "t\\2", ""};
  // 9007199254740992 is 2^53, which a double still holds exactly, so it survives the trip through
  // JSON numbers.
  log->pid = 9007199254740992ULL;
  log->tid = 8;
  all.push_back(log);
  return all;
}

}  // namespace

TEST(FromJson, ReadsBackTheTextOfEveryClass) {
  const auto filled = filledMessages();
  // The table must cover every class index that makeMessage is called with below.
  ASSERT_EQ(filled.size(), static_cast<size_t>(msgfuzz::kClassCount));
  for (int i = 0; i < msgfuzz::kClassCount; ++i) {
    const Msg& source = *filled[static_cast<size_t>(i)];
    SCOPED_TRACE(source.getType());
    // A fresh instance of the same class, made by index, reads the source's text.
    std::shared_ptr<Msg> sut = msgfuzz::makeMessage(i);

    const std::string output = fromJsonOutput(*sut, source.toJson());

    // Empty output means fromJson printed no error.
    EXPECT_EQ(output, "");
    EXPECT_EQ(wireOf(*sut), wireOf(source)) << source.toJson();
    EXPECT_EQ(sut->toJson(), source.toJson());
  }
}

TEST(FromJson, ACompleteTextSetsEveryFieldWhateverWasThere) {
  const auto filled = filledMessages();
  for (int i = 0; i < msgfuzz::kClassCount; ++i) {
    std::shared_ptr<Msg> sut = msgfuzz::makeMessage(i);
    SCOPED_TRACE(sut->getType());
    // First dirties every field with the filled text. Then reading a default instance's text must
    // restore defaults everywhere, including emptying vectors.
    sut->fromJson(filled[static_cast<size_t>(i)]->toJson());
    const std::shared_ptr<Msg> fresh = msgfuzz::makeMessage(i);

    fromJsonOutput(*sut, fresh->toJson());

    EXPECT_EQ(wireOf(*sut), wireOf(*fresh));
  }
}

TEST(FromJson, LeavesCallerIdAndServiceIdAlone) {
  peripheral::PeripheralSrvRequest req;
  req.id = 42;
  req.caller_id = "me";
  quor_msgs::GetDiscoveryInfoResponse disc;
  disc.id = 7;
  quor_msgs::GetDiscoveryInfoRequest empty;
  empty.id = 9;

  // id and caller_id in the text are ignored while dev_type is read.
  fromJsonOutput(req, "{\"id\":1,\"caller_id\":\"x\",\"dev_type\":3}");
  fromJsonOutput(disc, "{\"id\":1}");
  // Broken text for a class with no fields of its own.
  const std::string bad = fromJsonOutput(empty, "{\"id\":");

  EXPECT_EQ(req.id, 42u);
  EXPECT_EQ(req.caller_id, "me");
  EXPECT_EQ(req.dev_type, 3);
  EXPECT_EQ(disc.id, 7u);
  EXPECT_EQ(empty.id, 9u);
  EXPECT_EQ(bad, errorLine("Unexpected end of token stream")) << "a field-less class still reports bad text";
}

TEST(FromJson, HeaderMembersAbsentMistypedOrBroken) {
  std_msgs::Header sut;

  // Member order does not matter, and an unknown member such as other is ignored.
  fromJsonOutput(sut, "{\"frame_id\":\"map\",\"stamp\":{\"nsec\":2,\"sec\":1},\"seq\":7,\"other\":[1]}");
  EXPECT_EQ(sut.seq, 7u);
  EXPECT_EQ(sut.stamp.sec, 1u);
  EXPECT_EQ(sut.stamp.nsec, 2u);
  EXPECT_EQ(sut.frame_id, "map");

  // A text that fails to parse is reported and applied to no field.
  const std::string out = fromJsonOutput(sut, "{\"seq\":}");
  EXPECT_EQ(out, errorLine("Unexpected token: }"));
  EXPECT_EQ(sut.seq, 7u) << "a text that does not parse changes nothing";
  EXPECT_EQ(sut.frame_id, "map");

  EXPECT_EQ(fromJsonOutput(sut, "{\"seq\":1,\"seq\":2}"), errorLine("Duplicate object member token: seq"));
  EXPECT_EQ(sut.seq, 7u);

  // Members of the wrong JSON type reset their fields to defaults rather than keeping 7, the old
  // stamp or map.
  fromJsonOutput(sut, "{\"seq\":\"7\",\"stamp\":5,\"frame_id\":3}");
  EXPECT_EQ(sut.seq, 0u);
  EXPECT_EQ(sut.stamp.sec, 0u);
  EXPECT_EQ(sut.frame_id, "");

  fromJsonOutput(sut, "{\"seq\":7,\"stamp\":{\"sec\":1,\"nsec\":2},\"frame_id\":\"map\"}");
  // Absent members also reset their fields.
  fromJsonOutput(sut, "{}");
  EXPECT_EQ(sut.seq, 0u);
  EXPECT_EQ(sut.stamp.sec, 0u);
  EXPECT_EQ(sut.stamp.nsec, 0u);
  EXPECT_EQ(sut.frame_id, "");
}

TEST(FromJson, BadTextsAreReportedAndChangeNothing) {
  struct Case {
    std::string text;
    std::string what;
  };
  // Both nan and trailing fail at the scanner's first letter, where n must start null and t must
  // start true; this gives those two messages.
  const Case kCases[] = {
      {"", "Unexpected end of token stream"},
      {"[]", "Unexpected token: ["},
      {"{\"level\":1", "Unexpected end of token stream"},
      {"{\"level\":inf}", "Unexpected character in stream: i"},
      {"{\"level\":nan}", "Expected string: null"},
      {"{\"level\":1e400}", std::string("Unexpected character in NUMBER token: \xFF")},
      {"{\"name\":\"\\ud800\"}", "Missing unicode low surrogate in string: \""},
      {"{\"name\":\"x\"} trailing", "Expected string: true"},
      {"{\"a\":" + std::string(100000, '[') + "}", "Too deeply nested token: ["},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    diagnostic_msgs::DiagnosticValue sut;
    sut.level = 2;
    sut.name = "kept";
    // Snapshot of the wire bytes, which every case must leave unchanged.
    const auto before = wireOf(sut);

    EXPECT_EQ(fromJsonOutput(sut, c.text), errorLine(c.what));

    EXPECT_EQ(wireOf(sut), before);
  }
}

TEST(FromJson, BooleansReadTrueFalseAndNumbers) {
  struct Case {
    const char* member;
    bool want;
  };
  // Any nonzero number reads as true and -0 as false. Strings, arrays and null read as false
  // whatever they hold.
  const Case kCases[] = {
      {"1", true},    {"0.5", true},   {"-1", true},  {"true", true}, {"0", false},
      {"-0", false},  {"false", false}, {"null", false}, {"\"1\"", false}, {"[1]", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.member);
    quor_msgs::TopicInfo sut;
    sut.negotiated = !c.want;

    fromJsonOutput(sut, std::string("{\"negotiated\":") + c.member + "}");

    EXPECT_EQ(sut.negotiated, c.want);
  }
  quor_msgs::TopicInfo absent;
  absent.latch = true;
  // An absent member sets the field to false.
  fromJsonOutput(absent, "{}");
  EXPECT_FALSE(absent.latch);
}

TEST(FromJson, NumbersOutOfRangeSaturateThenWrap) {
  struct Case {
    const char* number;
    int32_t int32;    // DiagnosticValue.level
    uint32_t uint32;  // Header.seq
    int8_t int8;      // PeripheralSrvRequest.dev_type
    uint8_t uint8;    // PeripheralSrvRequest.data[0]
    uint64_t uint64;  // IMUData.imustamp
    float float32;    // Joy.axes[0]
  };
  // 1.9 truncates to 1 and -2.5 to -2, whose uint32 form wraps to 4294967294. 300 keeps its low
  // byte, 44, in both 8-bit types. 4294967296 saturates to 2147483647 for int32, and the 8-bit
  // types take that value's low byte, -1 or 255. uint32 and uint64 wrap from a 64-bit value, so
  // -3e9 gives 2^32 - 3e9 = 1294967296. -1e19 saturates to the int64 minimum, 2^63 as uint64.
  // 9007199254740993 reads as 2^53, and floats clamp to FLT_MAX.
  const Case kCases[] = {
      {"1.9", 1, 1, 1, 1, 1, 1.9f},
      {"-1", -1, 4294967295u, -1, 255, 18446744073709551615ULL, -1.0f},
      {"-2.5", -2, 4294967294u, -2, 254, 18446744073709551614ULL, -2.5f},
      {"300", 300, 300, 44, 44, 300, 300.0f},
      {"128", 128, 128, -128, 128, 128, 128.0f},
      {"4294967296", 2147483647, 0, -1, 255, 4294967296ULL, 4294967296.0f},
      {"-3e9", -2147483647 - 1, 1294967296u, 0, 0, 18446744070709551616ULL, -3e9f},
      {"1e19", 2147483647, 4294967295u, -1, 255, 10000000000000000000ULL, 1e19f},
      {"-1e19", -2147483647 - 1, 0, 0, 0, 9223372036854775808ULL, -1e19f},
      {"1e20", 2147483647, 4294967295u, -1, 255, 18446744073709551615ULL, 1e20f},
      {"1e300", 2147483647, 4294967295u, -1, 255, 18446744073709551615ULL, FLT_MAX},
      {"-1e300", -2147483647 - 1, 0, 0, 0, 9223372036854775808ULL, -FLT_MAX},
      {"1e-300", 0, 0, 0, 0, 0, 0.0f},
      {"9007199254740993", 2147483647, 0, -1, 255, 9007199254740992ULL, 9007199254740992.0f},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.number);
    const std::string n = c.number;
    diagnostic_msgs::DiagnosticValue diag;
    std_msgs::Header header;
    peripheral::PeripheralSrvRequest req;
    controller_msgs::IMUData imu;
    sensor_msgs::Joy joy;

    std::string out;
    out += fromJsonOutput(diag, "{\"header\":{},\"level\":" + n + "}");
    out += fromJsonOutput(header, "{\"seq\":" + n + "}");
    out += fromJsonOutput(req, "{\"dev_type\":" + n + ",\"data\":[" + n + "]}");
    out += fromJsonOutput(imu, "{\"header\":{},\"imustamp\":" + n + "}");
    out += fromJsonOutput(joy, "{\"header\":{},\"axes\":[" + n + "]}");

    // No text is rejected here: out-of-range numbers are converted, not reported.
    EXPECT_EQ(out, "");
    EXPECT_EQ(diag.level, c.int32);
    EXPECT_EQ(header.seq, c.uint32);
    EXPECT_EQ(req.dev_type, c.int8);
    ASSERT_EQ(req.data.size(), 1u);
    EXPECT_EQ(req.data[0], c.uint8);
    EXPECT_EQ(imu.imustamp, c.uint64);
    ASSERT_EQ(joy.axes.size(), 1u);
    EXPECT_EQ(joy.axes[0], c.float32);
  }
}

TEST(FromJson, ArraysVariableFixedAndMistyped) {
  controller_msgs::JointCmd cmd;
  cmd.q = {9, 9, 9, 9};
  // Mistyped elements of a number array read as 0, and a variable array takes the text's length.
  fromJsonOutput(cmd, "{\"header\":{},\"q\":[1.5,\"x\",2],\"mode\":[1,null,{}]}");
  EXPECT_EQ(cmd.q, (std::vector<float>{1.5f, 0.0f, 2.0f}));
  EXPECT_EQ(cmd.mode, (std::vector<uint8_t>{1, 0, 0}));

  sensor_msgs::Joy joy;
  joy.axes = {1, 2};
  // A member that is not an array empties a variable array.
  fromJsonOutput(joy, "{\"header\":{},\"axes\":5}");
  EXPECT_TRUE(joy.axes.empty());

  quor_msgs::Log log;
  fromJsonOutput(log, "{\"header\":{},\"topics\":[\"a\",1,\"\\u00e9\"]}");
  EXPECT_EQ(log.topics, (std::vector<std::string>{"a", "", "\xC3\xA9"}));

  struct Case {
    const char* member;  // nullptr: absent
    std::array<double, 3> want;
  };
  // For a fixed-length array, only the leading elements the text gives are written and extra ones
  // are dropped. An absent, mistyped or empty member keeps every old value, while null inside the
  // array still writes 0.
  const Case kCases[] = {
      {"[1,2]", {1, 2, 9}}, {"[1,2,3,4]", {1, 2, 3}}, {nullptr, {7, 8, 9}}, {"\"x\"", {7, 8, 9}}, {"[]", {7, 8, 9}},
      {"[null,5]", {0, 5, 9}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.member == nullptr ? "absent" : c.member);
    controller_msgs::IMUData imu;
    imu.euler = {7, 8, 9};
    imu.quat = {1, 2, 3, 4};

    fromJsonOutput(imu, std::string("{\"header\":{}") + (c.member ? std::string(",\"euler\":") + c.member : "") +
                            ",\"quat\":[5]}");

    EXPECT_EQ(imu.euler, c.want);
    EXPECT_EQ(imu.quat, (std::array<double, 4>{5, 2, 3, 4}));
  }

  controller_msgs::IMUData status;
  // Scalars follow the same conversions: -1 wraps to the largest uint32, and 1.9 truncates to 1.
  fromJsonOutput(status, "{\"header\":{},\"status\":-1,\"imustamp\":1.9}");
  EXPECT_EQ(status.status, 4294967295u);
  EXPECT_EQ(status.imustamp, 1u);
}

TEST(FromJson, NestedMessagesReportTheirOwnErrorsAndKeepTheirValues) {
  diagnostic_msgs::DiagnosticValue diag;
  diag.header = filledHeader();

  // The text has no header member. The nested Header's read fails on null and keeps its old
  // fields, while the scalar members are still set.
  const std::string out =
      fromJsonOutput(diag, "{\"level\":1,\"name\":\"n\",\"code\":-3,\"message\":\"m\"}");

  EXPECT_EQ(out, errorLine("Unexpected token: null"));
  EXPECT_EQ(wireOf(diag.header), wireOf(filledHeader()));
  EXPECT_EQ(diag.level, 1);
  EXPECT_EQ(diag.name, "n");
  EXPECT_EQ(diag.code, -3);
  EXPECT_EQ(diag.message, "m");

  // Nested text travels through the pretty writer: escapes, UTF-8 and full
  // number precision survive it.
  sensor_msgs::Joy joy;
  fromJsonOutput(joy, "{\"header\":{\"seq\":4294967295,\"frame_id\":\"a\\u0001\\\"\\u20ac\\n\"}}");
  EXPECT_EQ(joy.header.seq, 4294967295u);
  EXPECT_EQ(joy.header.frame_id, "a\x01\"\xE2\x82\xAC\n");
}

TEST(FromJson, MessageArraysGrowShrinkAndKeepElementsWhoseTextFails) {
  quor_msgs::TopicStatistics sut;

  // 5 is not an object. The vector still grows to one element, whose own read fails and leaves it
  // default.
  const std::string out = fromJsonOutput(sut, "{\"subscribers\":[5]}");

  EXPECT_EQ(out, errorLine("Unexpected token: 5"));
  ASSERT_EQ(sut.subscribers.size(), 1u);
  EXPECT_EQ(wireOf(sut.subscribers[0]), wireOf(quor_msgs::TopicInfo()));

  sut.subscribers = {filledTopicInfo("/kept"), filledTopicInfo("/gone")};
  sut.publishers = {filledTopicInfo("/p")};
  // The list shrinks to one element, which keeps its old value because its text, "x", fails. The
  // empty array empties publishers.
  const std::string out2 = fromJsonOutput(sut, "{\"subscribers\":[\"x\"],\"publishers\":[]}");

  EXPECT_EQ(out2, errorLine("Unexpected token: x")) << "the pretty writer quotes the string";
  ASSERT_EQ(sut.subscribers.size(), 1u);
  EXPECT_EQ(wireOf(sut.subscribers[0]), wireOf(filledTopicInfo("/kept")));
  EXPECT_TRUE(sut.publishers.empty());

  quor_msgs::GetDiscoveryInfoResponse disc;
  // An empty object element gets default fields.
  fromJsonOutput(disc, "{\"nodes\":[{\"node_name\":\"a\"},{},{\"node_name\":\"c\"}]}");
  ASSERT_EQ(disc.nodes.size(), 3u);
  EXPECT_EQ(disc.nodes[0].node_name, "a");
  EXPECT_EQ(disc.nodes[1].node_name, "");
  EXPECT_EQ(disc.nodes[2].node_name, "c");
}

TEST(FromJson, NonFiniteValuesInTheTextAreReportedNotRead) {
  controller_msgs::IMUData source;
  source.euler = {std::numeric_limits<double>::infinity(), 1, 2};
  source.acc = {std::numeric_limits<double>::quiet_NaN(), 0, 0};
  controller_msgs::IMUData sut;
  sut.status = 5;

  // toJson writes a non-finite value as text the reader rejects at the character i, so the whole
  // text changes nothing, status included.
  const std::string out = fromJsonOutput(sut, source.toJson());

  EXPECT_EQ(out, errorLine("Unexpected character in stream: i"));
  EXPECT_EQ(sut.status, 5u);
}
