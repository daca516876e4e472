/*
 * Checks the fixed metadata of every message class in msgfuzz::makeMessage order: the type name,
 * the MD5 string, the exact definition text, whether getHeader returns a header, and the values of
 * the named constants. A definition embeds each nested type's text after a separator line and an
 * "MSG: <type>" line, and the shared strings below assemble these pieces.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/fuzz/messages/message_roundtrip.h"

namespace {

// 80 '=' characters and a newline, 81 bytes in all.
const std::string kSep =
    "================================================================================\n";
// 11 + 11 + 16 = 38 bytes, the whole Header definition.
const std::string kHeaderText = "uint32 seq\ntime stamp\nstring frame_id\n";
// Appended to every definition that contains a Header: 81 + 21 + 38 = 140 bytes.
const std::string kHeaderBlock = kSep + "MSG: std_msgs/Header\n" + kHeaderText;
// TopicInfo's constants come first in the text, then its fields, in the order in which the wire
// vectors encode them.
const std::string kTopicInfoText =
    "uint32 ID_PUBLISHER=0\nuint32 ID_SUBSCRIBER=1\nuint32 ID_SERVICE_SERVER=2\nuint32 ID_SERVICE_CLIENT=4\n"
    "uint32 ID_QUORTOPIC_REQUEST=6\nuint32 ID_REMOVE_PUBLISHER=7\nuint32 ID_REMOVE_SUBSCRIBER=8\n"
    "uint32 ID_REMOVE_SERVICE_SERVER=9\nuint32 ID_REMOVE_SERVICE_CLIENT=11\nuint32 ID_QUORSERVICE_REQUEST=13\n"
    "uint32 ID_LOG=14\nuint32 ID_TIME=15\nuint32 ID_NEGOTIATED=16\nuint32 ID_SESSION_ID=17\n"
    "uint32 ID_ASHMEM_INFO=18\nuint32 ID_DIAG=19\n"
    "uint32 topic_id\nstring topic_name\nstring message_type\nstring md5sum\nint32 buffer_size\n"
    "bool negotiated\nstring node\nstring definition\nbool latch\nbool reliable\nint32 queue_size\n"
    "int32 enabled\n";

// One row per class, where index is the makeMessage number.
struct Case {
  int index;
  const char* type;
  const char* md5;
  std::string definition;
  // Written as an independent count, so a slip in the expected text itself is also caught.
  size_t definition_length;
  // True only for the classes whose first member is a std_msgs/Header.
  bool has_header;
};

// Worked length: Joy's own fields take 23 + 15 + 16 = 54 bytes, plus the 140-byte header block,
// giving 194. A service's request and response (8 and 9, 13 and 14) share a type and MD5 but have
// separate definitions, and the GetDiscoveryInfo request's definition is empty.
const Case kCases[] = {
    {0, "std_msgs/Header", "2176decaecbce78abc3b96ef049fabed", kHeaderText, 38, false},
    {1, "std_msgs/String", "992ce8a1687cec8c8bd883ec73ca41d1", "string data\n", 12, false},
    {2, "rosgraph_msgs/Clock", "a9c97c1d230cfc112e270351a944ee47", "time clock\n", 11, false},
    {3, "diagnostic_msgs/DiagnosticValue", "879d5c821998ca0ab6e3520e8c63e5fc",
     "std_msgs/Header header\nint32 OK=0\nint32 WARN=1\nint32 ERROR=2\nint32 level\nstring name\nint32 code\n"
     "string message\n" +
         kHeaderBlock,
     251, true},
    {4, "sensor_msgs/Joy", "5a9ea5f83505693b71e785041e67a8bb",
     "std_msgs/Header header\nfloat32[] axes\nint32[] buttons\n" + kHeaderBlock, 194, true},
    {5, "controller_msgs/IMUData", "4713fbd787897a0c91a2a31aa6a873c6",
     "std_msgs/Header header\nuint64 imustamp\nuint32 status\nfloat64[3] euler\nfloat64[4] quat\n"
     "float64[3] acc\nfloat64[3] gyro\n" +
         kHeaderBlock,
     257, true},
    {6, "controller_msgs/JointCmd", "c53a069ea645dc95477ac6bef101f4b3",
     "std_msgs/Header header\nfloat32[] q\nfloat32[] v\nfloat32[] tau\nfloat32[] kp\nfloat32[] kd\n"
     "uint8[] mode\nuint32 na\n" +
         kHeaderBlock,
     250, true},
    {7, "controller_msgs/JointState", "7a460b0c30f3ca4e908b766f147bdf72",
     "std_msgs/Header header\nfloat32[] q\nfloat32[] v\nfloat32[] vd\nfloat32[] tau\nuint32 na\n" + kHeaderBlock,
     224, true},
    {8, "peripheral/PeripheralSrv", "b6b6ebf50d9b642a4635c01414c3f2ee",
     "int8 LIGHT_EVT = 1\nint8 LIGHT_BAT = 2\nint8 SOUND     = 3\nint8 POWER_MGR = 5\nint8 JOYSTICK  = 6\n"
     "int8 DEV_MAX   = 7\nint8 CTRL_OFF   = 0\nint8 CTRL_ON    = 1\nint8 CTRL_CYCLE = 2\nint8 CTRL_MAX   = 3\n"
     "int8 COLOR_RED   = 1\nint8 COLOR_BLUE  = 3\nint8 COLOR_WHITE = 4\nint8 COLOR_MAX   = 5\n"
     "int8 JS_SETTING = 1\nint8 JS_CTRL_MODE = 2\nint8 JS_MAX  = 2\nint8 dev_type\nint8 dev_cmd\nuint8[] data\n",
     377, false},
    {9, "peripheral/PeripheralSrv", "b6b6ebf50d9b642a4635c01414c3f2ee", "int8 result\nstring msg\n", 23, false},
    {10, "quor_msgs/TopicInfo", "567256ed4d5848e1d4168b3a242e6ab4", kTopicInfoText, 604, false},
    {11, "quor_msgs/TopicStatistics", "305cd1761c721e504c75082ef964a898",
     "string node\nquor_msgs/TopicInfo[] subscribers\nquor_msgs/TopicInfo[] publishers\n" + kSep +
         "MSG: quor_msgs/TopicInfo\n" + kTopicInfoText,
     789, false},
    {12, "quor_msgs/NodeInfo", "46dbb9fd4d6116d8efbaf5fa2a959582", "string node_name\n", 17, false},
    {13, "quor_msgs/GetDiscoveryInfo", "f99a4277b416fe4b7604474c82a5e8f8", "", 0, false},
    {14, "quor_msgs/GetDiscoveryInfo", "f99a4277b416fe4b7604474c82a5e8f8",
     "quor_msgs/NodeInfo[] nodes\nquor_msgs/TopicInfo[] subscribers\nquor_msgs/TopicInfo[] publishers\n"
     "quor_msgs/TopicInfo[] services\n" +
         kSep + "MSG: quor_msgs/NodeInfo\nstring node_name\n" + kSep + "MSG: quor_msgs/TopicInfo\n" +
         kTopicInfoText,
     957, false},
    {15, "quor_msgs/Log", "c455707f8997b806ee5cc58566a8ed1c",
     "byte DEBUG=1\nbyte INFO=2\nbyte WARN=4\nbyte ERROR=8\nbyte FATAL=16\nstd_msgs/Header header\n"
     "byte level\nstring name\nstring msg\nstring file\nstring function\nuint32 line\nstring[] topics\n"
     "uint64 pid\nuint64 tid\n" +
         kHeaderBlock,
     339, true},
};

}  // namespace

TEST(MessageConstants, TypeNameMd5AndDefinitionOfEveryClass) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    std::shared_ptr<quor::Msg> sut = msgfuzz::makeMessage(c.index);

    EXPECT_EQ(sut->getType(), c.type);
    EXPECT_EQ(sut->getMD5(), c.md5);
    EXPECT_EQ(sut->getDefinition(), c.definition);
    EXPECT_EQ(sut->getDefinition().size(), c.definition_length);
    // Checks the expected text against its stated length, independently of the class under test.
    EXPECT_EQ(c.definition.size(), c.definition_length) << "the expected text itself";
  }
}

TEST(MessageConstants, GetHeaderIsTheHeaderMemberOnlyForClassesThatStartWithOne) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    std::shared_ptr<quor::Msg> sut = msgfuzz::makeMessage(c.index);

    quor::std_msgs::Header* h = sut->getHeader();

    // Only null or non-null is compared here; which member the pointer refers to is checked below
    // for two classes.
    EXPECT_EQ(h != nullptr, c.has_header);
  }
  quor::quor_msgs::Log log;
  // Must be the address of the message's own header member, so writes through it change the
  // message.
  EXPECT_EQ(log.getHeader(), &log.header);
  quor::controller_msgs::JointCmd cmd;
  EXPECT_EQ(cmd.getHeader(), &cmd.header);
}

TEST(MessageConstants, ConstantValues) {
  using quor::diagnostic_msgs::DiagnosticValue;
  using quor::peripheral::PeripheralSrvRequest;
  using quor::quor_msgs::Log;
  using quor::quor_msgs::TopicInfo;
  EXPECT_EQ(DiagnosticValue::OK, 0);
  EXPECT_EQ(DiagnosticValue::WARN, 1);
  EXPECT_EQ(DiagnosticValue::ERROR, 2);
  EXPECT_EQ(Log::DEBUG, 1);
  EXPECT_EQ(Log::INFO, 2);
  EXPECT_EQ(Log::WARN, 4);
  EXPECT_EQ(Log::ERROR, 8);
  EXPECT_EQ(Log::FATAL, 16);
  const uint32_t ids[] = {TopicInfo::ID_PUBLISHER,
                          TopicInfo::ID_SUBSCRIBER,
                          TopicInfo::ID_SERVICE_SERVER,
                          TopicInfo::ID_SERVICE_CLIENT,
                          TopicInfo::ID_QUORTOPIC_REQUEST,
                          TopicInfo::ID_REMOVE_PUBLISHER,
                          TopicInfo::ID_REMOVE_SUBSCRIBER,
                          TopicInfo::ID_REMOVE_SERVICE_SERVER,
                          TopicInfo::ID_REMOVE_SERVICE_CLIENT,
                          TopicInfo::ID_QUORSERVICE_REQUEST,
                          TopicInfo::ID_LOG,
                          TopicInfo::ID_TIME,
                          TopicInfo::ID_NEGOTIATED,
                          TopicInfo::ID_SESSION_ID,
                          TopicInfo::ID_ASHMEM_INFO,
                          TopicInfo::ID_DIAG};
  // The values are not consecutive; 3, 5, 10 and 12 are skipped.
  const uint32_t want_ids[] = {0, 1, 2, 4, 6, 7, 8, 9, 11, 13, 14, 15, 16, 17, 18, 19};
  // The index in the failure message identifies which constant differs.
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(ids[i], want_ids[i]) << i;
  const int8_t per[] = {PeripheralSrvRequest::LIGHT_EVT,  PeripheralSrvRequest::LIGHT_BAT,
                        PeripheralSrvRequest::SOUND,      PeripheralSrvRequest::POWER_MGR,
                        PeripheralSrvRequest::JOYSTICK,   PeripheralSrvRequest::DEV_MAX,
                        PeripheralSrvRequest::CTRL_OFF,   PeripheralSrvRequest::CTRL_ON,
                        PeripheralSrvRequest::CTRL_CYCLE, PeripheralSrvRequest::CTRL_MAX,
                        PeripheralSrvRequest::COLOR_RED,  PeripheralSrvRequest::COLOR_BLUE,
                        PeripheralSrvRequest::COLOR_WHITE, PeripheralSrvRequest::COLOR_MAX,
                        PeripheralSrvRequest::JS_SETTING, PeripheralSrvRequest::JS_CTRL_MODE,
                        PeripheralSrvRequest::JS_MAX};
  // Several constants share a value; for example, LIGHT_EVT, CTRL_ON, COLOR_RED and JS_SETTING are
  // all 1. Only the values are checked, not that they are distinct.
  const int8_t want_per[] = {1, 2, 3, 5, 6, 7, 0, 1, 2, 3, 1, 3, 4, 5, 1, 2, 2};
  for (size_t i = 0; i < 17; ++i) EXPECT_EQ(per[i], want_per[i]) << i;
}
