#include "quor/json/escape.h"

namespace quor {
namespace json {
namespace {

// UTF-8 continuation bytes have the bit pattern 10xxxxxx.
bool isContinuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

void appendUnicodeEscape(std::string& out, unsigned value) {
  static const char kHex[] = "0123456789abcdef";
  char e[6] = {'\\', 'u', kHex[(value >> 12) & 0xF], kHex[(value >> 8) & 0xF], kHex[(value >> 4) & 0xF],
               kHex[value & 0xF]};
  out.append(e, sizeof(e));
}

}  // namespace

void appendEscapedString(std::string& out, const std::string& text) {
  const size_t n = text.size();
  // Room for the text and its two quotes; escapes may still grow the string beyond this.
  out.reserve(out.size() + n + 2);
  out += '"';
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0xC0 && c <= 0xDF && i + 1 < n && isContinuation(static_cast<unsigned char>(text[i + 1]))) {
      const unsigned c1 = static_cast<unsigned char>(text[i + 1]);
      appendUnicodeEscape(out, ((c & 0x1Fu) << 6) | (c1 & 0x3Fu));
      i += 1;
      continue;
    }
    if (c >= 0xE0 && c <= 0xEF && i + 2 < n && isContinuation(static_cast<unsigned char>(text[i + 1])) &&
        isContinuation(static_cast<unsigned char>(text[i + 2]))) {
      const unsigned c1 = static_cast<unsigned char>(text[i + 1]);
      const unsigned c2 = static_cast<unsigned char>(text[i + 2]);
      appendUnicodeEscape(out, ((c & 0x0Fu) << 12) | ((c1 & 0x3Fu) << 6) | (c2 & 0x3Fu));
      i += 2;
      continue;
    }
    switch (c) {
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      case 0x22: out += "\\\""; break;
      case 0x5C: out += "\\\\"; break;
      default:
        // A raw control byte is not allowed inside a JSON string; the
        // reader turns the escape back into the same byte.
        if (c < 0x20) {
          appendUnicodeEscape(out, c);
        } else {
          out += static_cast<char>(c);
        }
        break;
    }
  }
  out += '"';
}

}  // namespace json

std::string escapeJsonString(const std::string& text) {
  std::string out;
  json::appendEscapedString(out, text);
  return out;
}

}  // namespace quor
