#pragma once
// JSON string literals from byte strings, shared by the message JSON text and
// the JSON writer so both escape alike.
//
// Escaped: backspace, tab, line feed, form feed, carriage return, the quote
// and the backslash; well-formed 2- and 3-byte UTF-8 sequences become \u
// escapes with four lower-case hexadecimal digits. Every other byte (other
// control bytes, 4-byte sequences, stray or cut-short sequences) passes
// through unchanged.
#include <string>

namespace quor {

// A quote, the escaped text, a quote. Keeps no state; safe on any thread.
std::string escapeJsonString(const std::string& text);

namespace json {

// Appends what escapeJsonString returns to `out`, without a temporary.
void appendEscapedString(std::string& out, const std::string& text);

}  // namespace json
}  // namespace quor
