#pragma once
// JSON string literals from byte strings, shared by the message JSON text and
// the JSON writer so both escape alike.
//
// Escaped: backspace, tab, line feed, form feed, carriage return, the quote
// and the backslash by their short forms, the other control bytes 0x00 to
// 0x1F as \u00XX; well-formed 2- and 3-byte UTF-8 sequences become \u
// escapes with four lower-case hexadecimal digits. Every other byte (0x7F,
// 4-byte sequences, stray or cut-short sequences) passes through unchanged.
#include <string>

namespace quor {

// A quote, the escaped text, a quote. Keeps no state; safe on any thread.
std::string escapeJsonString(const std::string& text);

namespace json {

// Appends what escapeJsonString returns to `out`, without a temporary.
void appendEscapedString(std::string& out, const std::string& text);

}  // namespace json
}  // namespace quor
