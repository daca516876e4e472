/*
 * Converts a single time value to and from its wire form, JSON and definition text. On the wire it
 * is seconds then nanoseconds, four bytes each.
 */
#include "quor/msgs/rosgraph_msgs/clock.h"

#include "quor/msgs/json_form.h"
#include "quor/msgs/json_read.h"
#include "quor/msgs/wire.h"

namespace quor {
namespace rosgraph_msgs {

int Clock::serialize(uint8_t* buffer, int size) const {
  wire::Writer w(buffer, size);
  w.time(clock);
  return w.result();
}

int Clock::deserialize(const uint8_t* buffer, int size) {
  wire::Reader r(buffer, size);
  r.time(clock);
  return r.result();
}

// The size is fixed at 8 bytes, the two 4-byte halves of the time, so no length needs summing.
int Clock::serializedLength() const { return 8; }

std::string Clock::getType() const { return "rosgraph_msgs/Clock"; }
std::string Clock::getMD5() const { return "a9c97c1d230cfc112e270351a944ee47"; }
std::string Clock::getDefinition() const { return "time clock\n"; }

std::string Clock::toJson() const { return json_form::ObjectText().member("clock", clock).finish(); }

void Clock::fromJson(const std::string& text) {
  json_read::read(text, [this](json_read::Fields& f) { f.field("clock", clock); });
}

}  // namespace rosgraph_msgs
}  // namespace quor
