// Byte layout of the one DDS sample type and how its type support reads
// foreign forms back.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quor/node/dds/quor_dds_msg_pub_sub_type.h"

namespace {

using eprosima::fastrtps::rtps::SerializedPayload_t;
using Bytes = std::vector<uint8_t>;

// Wraps raw bytes as a received payload for deserialize. The constructor only reserves room, so
// length is set to the byte count afterwards. Copying is skipped for empty input, which gives the
// zero-length payload of the "nothing" case.
SerializedPayload_t payloadOf(const Bytes& bytes) {
  SerializedPayload_t payload(static_cast<uint32_t>(bytes.size()));
  if (!bytes.empty()) {
    std::copy(bytes.begin(), bytes.end(), payload.data);
  }
  payload.length = static_cast<uint32_t>(bytes.size());
  return payload;
}

// Serializes `octets` into a payload of exactly `room` bytes. On failure it returns the two bytes
// 0xde 0xad. No successful serialization can produce them, since every success is at least 8 bytes
// long, so one comparison tells a failure from an output.
Bytes serialized(QUORDDSMsgPubSubType& sut, const Bytes& octets, uint32_t room) {
  QUORDDSMsg sample;
  sample.data = octets;
  SerializedPayload_t payload(room);
  if (!sut.serialize(&sample, &payload)) {
    return {0xde, 0xad};
  }
  return Bytes(payload.data, payload.data + payload.length);
}

// The type has no key and is neither bounded nor plain; its one member is a byte vector of any
// length.
TEST(QUORDDSMsgPubSubType, DeclaresNameSizeAndNoKey) {
  QUORDDSMsgPubSubType sut;

  EXPECT_STREQ(sut.getName(), "QUORDDSMsg");
  EXPECT_EQ(sut.m_typeSize, 0x800044u);
  EXPECT_FALSE(sut.m_isGetKeyDefined);
  EXPECT_FALSE(sut.is_bounded());
  EXPECT_FALSE(sut.is_plain());
}

// Each output is the 4-byte header 00 01 00 00 (little-endian CDR), then a 4-byte little-endian
// element count, then the octets with no padding. Worked: 300 octets give the count 300 = 0x012c,
// written 2c 01 00 00, for 8 + 300 = 308 bytes in all. The size provider must report the same
// total.
TEST(QUORDDSMsgPubSubType, SerializesPlainLittleEndianCdr) {
  struct Case {
    Bytes octets;
    Bytes want;
  };
  const Case kCases[] = {
      {{}, {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {{1, 2, 3}, {0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03}},
      {Bytes(300, 0xab), [] {
         Bytes b{0x00, 0x01, 0x00, 0x00, 0x2c, 0x01, 0x00, 0x00};
         b.insert(b.end(), 300, 0xab);
         return b;
       }()},
  };
  QUORDDSMsgPubSubType sut;
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "octets: " << c.octets.size());
    QUORDDSMsg sample;
    sample.data = c.octets;
    // 1024 bytes is room enough for the largest case, which needs 308 bytes.
    SerializedPayload_t payload(1024);

    ASSERT_TRUE(sut.serialize(&sample, &payload));

    EXPECT_EQ(Bytes(payload.data, payload.data + payload.length), c.want);
    EXPECT_EQ(payload.encapsulation, CDR_LE);
    EXPECT_EQ(sut.getSerializedSizeProvider(&sample)(), c.want.size());
  }
}

// The room must cover the whole output. {1, 2, 3} needs 4 + 4 + 3 = 11 bytes, so 10 fails and 11
// succeeds; an empty sequence still needs 8, so 4 fails.
TEST(QUORDDSMsgPubSubType, SerializeRefusesAPayloadWithoutRoom) {
  QUORDDSMsgPubSubType sut;

  EXPECT_EQ(serialized(sut, {1, 2, 3}, 10), (Bytes{0xde, 0xad}));
  EXPECT_EQ(serialized(sut, {}, 4), (Bytes{0xde, 0xad}));
  EXPECT_EQ(serialized(sut, {1, 2, 3}, 11).size(), 11u);
}

TEST(QUORDDSMsgPubSubType, SerializesTheLargestPayload) {
  QUORDDSMsgPubSubType sut;
  QUORDDSMsg sample;
  // 0x800040 octets (8388672), in a payload the size provider makes 8 bytes larger. Both
  // serialization and the round trip must succeed at this size.
  sample.data.assign(0x800040, 0x5a);
  const uint32_t size = sut.getSerializedSizeProvider(&sample)();
  SerializedPayload_t payload(size);

  ASSERT_TRUE(sut.serialize(&sample, &payload));

  EXPECT_EQ(size, 8u + 0x800040u);
  EXPECT_EQ(payload.length, size);
  QUORDDSMsg back;
  ASSERT_TRUE(sut.deserialize(&payload, &back));
  EXPECT_EQ(back.data, sample.data);
}

// The header's second byte selects the form: 0 and 1 are big- and little-endian CDR, 8 and 9 are
// delimited XCDR2 in big- and little-endian order. Afterwards the encapsulation field reports only
// the byte order. With a fourth header byte of 1, a trailing padding byte after the octets is
// accepted and is not read into the data. In the delimited forms a 4-byte length comes first: 7
// covers the count plus three octets. In the appended-member case, 7 covers the count 1, the octet
// 7 and two 0xee bytes, which are skipped.
TEST(QUORDDSMsgPubSubType, DeserializesEveryAcceptedForm) {
  struct Case {
    const char* name;
    Bytes bytes;
    Bytes want;
    uint16_t want_encapsulation;
  };
  const Case kCases[] = {
      {"empty little-endian", {0x00, 0x01, 0x00, 0x00, 0, 0, 0, 0}, {}, CDR_LE},
      {"little-endian", {0x00, 0x01, 0x00, 0x00, 3, 0, 0, 0, 1, 2, 3}, {1, 2, 3}, CDR_LE},
      {"little-endian with alignment padding",
       {0x00, 0x01, 0x00, 0x01, 3, 0, 0, 0, 1, 2, 3, 0},
       {1, 2, 3},
       CDR_LE},
      {"big-endian", {0x00, 0x00, 0x00, 0x00, 0, 0, 0, 3, 1, 2, 3}, {1, 2, 3}, CDR_BE},
      {"delimited XCDR2 little-endian",
       {0x00, 0x09, 0x00, 0x00, 7, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3},
       {1, 2, 3},
       CDR_LE},
      {"delimited XCDR2 big-endian",
       {0x00, 0x08, 0x00, 0x00, 0, 0, 0, 7, 0, 0, 0, 3, 1, 2, 3},
       {1, 2, 3},
       CDR_BE},
      {"delimited XCDR2 with an appended member",
       {0x00, 0x09, 0x00, 0x00, 7, 0, 0, 0, 1, 0, 0, 0, 7, 0xee, 0xee},
       {7},
       CDR_LE},
  };
  QUORDDSMsgPubSubType sut;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SerializedPayload_t payload = payloadOf(c.bytes);
    QUORDDSMsg sample;

    ASSERT_TRUE(sut.deserialize(&payload, &sample));

    EXPECT_EQ(sample.data, c.want);
    EXPECT_EQ(payload.encapsulation, c.want_encapsulation);
  }
}

