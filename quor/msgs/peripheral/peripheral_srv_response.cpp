/*
 * Converts a peripheral service reply to and from its wire form, JSON and definition text.
 * serialize and deserialize walk id, result and msg in the same order through the wire Writer and
 * Reader, whose sticky failure flag turns any overrun into -1. serializedLength must sum those
 * same fields.
 */
#include "quor/msgs/peripheral/peripheral_srv_response.h"

#include "quor/msgs/json_form.h"
#include "quor/msgs/json_read.h"
#include "quor/msgs/wire.h"

namespace quor {
namespace peripheral {

int PeripheralSrvResponse::serialize(uint8_t* buffer, int size) const {
  wire::Writer w(buffer, size);
  w.num(id).num(result).str(msg);
  return w.result();
}

int PeripheralSrvResponse::deserialize(const uint8_t* buffer, int size) {
  wire::Reader r(buffer, size);
  r.num(id).num(result).str(msg);
  return r.result();
}

// Worked example: id 4, result 1 and msg "ok" give 4 + 1 + (4 + 2) = 11 bytes.
int PeripheralSrvResponse::serializedLength() const { return wire::toLength(4 + 1 + wire::length(msg)); }

std::string PeripheralSrvResponse::getType() const { return "peripheral/PeripheralSrv"; }
std::string PeripheralSrvResponse::getMD5() const { return "b6b6ebf50d9b642a4635c01414c3f2ee"; }
std::string PeripheralSrvResponse::getDefinition() const { return "int8 result\nstring msg\n"; }

std::string PeripheralSrvResponse::toJson() const {
  return json_form::ObjectText().member("result", result).member("msg", msg).finish();
}

void PeripheralSrvResponse::fromJson(const std::string& text) {
  json_read::read(text, [this](json_read::Fields& f) { f.field("result", result).field("msg", msg); });
}

}  // namespace peripheral
}  // namespace quor
