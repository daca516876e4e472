/*
 * Converts QUORDDSMsg samples to and from the library's serialized payloads. serialize writes the
 * octet vector as little-endian plain CDR through Fast CDR, while reading parses header and count
 * by hand in the static readSample, which deserialize and callers holding raw bytes share. The
 * size provider reports the exact written size, header plus count plus octets. createData and
 * deleteData own the heap samples the library hands back and forth as void pointers.
 */
#include "quor/node/dds/quor_dds_msg_pub_sub_type.h"

#include <cstring>
#include <limits>

#include <fastcdr/Cdr.h>
#include <fastcdr/FastBuffer.h>
#include <fastcdr/exceptions/Exception.h>

namespace {

using eprosima::fastrtps::rtps::SerializedPayload_t;

constexpr uint32_t kEncapsulationSize = 4;
// Zero-filled by the constructor and freed by the destructor; the header deletes copying, so the
// buffer is freed exactly once.
constexpr size_t kKeyBufferSize = 16;

// Encapsulation identifiers, as the first two bytes of a payload read most
// significant first. The low bit is the byte order (1: little-endian).
constexpr uint16_t kCdrBigEndian = 0x0000;
constexpr uint16_t kCdrLittleEndian = 0x0001;
constexpr uint16_t kDelimitedCdr2BigEndian = 0x0008;
constexpr uint16_t kDelimitedCdr2LittleEndian = 0x0009;

uint32_t readUint32(const uint8_t* p, bool big_endian) {
  if (big_endian) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
  }
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

}  // namespace

QUORDDSMsgPubSubType::QUORDDSMsgPubSubType() : key_buffer_(new unsigned char[kKeyBufferSize]()) {
  setName(kTypeName);
  m_typeSize = kMaxSerializedSize;
  // Without a key the library never asks for one; getKey below refuses anyway.
  m_isGetKeyDefined = false;
}

QUORDDSMsgPubSubType::~QUORDDSMsgPubSubType() { delete[] key_buffer_; }

bool QUORDDSMsgPubSubType::serialize(void* data, SerializedPayload_t* payload) {
  if (data == nullptr || payload == nullptr || payload->data == nullptr) {
    return false;
  }
  const QUORDDSMsg* sample = static_cast<const QUORDDSMsg*>(data);
  // The CDR sequence count is 32 bits, so a longer vector cannot be written.
  if (sample->data.size() > std::numeric_limits<uint32_t>::max()) {
    return false;
  }
  // A payload too small for the sample makes the serializer throw, which the catch below turns
  // into false.
  eprosima::fastcdr::FastBuffer buffer(reinterpret_cast<char*>(payload->data), payload->max_size);
  eprosima::fastcdr::Cdr ser(buffer, eprosima::fastcdr::Cdr::LITTLE_ENDIANNESS,
                             eprosima::fastcdr::Cdr::DDS_CDR);
  payload->encapsulation = CDR_LE;
  try {
    ser.serialize_encapsulation();
    ser << sample->data;
  } catch (const eprosima::fastcdr::exception::Exception&) {
    return false;
  }
  // Includes the 4 encapsulation bytes: 10 octets give 4 + 4 + 10 = 18.
  payload->length = static_cast<uint32_t>(ser.getSerializedDataLength());
  return true;
}

bool QUORDDSMsgPubSubType::readSample(const uint8_t* bytes, uint32_t length,
                                      std::vector<uint8_t>* octets, bool* big_endian) {
  // At least header plus count: an 8-byte payload is the smallest valid one, a sample with no
  // octets.
  if (bytes == nullptr || length < kEncapsulationSize + 4) {
    return false;
  }
  // The identifier is read most significant first in both byte orders: bytes 00 01 give 0x0001,
  // little-endian plain CDR.
  const uint16_t encapsulation = static_cast<uint16_t>((uint16_t(bytes[0]) << 8) | bytes[1]);
  // Holds for both families listed above: 0x0000 and 0x0008 are big-endian, 0x0001 and 0x0009
  // little-endian.
  const bool big = (encapsulation & 0x1) == 0;
  const uint8_t* p = bytes + kEncapsulationSize;
  uint32_t rest = length - kEncapsulationSize;
  switch (encapsulation) {
    case kCdrBigEndian:
    case kCdrLittleEndian:
      break;
    case kDelimitedCdr2BigEndian:
    case kDelimitedCdr2LittleEndian: {
      // The struct is preceded by its size; it must lie within the payload
      // and leave room for the count. Members appended by a newer peer after
      // the octets lie inside that size and are skipped.
      const uint32_t struct_size = readUint32(p, big);
      // The size header is in bounds: length of at least 8 leaves rest at least 4 before this
      // step.
      p += 4;
      rest -= 4;
      if (struct_size > rest || struct_size < 4) {
        return false;
      }
      // E.g. struct_size 12 with 20 bytes left: only 12 count, and the last 8 are ignored.
      rest = struct_size;
      break;
    }
    default:
      return false;
  }
  if (rest < 4) {
    return false;
  }
  const uint32_t count = readUint32(p, big);
  p += 4;
  rest -= 4;
  // Bytes after the octets are ignored: rest 10 with count 6 reads 6 and skips 4.
  if (count > rest) {
    return false;
  }
  // Replaces any earlier content; both outputs are written only after every check has passed.
  octets->assign(p, p + count);
  *big_endian = big;
  return true;
}

bool QUORDDSMsgPubSubType::deserialize(SerializedPayload_t* payload, void* data) {
  if (payload == nullptr || data == nullptr) {
    return false;
  }
  QUORDDSMsg* sample = static_cast<QUORDDSMsg*>(data);
  bool big_endian = false;
  if (!readSample(payload->data, payload->length, &sample->data, &big_endian)) {
    return false;
  }
  // Delimited XCDR2 input is reported as plain CDR of the same byte order.
  payload->encapsulation = big_endian ? CDR_BE : CDR_LE;
  return true;
}

// The lambda keeps the raw pointer and reads the size only when called, so the sample must still
// exist then.
std::function<uint32_t()> QUORDDSMsgPubSubType::getSerializedSizeProvider(void* data) {
  return [data]() -> uint32_t {
    const size_t octets = static_cast<const QUORDDSMsg*>(data)->data.size();
    // The same layout serialize writes: 10 octets give 18; a size that would overflow saturates at
    // the uint32 maximum.
    constexpr size_t kOverhead = kEncapsulationSize + 4;
    if (octets > std::numeric_limits<uint32_t>::max() - kOverhead) {
      return std::numeric_limits<uint32_t>::max();
    }
    return static_cast<uint32_t>(kOverhead + octets);
  };
}

void* QUORDDSMsgPubSubType::createData() { return new QUORDDSMsg(); }

// Only for pointers from createData: the cast assumes a QUORDDSMsg allocated with new.
void QUORDDSMsgPubSubType::deleteData(void* data) { delete static_cast<QUORDDSMsg*>(data); }

// Refuses for any sample: the type declares no key.
bool QUORDDSMsgPubSubType::getKey(void*, eprosima::fastrtps::rtps::InstanceHandle_t*, bool) {
  return false;
}