// Every case must fail and must leave the preset {9, 9} untouched. Worked limits: a count of 4
// with three octets runs past the end. A delimiter of 8 exceeds the 7 body bytes present. A
// delimiter of 6 is shorter than the 4 + 3 bytes its count needs. A delimiter of 2 cannot hold the
// 4-byte count. The parameter-list forms 3 and 0x0b are refused just like an unknown header.
TEST(QUORDDSMsgPubSubType, RefusesTruncatedAndForeignPayloads) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case kCases[] = {
      {"nothing", {}},
      {"header only", {0x00, 0x01, 0x00, 0x00}},
      {"count cut short", {0x00, 0x01, 0x00, 0x00, 3, 0, 0}},
      {"count past the end", {0x00, 0x01, 0x00, 0x00, 4, 0, 0, 0, 1, 2, 3}},
      {"huge count", {0x00, 0x01, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 1}},
      {"big-endian count past the end", {0x00, 0x00, 0x00, 0x00, 0, 0, 0, 4, 1, 2, 3}},
      {"parameter list CDR", {0x00, 0x03, 0x00, 0x00, 3, 0, 0, 0, 1, 2, 3}},
      {"parameter list XCDR2", {0x00, 0x0b, 0x00, 0x00, 3, 0, 0, 0, 1, 2, 3}},
      {"unknown encapsulation", {0x12, 0x34, 0x00, 0x00, 3, 0, 0, 0, 1, 2, 3}},
      {"delimiter past the end", {0x00, 0x09, 0x00, 0x00, 8, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3}},
      {"delimiter without room for the count", {0x00, 0x09, 0x00, 0x00, 2, 0, 0, 0, 3, 0, 0, 0}},
      {"count past the delimiter",
       {0x00, 0x09, 0x00, 0x00, 6, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3}},
      {"delimiter header cut short", {0x00, 0x09, 0x00, 0x00, 7, 0, 0}},
  };
  QUORDDSMsgPubSubType sut;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SerializedPayload_t payload = payloadOf(c.bytes);
    QUORDDSMsg sample;
    sample.data = {9, 9};

    EXPECT_FALSE(sut.deserialize(&payload, &sample));

    EXPECT_EQ(sample.data, (Bytes{9, 9}));
  }
}

// The cast keeps the low 8 bits of i * 7, so the 1000 octets repeat a pattern of 256 values. The
// payload is sized by the provider and must read back equal.
TEST(QUORDDSMsgPubSubType, ReadsBackWhatItWrites) {
  QUORDDSMsgPubSubType sut;
  QUORDDSMsg sample;
  for (int i = 0; i < 1000; ++i) {
    sample.data.push_back(static_cast<uint8_t>(i * 7));
  }
  SerializedPayload_t payload(sut.getSerializedSizeProvider(&sample)());
  ASSERT_TRUE(sut.serialize(&sample, &payload));
  QUORDDSMsg back;

  ASSERT_TRUE(sut.deserialize(&payload, &back));

  EXPECT_EQ(back.data, sample.data);
}

// createData gives an empty sample, which deleteData releases. getKey reports no key whether or
// not its last argument forces an MD5 key.
TEST(QUORDDSMsgPubSubType, CreatesDefaultSamplesAndHasNoKey) {
  QUORDDSMsgPubSubType sut;
  void* data = sut.createData();
  ASSERT_NE(data, nullptr);
  EXPECT_TRUE(static_cast<QUORDDSMsg*>(data)->data.empty());
  static_cast<QUORDDSMsg*>(data)->data = {1, 2};
  eprosima::fastrtps::rtps::InstanceHandle_t handle;

  EXPECT_FALSE(sut.getKey(data, &handle, false));
  EXPECT_FALSE(sut.getKey(data, &handle, true));

  sut.deleteData(data);
}

}  // namespace
