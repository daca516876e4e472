#include "quor/msgs/quor_msgs/get_discovery_info_request.h"

#include "quor/msgs/json_form.h"
#include "quor/msgs/json_read.h"
#include "quor/msgs/wire.h"

namespace quor {
namespace quor_msgs {

int GetDiscoveryInfoRequest::serialize(uint8_t* buffer, int size) const {
  wire::Writer w(buffer, size);
  w.num(id);
  return w.result();
}

int GetDiscoveryInfoRequest::deserialize(const uint8_t* buffer, int size) {
  wire::Reader r(buffer, size);
  r.num(id);
  return r.result();
}

int GetDiscoveryInfoRequest::serializedLength() const { return 4; }

std::string GetDiscoveryInfoRequest::getType() const { return "quor_msgs/GetDiscoveryInfo"; }
std::string GetDiscoveryInfoRequest::getMD5() const { return "f99a4277b416fe4b7604474c82a5e8f8"; }
// Its only field is the request number, which definition texts leave out.
std::string GetDiscoveryInfoRequest::getDefinition() const { return ""; }

std::string GetDiscoveryInfoRequest::toJson() const { return json_form::ObjectText().finish(); }

// Nothing to set, but a text that does not parse is still reported.
void GetDiscoveryInfoRequest::fromJson(const std::string& text) {
  json_read::read(text, [](json_read::Fields&) {});
}

}  // namespace quor_msgs
}  // namespace quor
