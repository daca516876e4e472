#include "quor/json/number_text.h"

#include <charconv>

namespace quor {
namespace json {

void appendGeneral(std::string& out, double value, int precision) {
  // to_chars formats as printf does in the "C" locale, whatever the locale of
  // the process or of any stream.
  // Precision above 100 adds nothing a double holds and would not fit here.
  char buf[160];
  if (precision > 100) precision = 100;
  const auto r = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::general, precision);
  if (r.ec == std::errc()) out.append(buf, r.ptr);
}

void appendInteger(std::string& out, int64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof(buf), value);
  out.append(buf, r.ptr);
}

void appendInteger(std::string& out, uint64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof(buf), value);
  out.append(buf, r.ptr);
}

}  // namespace json
}  // namespace quor
