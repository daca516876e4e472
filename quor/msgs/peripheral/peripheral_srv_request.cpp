/*
 * Converts the peripheral service request between its fields, wire bytes and JSON text. It has no
 * header, so getHeader stays the base's null. The wire form starts with id, which has no line in
 * the definition text and no JSON member.
 */
#include "quor/msgs/peripheral/peripheral_srv_request.h"

#include "quor/msgs/json_form.h"
#include "quor/msgs/json_read.h"
#include "quor/msgs/wire.h"

namespace quor {
namespace peripheral {

int PeripheralSrvRequest::serialize(uint8_t* buffer, int size) const {
  wire::Writer w(buffer, size);
  // id, 4 bytes, travels only on the wire. toJson omits it, and fromJson leaves it as it was.
  w.num(id).num(dev_type).num(dev_cmd).vec(data);
  return w.result();
}

int PeripheralSrvRequest::deserialize(const uint8_t* buffer, int size) {
  wire::Reader r(buffer, size);
  r.num(id).num(dev_type).num(dev_cmd).vec(data);
  return r.result();
}

// 4 bytes for id and 1 each for dev_type and dev_cmd, then the data array.
int PeripheralSrvRequest::serializedLength() const { return wire::toLength(4 + 1 + 1 + wire::length(data)); }

// The type names the whole service pair, not the request alone.
std::string PeripheralSrvRequest::getType() const { return "peripheral/PeripheralSrv"; }
std::string PeripheralSrvRequest::getMD5() const { return "b6b6ebf50d9b642a4635c01414c3f2ee"; }

std::string PeripheralSrvRequest::getDefinition() const {
  // All these constant lines describe values of dev_type, dev_cmd and data. None of them takes
  // bytes on the wire.
  return "int8 LIGHT_EVT = 1\n"
         "int8 LIGHT_BAT = 2\n"
         "int8 SOUND     = 3\n"
         "int8 POWER_MGR = 5\n"
         "int8 JOYSTICK  = 6\n"
         "int8 DEV_MAX   = 7\n"
         "int8 CTRL_OFF   = 0\n"
         "int8 CTRL_ON    = 1\n"
         "int8 CTRL_CYCLE = 2\n"
         "int8 CTRL_MAX   = 3\n"
         "int8 COLOR_RED   = 1\n"
         "int8 COLOR_BLUE  = 3\n"
         "int8 COLOR_WHITE = 4\n"
         "int8 COLOR_MAX   = 5\n"
         "int8 JS_SETTING = 1\n"
         "int8 JS_CTRL_MODE = 2\n"
         "int8 JS_MAX  = 2\n"
         "int8 dev_type\n"
         "int8 dev_cmd\n"
         "uint8[] data\n";
}

std::string PeripheralSrvRequest::toJson() const {
  return json_form::ObjectText().member("dev_type", dev_type).member("dev_cmd", dev_cmd).member("data", data).finish();
}

void PeripheralSrvRequest::fromJson(const std::string& text) {
  // dev_type and dev_cmd keep the low 8 bits of a 32-bit value, so 300 reads as 44.
  json_read::read(text, [this](json_read::Fields& f) { f.field("dev_type", dev_type).field("dev_cmd", dev_cmd).field("data", data); });
}

}  // namespace peripheral
}  // namespace quor
