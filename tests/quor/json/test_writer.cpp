/*
 * Checks the text Writer produces: compact and pretty layouts, numbers with twenty significant
 * digits, escaping of strings and member names, and that neither the stream's format flags nor any
 * locale shape the output. Each case writes one element to a fresh string stream through the write
 * helper and compares the whole text.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <locale>
#include <sstream>
#include <string>

#include "quor/json/elements.h"
#include "quor/json/writer.h"
#include "tests/support/comma_locale.h"

using namespace quor::json;

namespace {

// A new stream per call, so no formatting state carries between cases.
std::string write(const UnknownElement& e, bool pretty) {
  std::ostringstream out;
  Writer sut(out, pretty);
  sut.Write(e);
  return out.str();
}

// {"a":1,"b":[true,null]}
Object sample() {
  Object o;
  o["a"] = Number(1);
  o["b"][0] = Boolean(true);
  o["b"][1] = Null();
  return o;
}

}  // namespace

TEST(JsonWriter, CompactAndPrettyLayouts) {
  Object empty_member;
  empty_member["a"] = Object();
  Object empty_array_member;
  empty_array_member["a"] = Array();
  struct Case {
    const char* what;
    UnknownElement doc;
    const char* compact;
    const char* pretty;
  };
  // The pretty layout indents with one tab per level, puts " : " between name and value and one
  // element per line, and ends with no newline. Empty containers stay on one line in both layouts.
  const Case kCases[] = {
      {"sample", sample(), "{\"a\":1,\"b\":[true,null]}",
       "{\n\t\"a\" : 1,\n\t\"b\" : [\n\t\ttrue,\n\t\tnull\n\t]\n}"},
      {"empty object", Object(), "{}", "{}"},
      {"empty array", Array(), "[]", "[]"},
      {"nested empty object", empty_member, "{\"a\":{}}", "{\n\t\"a\" : {}\n}"},
      {"nested empty array", empty_array_member, "{\"a\":[]}", "{\n\t\"a\" : []\n}"},
      {"scalars", Null(), "null", "null"},
      {"false", Boolean(false), "false", "false"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(write(c.doc, false), c.compact);
    EXPECT_EQ(write(c.doc, true), c.pretty);
  }
}

TEST(JsonWriter, NumbersCarryTwentySignificantDigits) {
  struct Case {
    double value;
    const char* want;
  };
  // The cases follow printf's %g choice at precision 20, which uses exponent form once the decimal
  // exponent reaches 20 or drops below -4. So 1e19 is plain and 1e20 is not, 0.0001 is plain and
  // 1e-5 is not, and trailing zeros are dropped.
  const Case kCases[] = {
      {1, "1"},
      {100, "100"},
      {0.5, "0.5"},
      {-0.0, "-0"},
      {0.1, "0.10000000000000000555"},
      {3.14, "3.1400000000000001243"},
      {0.0001, "0.00010000000000000000479"},
      {1e-5, "1.0000000000000000818e-05"},
      {1e21, "1e+21"},
      {4294967295.0, "4294967295"},
      {1e19, "10000000000000000000"},
      {1e20, "1e+20"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(write(Number(c.value), false), c.want);
  }
}

TEST(JsonWriter, StringsAreEscapedLikeMessageText) {
  struct Case {
    std::string value;
    std::string want;
  };
  const Case kCases[] = {
      {"", "\"\""},
      {"\xC3\xA9", "\"\\u00e9\""},
      {"\xE2\x82\xAC", "\"\\u20ac\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xC3", "\"\xC3\""},
      {"\xC3" "A", "\"\xC3" "A\""},
      {"\t/\"\\", "\"\\t/\\\"\\\\\""},
      {std::string("\x01\x00\x1f", 3), "\"\\u0001\\u0000\\u001f\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(write(String(c.value), false), c.want);
    Object named;
    named[c.value] = Null();
    EXPECT_EQ(write(named, false), "{" + c.want + ":null}") << "member names too";
  }
}

TEST(JsonWriter, DoesNotLeaveItsNumberFormOnTheStream) {
  std::ostringstream out;
  Writer sut(out, false);

  sut.Write(String("\xC3\xA9"));
  // Had the writer left hex formatting on the stream, 255 would not print in decimal here.
  out << ' ' << 255;

  EXPECT_EQ(out.str(), "\"\\u00e9\" 255");
}

using testsupport::CommaPoint;

TEST(JsonWriter, NumbersDoNotFollowTheStreamOrProcessLocale) {
  const std::locale comma(std::locale::classic(), new CommaPoint);
  const std::locale previous = std::locale::global(comma);
  std::ostringstream out;
  // The comma locale is both global and imbued on the stream, yet the expected text keeps a point
  // and no digit grouping.
  out.imbue(comma);
  Writer sut(out, false);
  Array doc;
  doc.PushBack(Number(0.5));
  doc.PushBack(Number(1234567));

  sut.Write(doc);

  std::locale::global(previous);
  EXPECT_EQ(out.str(), "[0.5,1234567]");
}
