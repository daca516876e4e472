/*
 * Converts a log record to and from its wire form and JSON. The header goes first as an inline
 * nested message, then level, four strings, the line number, the topics array and the two 64-bit
 * ids. serialize, deserialize, serializedLength and the definition text list these in that one
 * order, so a change to any of them must be made in all four. getHeader hands out the embedded
 * header so callers can fill it in place.
 */
#include "quor/msgs/quor_msgs/log.h"

#include "quor/msgs/definition_text.h"
#include "quor/msgs/json_form.h"
#include "quor/msgs/json_read.h"
#include "quor/msgs/wire.h"

namespace quor {
namespace quor_msgs {

int Log::serialize(uint8_t* buffer, int size) const {
  wire::Writer w(buffer, size);
  w.msg(header).num(level).str(name).str(msg).str(file).str(function).num(line).vec(topics).num(pid).num(tid);
  return w.result();
}

int Log::deserialize(const uint8_t* buffer, int size) {
  wire::Reader r(buffer, size);
  r.msg(header).num(level).str(name).str(msg).str(file).str(function).num(line).vec(topics).num(pid).num(tid);
  return r.result();
}

// Fixed parts are 1 byte for level, 4 for line and 8 each for pid and tid. An empty frame_id makes
// the header 16; with four empty strings (4 each) and no topics (4), the total is 16 + 1 + 16 + 4
// + 4 + 8 + 8 = 57.
int Log::serializedLength() const {
  return wire::toLength(wire::length(header) + 1 + wire::length(name) + wire::length(msg) + wire::length(file) +
                        wire::length(function) + 4 + wire::length(topics) + 8 + 8);
}

std::string Log::getType() const { return "quor_msgs/Log"; }
std::string Log::getMD5() const { return "c455707f8997b806ee5cc58566a8ed1c"; }

// The constant lines describe the values of level and add no bytes to the wire form.
std::string Log::getDefinition() const {
  return "byte DEBUG=1\n"
         "byte INFO=2\n"
         "byte WARN=4\n"
         "byte ERROR=8\n"
         "byte FATAL=16\n"
         "std_msgs/Header header\n"
         "byte level\n"
         "string name\n"
         "string msg\n"
         "string file\n"
         "string function\n"
         "uint32 line\n"
         "string[] topics\n"
         "uint64 pid\n"
         "uint64 tid\n" +
         definition_text::nestedBlock("std_msgs/Header", header.getDefinition());
}

std::string Log::toJson() const {
  return json_form::ObjectText()
      .member("header", header)
      .member("level", level)
      .member("name", name)
      .member("msg", msg)
      .member("file", file)
      .member("function", function)
      .member("line", line)
      .member("topics", topics)
      .member("pid", pid)
      .member("tid", tid)
      .finish();
}

void Log::fromJson(const std::string& text) {
  json_read::read(text, [this](json_read::Fields& f) { f.field("header", header).field("level", level).field("name", name).field("msg", msg).field("file", file).field("function", function).field("line", line).field("topics", topics).field("pid", pid).field("tid", tid); });
}

std_msgs::Header* Log::getHeader() { return &header; }

}  // namespace quor_msgs
}  // namespace quor
