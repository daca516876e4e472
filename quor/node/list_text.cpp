/*
 * Writes the node, topic and service list lines and parses topic and service lines back into
 * records. Topic and service lines share the " [type:…, md5:…]" fragment from typeAndMd5, which is
 * what the parser looks for. parseTopicList splits the text on "\r\n", keeps lines holding all
 * four marks, and cuts the name, type and md5 out between them.
 */
#include "quor/node/list_text.h"

#include <utility>

namespace quor {

namespace {

constexpr const char* kLineEnd = "\r\n";
// Includes '\n' and '\r', so trimming also strips stray line ends.
constexpr const char* kBlanks = " \t\f\v\n\r";
constexpr const char* kTypeMark = "[type:";
constexpr const char* kMd5Mark = "md5:";

std::string trimmed(const std::string& s) {
  const size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string::npos) return std::string();
  const size_t last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

// From `from` up to `end`; to the end of the line when `end` lies before
// `from` (a name holding ',' or ']' ahead of the marks).
std::string between(const std::string& line, size_t from, size_t end) {
  // Example: in "a,b [type:T, md5:M]" the first ',' is at 1 but the type starts at 10, so the type
  // becomes "T, md5:M]".
  if (end < from) return line.substr(from);
  return line.substr(from, end - from);
}

std::string typeAndMd5(const std::string& type, const std::string& md5) {
  return std::string(" [type:") + type + ", md5:" + md5 + "]";
}

}  // namespace

std::string nodeListHeader(size_t count) { return "Node list (" + std::to_string(count) + "): " + kLineEnd; }

std::string nodeListLine(const std::string& name) { return " * " + name + kLineEnd; }

std::string topicListLine(const std::string& topic, const std::string& type, const std::string& md5) {
  // No " * " prefix, unlike service lines; the trailing ", def:" lies after ']' and is ignored by
  // the parser.
  return topic + typeAndMd5(type, md5) + ", def:" + kLineEnd;
}

std::string serviceListHeader(size_t count) {
  return "Service list (" + std::to_string(count) + "): " + kLineEnd;
}

std::string serviceListLine(const std::string& name, const std::string& type, const std::string& md5) {
  return " * " + name + typeAndMd5(type, md5) + kLineEnd;
}

std::vector<std::string> topicSplit(const std::string& s, const std::string& sep) {
  std::vector<std::string> pieces;
  if (s.empty() || sep.empty()) return pieces;
  size_t start = 0;
  // Stopping once start reaches the end drops the empty piece after a final separator:
  // "a\r\nb\r\n" gives "a","b", while "a\r\n\r\nb" gives "a","","b".
  while (start < s.size()) {
    const size_t at = s.find(sep, start);
    if (at == std::string::npos) {
      pieces.push_back(s.substr(start));
      return pieces;
    }
    pieces.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  return pieces;
}

void parseTopicList(const std::string& text, std::vector<ShapeTopicInfo>& out) {
  // Headers such as "Node list (2): " hold no "[type:" and are skipped below.
  for (const std::string& line : topicSplit(text, kLineEnd)) {
    const size_t type_at = line.find(kTypeMark);
    const size_t comma = line.find(',');
    const size_t md5_at = line.find(kMd5Mark);
    const size_t close = line.find(']');
    if (type_at == std::string::npos || comma == std::string::npos || md5_at == std::string::npos ||
        close == std::string::npos) {
      continue;
    }
    ShapeTopicInfo entry;
    entry.name = trimmed(line.substr(0, type_at));
    entry.type = trimmed(between(line, type_at + std::char_traits<char>::length(kTypeMark), comma));
    entry.md5 = trimmed(between(line, md5_at + std::char_traits<char>::length(kMd5Mark), close));
    out.push_back(std::move(entry));
  }
}

}  // namespace quor
