/*
 * Converts one endpoint record to and from its wire form, JSON and definition text. serialize and
 * deserialize each split the twelve fields across two chained statements that share one Writer or
 * Reader, so the position and sticky failure flag carry from the first statement to the second.
 * serializedLength sums the same fields in the same order. The channel-number constants appear
 * only in the definition text and take no wire bytes.
 */
#include "quor/msgs/quor_msgs/topic_info.h"

#include "quor/msgs/json_form.h"
#include "quor/msgs/json_read.h"
#include "quor/msgs/wire.h"

namespace quor {
namespace quor_msgs {

int TopicInfo::serialize(uint8_t* buffer, int size) const {
  wire::Writer w(buffer, size);
  w.num(topic_id).str(topic_name).str(message_type).str(md5sum).num(buffer_size).flag(negotiated).str(node);
  // This chain continues on the same Writer. If the first chain ran out of room, these calls do
  // nothing and result() still answers -1.
  w.str(definition).flag(latch).flag(reliable).num(queue_size).num(enabled);
  return w.result();
}

int TopicInfo::deserialize(const uint8_t* buffer, int size) {
  wire::Reader r(buffer, size);
  r.num(topic_id).str(topic_name).str(message_type).str(md5sum).num(buffer_size).flag(negotiated).str(node);
  r.str(definition).flag(latch).flag(reliable).num(queue_size).num(enabled);
  return r.result();
}

int TopicInfo::serializedLength() const {
  // The fixed parts are topic_id 4, buffer_size 4, negotiated 1, latch 1, reliable 1, queue_size 4
  // and enabled 4, which makes 19. With all five strings empty (4 bytes each), the record takes 39
  // bytes.
  return wire::toLength(4 + wire::length(topic_name) + wire::length(message_type) + wire::length(md5sum) + 4 + 1 +
                        wire::length(node) + wire::length(definition) + 1 + 1 + 4 + 4);
}

std::string TopicInfo::getType() const { return "quor_msgs/TopicInfo"; }
std::string TopicInfo::getMD5() const { return "567256ed4d5848e1d4168b3a242e6ab4"; }

// The constant lines mirror the class's channel numbers and carry no wire bytes; only the field
// lines after them describe the wire form.
std::string TopicInfo::getDefinition() const {
  return "uint32 ID_PUBLISHER=0\n"
         "uint32 ID_SUBSCRIBER=1\n"
         "uint32 ID_SERVICE_SERVER=2\n"
         "uint32 ID_SERVICE_CLIENT=4\n"
         "uint32 ID_QUORTOPIC_REQUEST=6\n"
         "uint32 ID_REMOVE_PUBLISHER=7\n"
         "uint32 ID_REMOVE_SUBSCRIBER=8\n"
         "uint32 ID_REMOVE_SERVICE_SERVER=9\n"
         "uint32 ID_REMOVE_SERVICE_CLIENT=11\n"
         "uint32 ID_QUORSERVICE_REQUEST=13\n"
         "uint32 ID_LOG=14\n"
         "uint32 ID_TIME=15\n"
         "uint32 ID_NEGOTIATED=16\n"
         "uint32 ID_SESSION_ID=17\n"
         "uint32 ID_ASHMEM_INFO=18\n"
         "uint32 ID_DIAG=19\n"
         "uint32 topic_id\n"
         "string topic_name\n"
         "string message_type\n"
         "string md5sum\n"
         "int32 buffer_size\n"
         "bool negotiated\n"
         "string node\n"
         "string definition\n"
         "bool latch\n"
         "bool reliable\n"
         "int32 queue_size\n"
         "int32 enabled\n";
}

std::string TopicInfo::toJson() const {
  return json_form::ObjectText()
      .member("topic_id", topic_id)
      .member("topic_name", topic_name)
      .member("message_type", message_type)
      .member("md5sum", md5sum)
      .member("buffer_size", buffer_size)
      .member("negotiated", negotiated)
      .member("node", node)
      .member("definition", definition)
      .member("latch", latch)
      .member("reliable", reliable)
      .member("queue_size", queue_size)
      .member("enabled", enabled)
      .finish();
}

void TopicInfo::fromJson(const std::string& text) {
  json_read::read(text, [this](json_read::Fields& f) { f.field("topic_id", topic_id).field("topic_name", topic_name).field("message_type", message_type).field("md5sum", md5sum).field("buffer_size", buffer_size).field("negotiated", negotiated).field("node", node).field("definition", definition).field("latch", latch).field("reliable", reliable).field("queue_size", queue_size).field("enabled", enabled); });
}

}  // namespace quor_msgs
}  // namespace quor
