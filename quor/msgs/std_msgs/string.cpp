/*
 * Converts one text to and from its wire form, JSON and definition text. On the wire it is a
 * 4-byte byte count followed by the bytes, with no terminator.
 */
#include "quor/msgs/std_msgs/string.h"

#include "quor/msgs/json_form.h"
#include "quor/msgs/json_read.h"
#include "quor/msgs/wire.h"

namespace quor {
namespace std_msgs {

int String::serialize(uint8_t* buffer, int size) const {
  wire::Writer w(buffer, size);
  w.str(data);
  return w.result();
}

// Returns the bytes it consumed, so any bytes after the text are left for the caller.
int String::deserialize(const uint8_t* buffer, int size) {
  wire::Reader r(buffer, size);
  r.str(data);
  return r.result();
}

// An empty text still takes 4 bytes for its count, and "hi" takes 6.
int String::serializedLength() const { return wire::toLength(wire::length(data)); }

std::string String::getType() const { return "std_msgs/String"; }
std::string String::getMD5() const { return "992ce8a1687cec8c8bd883ec73ca41d1"; }
std::string String::getDefinition() const { return "string data\n"; }

std::string String::toJson() const { return json_form::ObjectText().member("data", data).finish(); }

void String::fromJson(const std::string& text) {
  json_read::read(text, [this](json_read::Fields& f) { f.field("data", data); });
}

}  // namespace std_msgs
}  // namespace quor
