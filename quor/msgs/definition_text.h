#pragma once
// Pieces of the definition texts: after a type's own lines comes one block
// per distinct nested message type, in order of first use.
#include <string>

namespace quor {
namespace definition_text {

// A line of 80 '=', the line "MSG: " + type, then that type's own text.
inline std::string nestedBlock(const char* type, const std::string& text) {
  std::string block(80, '=');
  block += "\nMSG: ";
  block += type;
  block += '\n';
  block += text;
  return block;
}

}  // namespace definition_text
}  // namespace quor
