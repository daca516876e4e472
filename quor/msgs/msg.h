#pragma once
// The base of every message that travels on a topic or a service.
//
// A message knows the constants of its class (type name, MD5, definition
// text), writes itself into its wire form (little-endian, unpadded, no tag:
// sender and receiver agree on the type through the topic key) and reads
// itself back, and renders itself as one line of JSON text.
//
// deserialize answers -1 when the bytes given do not hold a whole message of
// the class: a field, a count or an element ran past `size`. It never reads
// outside `size` bytes and never allocates for a count the remaining bytes
// cannot hold. After a failure the object is valid but its fields are not
// meaningful: a receive path that hands messages on MUST drop a message whose
// deserialize failed instead of delivering it half-read.
//
// serialize writes exactly serializedLength() bytes and touches nothing
// after them. It answers -1, writing nothing beyond `size`, when `size` is
// too small for the message. serializedLength saturates at INT_MAX for a
// message that would not fit an int, so a publisher's size check refuses it
// instead of trusting a wrapped small value.
//
// Messages are plain values: copies and moves carry every member,
// `caller_id` included. A message is destroyed as its own class (a member, a
// local, or the object of a shared pointer made for that class), never
// through a pointer to Msg, hence the protected non-virtual destructor.
#include <cstdint>
#include <string>

#include "quor/runtime/export.h"

namespace quor {

namespace std_msgs {
class Header;
}

class QUOR_EXPORT Msg {
 public:
  // Sender of a received message, set by the receive path from the caller-id
  // block before deserialize. Never written to the wire or the JSON text,
  // never cleared by deserialize.
  std::string caller_id;

  virtual int serialize(uint8_t* buffer, int size) const = 0;
  virtual int deserialize(const uint8_t* buffer, int size) = 0;
  virtual int serializedLength() const = 0;
  virtual std::string getType() const = 0;
  virtual std::string getMD5() const = 0;
  virtual std::string getDefinition() const = 0;
  virtual std::string toJson() const = 0;
  // The message's `header` member for the classes that begin with one,
  // otherwise null.
  virtual std_msgs::Header* getHeader();
  // Sets the fields from JSON text (the form toJson writes, read leniently);
  // the base leaves the message unchanged. Errors become one line on
  // standard output; nothing is thrown.
  virtual void fromJson(const std::string& text);

 protected:
  Msg() = default;
  Msg(const Msg&) = default;
  Msg(Msg&&) noexcept = default;
  Msg& operator=(const Msg&) = default;
  Msg& operator=(Msg&&) noexcept = default;
  ~Msg() = default;
};

}  // namespace quor
