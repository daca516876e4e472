#pragma once
// Type support of QUORDDSMsg: how the DDS library serializes, reads back,
// sizes, creates and deletes samples of the one sample type.
//
// Written form (what every writer of the system produces):
//   00 01 00 00          encapsulation: plain CDR, little-endian, options 0
//   N (uint32 LE)        number of octets
//   N octets             caller-id block, then the serialized message
// Read back: plain CDR of either byte order, and the delimited XCDR2 form
// (a 4-byte size header ahead of the struct) of either byte order, as newer
// peers may send it. Anything else, or a count that runs past the payload,
// is refused.
//
// The type support keeps no changing state, so the library may call it from
// any of its threads at once.
#include <cstdint>
#include <functional>

#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/rtps/common/InstanceHandle.h>
#include <fastdds/rtps/common/SerializedPayload.h>

#include "quor/node/dds/quor_dds_msg.h"

class QUORDDSMsgPubSubType : public eprosima::fastdds::dds::TopicDataType {
 public:
  // The largest sample the type declares: 4 bytes of encapsulation, 4 of
  // count and 0x80003C octets. Writers and readers allocate per sample
  // (DYNAMIC_REUSABLE), so the publisher's 0x800040 payload limit (4 bytes
  // more) never relies on a buffer of this size.
  static constexpr uint32_t kMaxSerializedSize = 0x800044;
  static constexpr const char* kTypeName = "QUORDDSMsg";

  QUORDDSMsgPubSubType();
  ~QUORDDSMsgPubSubType() override;

  QUORDDSMsgPubSubType(const QUORDDSMsgPubSubType&) = delete;
  QUORDDSMsgPubSubType& operator=(const QUORDDSMsgPubSubType&) = delete;

  bool serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) override;
  bool deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data) override;
  std::function<uint32_t()> getSerializedSizeProvider(void* data) override;
  void* createData() override;
  void deleteData(void* data) override;
  bool getKey(void* data, eprosima::fastrtps::rtps::InstanceHandle_t* handle,
              bool force_md5 = false) override;

  // The same reading as deserialize, on plain bytes: encapsulation header
  // first. Fills `octets` and `big_endian` only on success.
  static bool readSample(const uint8_t* bytes, uint32_t length, std::vector<uint8_t>* octets,
                         bool* big_endian);

 private:
  // Never written: the type has no key.
  unsigned char* key_buffer_;
};
