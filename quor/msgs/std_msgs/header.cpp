/*
 * Converts a header to and from its wire form, JSON and definition text. The order is seq, then
 * the stamp as seconds and nanoseconds, then frame_id as a counted string. Messages that carry a
 * header write this same form inline through the Writer's msg call.
 */
#include "quor/msgs/std_msgs/header.h"

#include "quor/msgs/json_form.h"
#include "quor/msgs/json_read.h"
#include "quor/msgs/wire.h"

namespace quor {
namespace std_msgs {

int Header::serialize(uint8_t* buffer, int size) const {
  wire::Writer w(buffer, size);
  w.num(seq).time(stamp).str(frame_id);
  return w.result();
}

int Header::deserialize(const uint8_t* buffer, int size) {
  wire::Reader r(buffer, size);
  r.num(seq).time(stamp).str(frame_id);
  return r.result();
}

// The 12 bytes are seq plus the 8-byte stamp, so a frame_id of "map" gives 12 + 4 + 3 = 19.
int Header::serializedLength() const { return wire::toLength(12 + wire::length(frame_id)); }

std::string Header::getType() const { return "std_msgs/Header"; }
std::string Header::getMD5() const { return "2176decaecbce78abc3b96ef049fabed"; }
std::string Header::getDefinition() const { return "uint32 seq\ntime stamp\nstring frame_id\n"; }

std::string Header::toJson() const {
  return json_form::ObjectText().member("seq", seq).member("stamp", stamp).member("frame_id", frame_id).finish();
}

void Header::fromJson(const std::string& text) {
  json_read::read(text, [this](json_read::Fields& f) { f.field("seq", seq).field("stamp", stamp).field("frame_id", frame_id); });
}

}  // namespace std_msgs
}  // namespace quor
