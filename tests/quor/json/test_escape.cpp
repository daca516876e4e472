/*
 * Tests the JSON string escaper and the number text helpers. escapeJsonString quotes its input and
 * escapes the JSON specials, while appendEscapedString, appendGeneral and appendInteger add text
 * to the end of an existing string.
 */
#include <gtest/gtest.h>

#include <string>

#include "quor/json/escape.h"
#include "quor/json/number_text.h"

TEST(EscapeJsonString, EscapesTheJsonSpecialsAndShortUtf8) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case kCases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {"\"", "\"\\\"\""},
      {"\\", "\"\\\\\""},
      {"/", "\"/\""},
      {std::string("\x01\x0b\x1f\x7f", 4), "\"\\u0001\\u000b\\u001f\x7f\""},
      {std::string("a\0b", 3), "\"a\\u0000b\""},
      {"\xC3\xA9", "\"\\u00e9\""},
      {"\xE2\x82\xAC", "\"\\u20ac\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xC3", "\"\xC3\""},
      {"\xC3" "A", "\"\xC3" "A\""},
      {"\xE2\x82", "\"\xE2\x82\""},
      {"\xE2\x82Z", "\"\xE2\x82Z\""},
      {"\xC0\x80", "\"\\u0000\""},
      {"\xED\xA0\x80", "\"\\ud800\""},
      {"\x80\xBF", "\"\x80\xBF\""},
      {"\xC3\xC3\xA9", "\"\xC3\\u00e9\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quor::escapeJsonString(c.in), c.want);
  }
}

TEST(EscapeJsonString, AppendsAfterWhatIsThere) {
  std::string sut = "x:";

  // The quoted, escaped text goes after the existing "x:", and that prefix is left as it is.
  quor::json::appendEscapedString(sut, "\t");

  EXPECT_EQ(sut, "x:\"\\t\"");
}

TEST(NumberText, GeneralFormatAtAGivenPrecision) {
  struct Case {
    double value;
    int precision;
    const char* want;
  };
  // These follow the %g rule, where exponent notation is used once the decimal exponent reaches
  // the precision. At precision 6, 100000 (exponent 5) stays fixed but 1234567 (exponent 6)
  // becomes 1.23457e+06. At precision 20, 1e19 is printed in full and 1e20 switches to exponent
  // form. Precision 20 also exposes the binary expansion of 0.1.
  const Case kCases[] = {
      {0.5, 6, "0.5"},          {1234567, 6, "1.23457e+06"}, {1e-7, 6, "1e-07"},
      {-0.0, 6, "-0"},          {100000, 6, "100000"},        {1e100, 6, "1e+100"},
      {0.5, 20, "0.5"},         {0.1, 20, "0.10000000000000000555"}, {4294967295.0, 20, "4294967295"},
      {1e19, 20, "10000000000000000000"}, {1e20, 20, "1e+20"}, {1e-5, 20, "1.0000000000000000818e-05"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    std::string sut;
    quor::json::appendGeneral(sut, c.value, c.precision);
    EXPECT_EQ(sut, c.want);
  }
}

TEST(NumberText, IntegersInDecimal) {
  std::string sut;
  quor::json::appendInteger(sut, static_cast<int64_t>(-128));
  sut += ',';
  // This is the largest uint64_t, so the unsigned overload must print it without a sign.
  quor::json::appendInteger(sut, static_cast<uint64_t>(18446744073709551615ULL));
  EXPECT_EQ(sut, "-128,18446744073709551615");
}
