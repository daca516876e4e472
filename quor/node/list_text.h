#pragma once
// The node, topic and service list texts, written by the node handles and
// read back into records: both directions of one text, so the writer and
// the reader cannot drift apart.
//
// Every line ends in "\r\n":
//   "Node list (n): "                                   header of a node list
//   " * name"                                           one node
//   "topic [type:type, md5:md5], def:"                  one topic (no header)
//   "Service list (n): "                                header of a service list
//   " * name [type:type, md5:md5]"                      one service
#include <cstddef>
#include <string>
#include <vector>

#include "quor/runtime/export.h"

namespace quor {

// One entry of a topic or service list. `def` stays empty: the lists carry
// no definitions.
struct QUOR_EXPORT ShapeTopicInfo {
  std::string name;
  std::string type;
  std::string md5;
  std::string def;
};

QUOR_EXPORT std::string nodeListHeader(size_t count);
QUOR_EXPORT std::string nodeListLine(const std::string& name);
QUOR_EXPORT std::string topicListLine(const std::string& topic, const std::string& type, const std::string& md5);
QUOR_EXPORT std::string serviceListHeader(size_t count);
QUOR_EXPORT std::string serviceListLine(const std::string& name, const std::string& type, const std::string& md5);

// The pieces of `s` between occurrences of `sep`, searched left to right
// without overlap. Empty pieces stay, except that a separator at the very
// end adds no empty last piece. Empty `s` or `sep`: no pieces.
QUOR_EXPORT std::vector<std::string> topicSplit(const std::string& s, const std::string& sep);

// Appends one record per usable line of `text` to `out`, in line order; `out`
// is never cleared. A line is used when it holds "[type:", a ',', "md5:" and
// a ']': the name precedes "[type:", the type runs from there to the line's
// first ',', the md5 from its first "md5:" to its first ']' (to the end of
// the line when that mark comes first), each trimmed of blanks and line
// ends. Headings and blank lines are skipped.
QUOR_EXPORT void parseTopicList(const std::string& text, std::vector<ShapeTopicInfo>& out);

}  // namespace quor
