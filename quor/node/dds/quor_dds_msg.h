#pragma once
// The one sample type every topic travels as on the DDS bus: an octet
// sequence holding the 32-byte caller-id block followed by the message's own
// wire form. The DDS layer never sees message fields; the topic key names the
// message type and MD5.
#include <cstdint>
#include <vector>

struct QUORDDSMsg {
  std::vector<uint8_t> data;
};
