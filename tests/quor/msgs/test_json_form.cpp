/*
 * Checks the exact text that each message class's toJson produces by comparing whole strings.
 * Expected outputs are built from shared pieces: the default header object, a helper that puts it
 * first, and the default TopicInfo object, which also appears nested inside TopicStatistics. The
 * tests cover the default instance of every class in msgfuzz::makeMessage order, filled instances
 * with escapes and extreme integers, float formatting, non-finite values, and independence from
 * the process locales.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <locale>
#include <memory>
#include <string>

#include "tests/fuzz/messages/message_roundtrip.h"
#include "tests/support/comma_locale.h"

using namespace quor;

namespace {

// The default Header as JSON: zero seq and stamp and an empty frame_id. It is used alone for class
// 0 and as the leading member of every class that has a header.
const char* const kH0 = "{\"seq\":0,\"stamp\":{\"sec\":0,\"nsec\":0},\"frame_id\":\"\"}";

// rest must start with the comma before the next member and end with the closing brace, e.g.
// withH0(",\"data\":[]}").
std::string withH0(const std::string& rest) { return "{\"header\":" + std::string(kH0) + rest; }

// The default TopicInfo. Bools print as 0 and 1, not true and false, and each default element of a
// TopicInfo array prints exactly this text.
const std::string kTopicInfo0 =
    "{\"topic_id\":0,\"topic_name\":\"\",\"message_type\":\"\",\"md5sum\":\"\",\"buffer_size\":0,\"negotiated\":0,"
    "\"node\":\"\",\"definition\":\"\",\"latch\":0,\"reliable\":0,\"queue_size\":0,\"enabled\":0}";

}  // namespace

TEST(JsonForm, DefaultInstanceOfEveryClass) {
  // Indexed like msgfuzz::makeMessage, so entry i is class i. The service messages print without
  // their id: the PeripheralSrv request and response show only their other fields, and the
  // GetDiscoveryInfo request is "{}".
  const std::string kWant[msgfuzz::kClassCount] = {
      kH0,
      "{\"data\":\"\"}",
      "{\"clock\":{\"sec\":0,\"nsec\":0}}",
      withH0(",\"level\":0,\"name\":\"\",\"code\":0,\"message\":\"\"}"),
      withH0(",\"axes\":[],\"buttons\":[]}"),
      withH0(",\"imustamp\":0,\"status\":0,\"euler\":[0,0,0],\"quat\":[0,0,0,0],\"acc\":[0,0,0],\"gyro\":[0,0,0]}"),
      withH0(",\"q\":[],\"v\":[],\"tau\":[],\"kp\":[],\"kd\":[],\"mode\":[],\"na\":0}"),
      withH0(",\"q\":[],\"v\":[],\"vd\":[],\"tau\":[],\"na\":0}"),
      "{\"dev_type\":0,\"dev_cmd\":0,\"data\":[]}",
      "{\"result\":0,\"msg\":\"\"}",
      kTopicInfo0,
      "{\"node\":\"\",\"subscribers\":[],\"publishers\":[]}",
      "{\"node_name\":\"\"}",
      "{}",
      "{\"nodes\":[],\"subscribers\":[],\"publishers\":[],\"services\":[]}",
      withH0(",\"level\":0,\"name\":\"\",\"msg\":\"\",\"file\":\"\",\"function\":\"\",\"line\":0,\"topics\":[],"
             "\"pid\":0,\"tid\":0}"),
  };
  for (int i = 0; i < msgfuzz::kClassCount; ++i) {
    std::shared_ptr<Msg> sut = msgfuzz::makeMessage(i);
    // getType puts the class name in the failure output, which is easier to read than the loop
    // index.
    SCOPED_TRACE(sut->getType());

    EXPECT_EQ(sut->toJson(), kWant[i]);
  }
}

TEST(JsonForm, FilledInstances) {
  std_msgs::Header header;
  // The largest uint32 must print in full as an integer.
  header.seq = 4294967295u;
  header.stamp = Time(12, 34);
  header.frame_id = "base";
  std_msgs::String str;
  // A quote and a newline, which must come out escaped as \" and \n.
  str.data = "\"\n";
  rosgraph_msgs::Clock clock;
  clock.clock = Time(5, 6);
  diagnostic_msgs::DiagnosticValue diag;
  diag.level = -1;
  diag.name = "n";
  diag.code = 7;
  diag.message = "m";
  sensor_msgs::Joy joy;
  joy.axes = {0.5f, -1.0f, 1e-7f};
  joy.buttons = {1, 0};
  controller_msgs::IMUData imu;
  // The largest uint64, printed with all 20 digits.
  imu.imustamp = 18446744073709551615ULL;
  imu.status = 3;
  imu.euler = {0.1, 2, 3};
  imu.quat = {1, 0, 0, 0};
  // Doubles are also cut to six significant digits: 1234567 becomes 1.23457e+06 and 3.14159265
  // becomes 3.14159.
  imu.gyro = {1234567, 100000, 3.14159265};
  controller_msgs::JointCmd cmd;
  cmd.q = {0.25f};
  // Negative zero keeps its sign and prints as "-0".
  cmd.v = {-0.0f};
  // mode holds uint8 values, and 255 must print as a number, not as a character.
  cmd.mode = {255, 0};
  cmd.na = 1;
  controller_msgs::JointState state;
  state.vd = {1.5f, 2.5f};
  state.na = 2;
  peripheral::PeripheralSrvRequest req;
  // id is set, but the expected text has no id member.
  req.id = 99;
  req.dev_type = 1;
  req.dev_cmd = 2;
  req.data = {200, 3};
  peripheral::PeripheralSrvRequest req_neg;
  req_neg.dev_type = -1;
  peripheral::PeripheralSrvResponse resp;
  resp.id = 5;
  resp.result = -3;
  resp.msg = "done";
  quor_msgs::TopicInfo info;
  info.negotiated = true;
  // enabled is a signed int32, so -1 prints as -1, while negotiated prints as 1.
  info.enabled = -1;
  info.definition = "a b\nc\n";
  quor_msgs::TopicStatistics stats;
  stats.node = "s";
  // One default TopicInfo, which prints exactly as kTopicInfo0.
  stats.publishers.resize(1);
  quor_msgs::NodeInfo node;
  node.node_name = "x";
  quor_msgs::GetDiscoveryInfoResponse disc;
  disc.id = 8;
  disc.nodes.resize(1);
  disc.nodes[0].node_name = "y";
  quor_msgs::Log log;
  log.level = 16;
  log.pid = 4321;
  log.tid = 8;
  // The second topic holds a backslash, which JSON escapes as a doubled backslash.
  log.topics = {"t1", "t\\2"};

  struct Case {
    const Msg* sut;
    std::string want;
  };
  const Case kCases[] = {
      {&header, "{\"seq\":4294967295,\"stamp\":{\"sec\":12,\"nsec\":34},\"frame_id\":\"base\"}"},
      {&str, "{\"data\":\"\\\"\\n\"}"},
      {&clock, "{\"clock\":{\"sec\":5,\"nsec\":6}}"},
      {&diag, withH0(",\"level\":-1,\"name\":\"n\",\"code\":7,\"message\":\"m\"}")},
      {&joy, withH0(",\"axes\":[0.5,-1,1e-07],\"buttons\":[1,0]}")},
      {&imu, withH0(",\"imustamp\":18446744073709551615,\"status\":3,\"euler\":[0.1,2,3],\"quat\":[1,0,0,0],"
                    "\"acc\":[0,0,0],\"gyro\":[1.23457e+06,100000,3.14159]}")},
      {&cmd, withH0(",\"q\":[0.25],\"v\":[-0],\"tau\":[],\"kp\":[],\"kd\":[],\"mode\":[255,0],\"na\":1}")},
      {&state, withH0(",\"q\":[],\"v\":[],\"vd\":[1.5,2.5],\"tau\":[],\"na\":2}")},
      {&req, "{\"dev_type\":1,\"dev_cmd\":2,\"data\":[200,3]}"},
      {&req_neg, "{\"dev_type\":-1,\"dev_cmd\":0,\"data\":[]}"},
      {&resp, "{\"result\":-3,\"msg\":\"done\"}"},
      {&info,
       "{\"topic_id\":0,\"topic_name\":\"\",\"message_type\":\"\",\"md5sum\":\"\",\"buffer_size\":0,\"negotiated\":1,"
       "\"node\":\"\",\"definition\":\"a b\\nc\\n\",\"latch\":0,\"reliable\":0,\"queue_size\":0,\"enabled\":-1}"},
      {&stats, "{\"node\":\"s\",\"subscribers\":[],\"publishers\":[" + kTopicInfo0 + "]}"},
      {&node, "{\"node_name\":\"x\"}"},
      {&disc, "{\"nodes\":[{\"node_name\":\"y\"}],\"subscribers\":[],\"publishers\":[],\"services\":[]}"},
      {&log, withH0(",\"level\":16,\"name\":\"\",\"msg\":\"\",\"file\":\"\",\"function\":\"\",\"line\":0,"
                    "\"topics\":[\"t1\",\"t\\\\2\"],\"pid\":4321,\"tid\":8}")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sut->getType());
    EXPECT_EQ(c.sut->toJson(), c.want);
  }
}

// Six significant digits, following the %g rule on when to switch to exponent form. 100000
// (exponent 5) stays fixed, but 1000000 (exponent 6) becomes 1e+06. 0.0001 (exponent -4) stays
// fixed, but 0.00001 becomes 1e-05. Exponents carry at least two digits, as in 1e-07.
TEST(JsonForm, FloatsUseSixSignificantDigits) {
  struct Case {
    float value;
    const char* want;
  };
  const Case kCases[] = {{0.5f, "0.5"},     {-1.0f, "-1"},        {1e-7f, "1e-07"},   {1234567.0f, "1.23457e+06"},
                         {100000.0f, "100000"}, {1000000.0f, "1e+06"}, {0.0001f, "0.0001"}, {0.00001f, "1e-05"},
                         {-0.0f, "-0"},     {0.1f, "0.1"},        {3.14159265f, "3.14159"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    sensor_msgs::Joy sut;
    sut.axes = {c.value};

    EXPECT_EQ(sut.toJson(), withH0(std::string(",\"axes\":[") + c.want + "],\"buttons\":[]}"));
  }
}

TEST(JsonForm, NonFiniteValuesAreWrittenAsWordsThatNoReaderAccepts) {
  controller_msgs::IMUData sut;
  sut.euler = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
               std::numeric_limits<double>::quiet_NaN()};

  const std::string got = sut.toJson();

  // The three words appear bare and unquoted inside the euler array; the test pins this form, not
  // any replacement value.
  EXPECT_NE(got.find("\"euler\":[inf,-inf,nan]"), std::string::npos) << got;
}

using testsupport::CommaPoint;

TEST(JsonForm, NumbersDoNotFollowTheProcessLocale) {
  // Installs a CommaPoint facet in the global C++ locale and keeps the old locale so it can be put
  // back.
  const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaPoint));
  // A comma-decimal C locale too, where one is installed.
  const char* c_locales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"};
  // setlocale's returned text may be overwritten by the next setlocale call, so it is copied into
  // a std::string first.
  std::string old_c = std::setlocale(LC_ALL, nullptr);
  // Takes the first name the system accepts. If none is installed, the C locale stays unchanged
  // and only the C++ locale is altered.
  for (const char* name : c_locales) {
    if (std::setlocale(LC_ALL, name) != nullptr) break;
  }
  sensor_msgs::Joy sut;
  sut.axes = {0.5f, 1234567.0f};
  // A seven-digit integer, which a grouping locale could split.
  sut.buttons = {1000000};

  const std::string got = sut.toJson();

  // Both locales are put back before the check, so later tests in the binary run with the previous
  // ones whatever the result.
  std::setlocale(LC_ALL, old_c.c_str());
  std::locale::global(previous);
  EXPECT_EQ(got, withH0(",\"axes\":[0.5,1.23457e+06],\"buttons\":[1000000]}"));
}
