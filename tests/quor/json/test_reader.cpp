/*
 * Drives Reader::Read through a string stream and checks what it throws or builds: the exact
 * message and location of each scan and parse error, the nesting limit, number and string forms,
 * member order, locale independence and round trips through Writer. A scan error carries one
 * location, while a parse error carries a begin and an end. The read helper folds both kinds into
 * one Outcome, so tables of cases can compare them. Each Location prints as line:column@offset,
 * with lines and columns counted from zero. For example, a text of two spaces, a line feed and a
 * space ends at 1:1@4.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <clocale>
#include <cmath>
#include <locale>
#include <sstream>
#include <string>

#include "quor/json/elements.h"
#include "quor/json/reader.h"
#include "quor/json/writer.h"
#include "tests/support/comma_locale.h"

using namespace quor::json;

namespace {

// Result of one read. On success kind stays '-' and both locations keep their defaults. A scan
// error copies its single location into both begin and end.
struct Outcome {
  bool ok = false;
  char kind = '-';  // 'S' scan error, 'P' parse error, '-' none
  std::string what;
  Reader::Location begin, end;
};

// Reads into a local Object and copies it to out even when the read threw, so callers can inspect
// the members that were complete before an error. Exceptions other than the two Reader types
// propagate to the test.
Outcome read(const std::string& text, Object* out = nullptr) {
  Object object;
  std::istringstream in(text);
  Outcome r;
  try {
    Reader::Read(object, in);
    r.ok = true;
  } catch (const Reader::ScanException& e) {
    r.kind = 'S';
    r.what = e.what();
    r.begin = r.end = e.location_;
  } catch (const Reader::ParseException& e) {
    r.kind = 'P';
    r.what = e.what();
    r.begin = e.location_begin_;
    r.end = e.location_end_;
  }
  if (out != nullptr) *out = object;
  return r;
}

// The single member "a" of a text that reads.
UnknownElement readA(const std::string& text) {
  // ASSERT macros cannot be used in a function that returns a value, so a failed read is flagged
  // with EXPECT and the lookup of a still runs.
  Object object;
  const Outcome r = read(text, &object);
  EXPECT_TRUE(r.ok) << text << ": " << r.what;
  return object["a"];
}

// Joins all three coordinates into one string, so a mismatch prints them together.
std::string locText(const Reader::Location& l) {
  return std::to_string(l.line) + ":" + std::to_string(l.column) + "@" + std::to_string(l.offset);
}

}  // namespace

TEST(JsonReader, ErrorsWithTheirTextsAndLocations) {
  struct Case {
    std::string text;
    char kind;
    std::string what;
    Reader::Location begin, end;  // a scan error has one location, in begin
  };
  const std::string ff(1, '\xFF');
  // Offsets count bytes from the start of the text, and a parse error's end is one past its token.
  // In {"a":1true} the token true spans offsets 6 to 10.
  const Case kCases[] = {
      {"", 'P', "Unexpected end of token stream", {0, 0, 0}, {0, 0, 0}},
      {"  \n ", 'P', "Unexpected end of token stream", {1, 1, 4}, {1, 1, 4}},
      {"{", 'P', "Unexpected end of token stream", {0, 0, 0}, {0, 1, 1}},
      {"{\"a\":", 'P', "Unexpected end of token stream", {0, 4, 4}, {0, 5, 5}},
      {"[1]", 'P', "Unexpected token: [", {0, 0, 0}, {0, 1, 1}},
      {"{} {}", 'P', "Expected End of token stream; found {", {0, 3, 3}, {0, 4, 4}},
      {"{\"a\":1,}", 'P', "Unexpected token: }", {0, 7, 7}, {0, 8, 8}},
      {"{\"a\" 1}", 'P', "Unexpected token: 1", {0, 5, 5}, {0, 6, 6}},
      {"{\"a\":}", 'P', "Unexpected token: }", {0, 5, 5}, {0, 6, 6}},
      {"{1:2}", 'P', "Unexpected token: 1", {0, 1, 1}, {0, 2, 2}},
      {"{\"a\":[1 2]}", 'P', "Unexpected token: 2", {0, 8, 8}, {0, 9, 9}},
      {"{\"a\":[1,]}", 'P', "Unexpected token: ]", {0, 8, 8}, {0, 9, 9}},
      {"{\"a\":1true}", 'P', "Unexpected token: true", {0, 6, 6}, {0, 10, 10}},
      {"{\"a\":1,\"a\":2}", 'P', "Duplicate object member token: a", {0, 7, 7}, {0, 10, 10}},
      {"{\"a\":1,\"\\u0061\":2}", 'P', "Duplicate object member token: a", {0, 7, 7}, {0, 15, 15}},
      {"{\"a\":1.2.3}", 'P', "Unexpected character in NUMBER token: .", {0, 5, 5}, {0, 10, 10}},
      {"{\"a\":1-2}", 'P', "Unexpected character in NUMBER token: -", {0, 5, 5}, {0, 8, 8}},
      {"{\"a\":1e5e5}", 'P', "Unexpected character in NUMBER token: e", {0, 5, 5}, {0, 10, 10}},
      // Numbers that do not convert are errors, not 0 or the largest double.
      {"{\"a\":-}", 'P', "Unexpected character in NUMBER token: " + ff, {0, 5, 5}, {0, 6, 6}},
      {"{\"a\":1e}", 'P', "Unexpected character in NUMBER token: " + ff, {0, 5, 5}, {0, 7, 7}},
      {"{\"a\":1e+}", 'P', "Unexpected character in NUMBER token: " + ff, {0, 5, 5}, {0, 8, 8}},
      {"{\"a\":1e400}", 'P', "Unexpected character in NUMBER token: " + ff, {0, 5, 5}, {0, 10, 10}},
      {"{\"a\":-1e400}", 'P', "Unexpected character in NUMBER token: " + ff, {0, 5, 5}, {0, 11, 11}},
      {"{\"a\":tru}", 'S', "Expected string: true", {0, 9, 9}, {}},
      {"{\"a\":nul", 'S', "Expected string: null", {0, 8, 8}, {}},
      {"{\"a\":truex}", 'S', "Unexpected character in stream: x", {0, 9, 9}, {}},
      {"{\"a\":x}", 'S', "Unexpected character in stream: x", {0, 5, 5}, {}},
      {"{\"a\":\"abc", 'S', "Expected string: \"", {0, 9, 9}, {}},
      {"{\"a\":\"abc\\", 'S', "Expected string: \"", {0, 10, 10}, {}},
      {"{\"a\":\"\\x\"}", 'S', "Unrecognized escape sequence found in string: \\x", {0, 8, 8}, {}},
      {"{\"a\":\"\\u12g4\"}", 'S', "Unrecognized hexadecimal character found in string: g", {0, 11, 11}, {}},
      {"{\"a\":\"\\u1\n\"}", 'S', "Unrecognized hexadecimal character found in string: \n", {1, 0, 10}, {}},
      {"{\"a\":\"\\u12", 'S', "Unrecognized hexadecimal character found in string: " + ff, {0, 10, 10}, {}},
      {"{\"a\":\"\\ude00\"}", 'S', "Unexpected unicode low surrogate found in string: 0", {0, 12, 12}, {}},
      {"{\"a\":\"\\ud83dx\"}", 'S', "Missing unicode low surrogate in string: x", {0, 13, 13}, {}},
      {"{\"a\":\"\\ud83d\"}", 'S', "Missing unicode low surrogate in string: \"", {0, 12, 12}, {}},
      {"{\"a\":\"\\ud83d\\u0041\"}", 'S', "Missing unicode low surrogate in string: 1", {0, 18, 18}, {}},
      {"{\"a\":\"\\ud83d\\ud83d\"}", 'S', "Missing unicode low surrogate in string: d", {0, 18, 18}, {}},
      {"{\"a\":\"\\ud83d\\n\"}", 'S', "Missing unicode low surrogate in string: n", {0, 14, 14}, {}},
      {"{\"a\":\"\\ud83d\\", 'S', "Missing unicode low surrogate in string: \\", {0, 13, 13}, {}},
      {"{\"a\":\"\\ud83d", 'S', "Expected string: \"", {0, 12, 12}, {}},
      // A raw line feed in a string moves later locations to the next line.
      {"{\"a\":\"x\ny\",\"b\":q}", 'S', "Unexpected character in stream: q", {1, 7, 15}, {}},
      // A scan error wins over a parse error earlier in the text.
      {"{\"a\" 1, \"b\":x}", 'S', "Unexpected character in stream: x", {0, 12, 12}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);

    const Outcome got = read(c.text);

    ASSERT_FALSE(got.ok);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.what, c.what);
    EXPECT_EQ(locText(got.begin), locText(c.begin));
    // The table gives no end for scan errors, so only parse errors compare it.
    if (c.kind == 'P') {
      EXPECT_EQ(locText(got.end), locText(c.end));
    }
  }
}

TEST(JsonReader, NestingBeyondTheLimitIsAParseErrorNotACrash) {
  // Puts the given count of opening brackets, then as many closing ones, as the value of member a.
  const auto nested = [](int arrays) {
    return "{\"a\":" + std::string(static_cast<size_t>(arrays), '[') + std::string(static_cast<size_t>(arrays), ']') +
           "}";
  };
  // The top-level object counts as the first level.
  EXPECT_TRUE(read(nested(Reader::kMaxDepth - 1)).ok);

  const Outcome over = read(nested(Reader::kMaxDepth));
  ASSERT_FALSE(over.ok);
  EXPECT_EQ(over.what, "Too deeply nested token: [");
  // The prefix {"a": takes offsets 0 to 4 and the top-level object is level one. So with kMaxDepth
  // brackets, the last one, at offset 5 + kMaxDepth - 1, is the first to pass the limit.
  const int at = 5 + Reader::kMaxDepth - 1;
  EXPECT_EQ(locText(over.begin), locText({0, at, at}));

  // Far more than any stack holds when each level is a call.
  const Outcome deep = read("{\"a\":" + std::string(200000, '['));
  EXPECT_EQ(deep.what, "Too deeply nested token: [");
  // Here the second { stands where a member name belongs, so the parse fails on that token, not on
  // depth.
  const Outcome deep_objects = read(std::string(200000, '{'));
  EXPECT_EQ(deep_objects.what, "Unexpected token: {");
  std::string members;
  // Each member value opens another object, so depth also grows through objects and not only
  // through arrays.
  for (int i = 0; i < 100000; ++i) members += "{\"a\":";
  EXPECT_EQ(read(members).what, "Too deeply nested token: {");
}

TEST(JsonReader, NumberForms) {
  struct Case {
    const char* token;
    double want;
  };
  // Leading zeros, a trailing point and a point with no integer digits are all accepted. 1e-400
  // underflows to 0, while 1e400 in the error table is rejected.
  const Case kCases[] = {
      {"0", 0.0},
      {"007", 7.0},
      {"1.5e3", 1500.0},
      {"1E-2", 0.01},
      {"1e+2", 100.0},
      {"-12.25", -12.25},
      {"1.", 1.0},
      {"-.5", -0.5},
      {"0.10000000000000000555", 0.1},
      {"1.7976931348623157e308", DBL_MAX},
      {"4.9406564584124654e-324", 4.9406564584124654e-324},
      {"1e-400", 0.0},
      {"18446744073709551615", 18446744073709551615.0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.token);
    UnknownElement a = readA(std::string("{\"a\":") + c.token + "}");
    EXPECT_EQ(a.ConvertTo<Number>().Value(), c.want);
  }
  // -0 compares equal to 0, so its sign bit is checked separately.
  UnknownElement negative_zero = readA("{\"a\":-0}");
  EXPECT_TRUE(std::signbit(negative_zero.ConvertTo<Number>().Value()));
}

using testsupport::CommaPoint;

TEST(JsonReader, NumbersDoNotFollowTheProcessLocale) {
  // Installs a global C++ locale with the CommaPoint facet and keeps the previous one, to restore
  // afterwards.
  const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaPoint));
  // A later setlocale call may overwrite the buffer that setlocale returns, so the name is copied
  // into a string before the C locale changes.
  const std::string old_c = std::setlocale(LC_ALL, nullptr);
  // Stops at the first name the system accepts. If none exists, the C locale stays as it was and
  // only the C++ locale differs.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"}) {
    if (std::setlocale(LC_ALL, name) != nullptr) break;
  }

  UnknownElement a = readA("{\"a\":[0.5,1e-400,1.]}");

  // Both locales are restored right after the read, so only Reader::Read runs under them.
  std::setlocale(LC_ALL, old_c.c_str());
  std::locale::global(previous);
  EXPECT_EQ(a[0].ConvertTo<Number>().Value(), 0.5);
  EXPECT_EQ(a[1].ConvertTo<Number>().Value(), 0.0);
  EXPECT_EQ(a[2].ConvertTo<Number>().Value(), 1.0);
}

TEST(JsonReader, StringEscapesAndRawBytes) {
  struct Case {
    std::string literal;  // between the quotes
    std::string want;
  };
  const Case kCases[] = {
      {"\\\" \\/ \\\\ \\b \\f \\n \\r \\t", "\" / \\ \b \f \n \r \t"},
      {"\\u0041\\u00e9\\u00E9", "A\xC3\xA9\xC3\xA9"},
      {"\\u20ac", "\xE2\x82\xAC"},
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"\\uDBFF\\uDFFF", "\xF4\x8F\xBF\xBF"},
      {"\\u0000\\u0001\\u001f", std::string("\x00\x01\x1f", 3)},
      {"\\u07ff\\u0800\\uffff", "\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      // Raw control bytes, a raw line feed and raw bytes 0x80 and above are
      // kept as they are, valid UTF-8 or not.
      {std::string("\x01\t\n\x7f\xC3\xA9\xFF\x80", 8), std::string("\x01\t\n\x7f\xC3\xA9\xFF\x80", 8)},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.literal);
    UnknownElement a = readA("{\"a\":\"" + c.literal + "\"}");
    EXPECT_EQ(a.ConvertTo<String>().Value(), c.want);
  }
}

TEST(JsonReader, BuildsTheTreeAndKeepsMemberOrder) {
  Object got;
  // Space, tab, carriage return and line feed are all accepted around tokens and at both ends of
  // the text.
  const Outcome r = read(" \t\r\n{ \"z\" : [ true , false , null , \"s\" , -1 , { } , [ ] ] , \"a\":{\"b\":{}} } \n", &got);

  ASSERT_TRUE(r.ok) << r.what;
  Object want;
  want["z"][0] = Boolean(true);
  want["z"][1] = Boolean(false);
  want["z"][2] = Null();
  want["z"][3] = String("s");
  want["z"][4] = Number(-1);
  want["z"][5] = Object();
  want["z"][6] = Array();
  want["a"].ConvertTo<Object>()["b"] = Object();
  EXPECT_TRUE(got == want);
  // z was read before a, so iteration follows text order rather than sorted names.
  EXPECT_EQ(got.Begin()->name, "z");
}

TEST(JsonReader, AddsToTheObjectGivenAndKeepsWhatWasCompleteBeforeAnError) {
  Object sut;
  // A member already in the object stays there and counts toward Size.
  sut["old"] = Number(1);
  std::istringstream in("{\"a\":1,\"b\":[2,x]}");

  // The whole text is scanned before any member is added, so the scan error on x leaves only old.
  EXPECT_THROW(Reader::Read(sut, in), Reader::ScanException);
  EXPECT_EQ(sut.Size(), 1u) << "a scan error comes before any member";

  std::istringstream in2("{\"a\":1,\"b\":[2,}");
  // This text scans cleanly and fails while parsing b, after a is complete. a is added and the
  // unfinished b is not.
  EXPECT_THROW(Reader::Read(sut, in2), Reader::ParseException);
  EXPECT_EQ(sut.Size(), 2u);
  EXPECT_NE(sut.Find("a"), sut.End());
}

TEST(JsonReader, ReadsBackWhatTheWriterWrites) {
  Object doc;
  // These values stress the number text: a fraction with no exact binary form, negative zero, the
  // largest double, the smallest negative subnormal, and 1e21, which the writer prints in exponent
  // form.
  doc["numbers"][0] = Number(0.1);
  doc["numbers"][1] = Number(-0.0);
  doc["numbers"][2] = Number(DBL_MAX);
  doc["numbers"][3] = Number(-4.9406564584124654e-324);
  doc["numbers"][4] = Number(1e21);
  doc["numbers"][5] = Number(123456789.123456789);
  // 17 bytes including an embedded NUL, so the length is explicit. The value mixes short escapes,
  // multibyte UTF-8 and a lone 0xFF byte.
  doc["text"] = String(std::string("\x00\x01\x1f\t\"\\/\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF", 17));
  // Member names go through the same escaping as values.
  doc[std::string("k\x02\n", 3)] = Null();
  doc["nested"].ConvertTo<Object>()["empty"] = Array();
  doc["nested"].ConvertTo<Object>()["flag"] = Boolean(true);
  // Both layouts must read back to a tree equal to doc.
  for (const bool pretty : {false, true}) {
    SCOPED_TRACE(pretty);
    std::stringstream text;
    Writer(text, pretty).Write(doc);
    Object got;

    Reader::Read(got, text);

    EXPECT_TRUE(got == doc) << text.str();
  }
}

TEST(JsonReader, DuplicatesAreFoundInObjectsOfManyMembers) {
  std::string text = "{";
  // Each member ends with a comma, so every text built on this prefix must add a final member and
  // the closing brace.
  for (int i = 0; i < 40; ++i) text += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // m3 repeats a name from early among forty members, not the one just before it.
  const Outcome fresh = read(text + "\"m3\":0}");
  EXPECT_EQ(fresh.what, "Duplicate object member token: m3");

  Object got;
  ASSERT_TRUE(read(text + "\"last\":1}", &got).ok);
  EXPECT_EQ(got.Size(), 41u);

  // Members already in the object given count too.
  Object sut;
  // Twenty members exist before the read. Each text repeats one of them, the first after a new
  // member and the second as its only member.
  for (int i = 0; i < 20; ++i) sut["p" + std::to_string(i)] = Number(i);
  for (const char* doc : {"{\"new\":1,\"p5\":2}", "{\"p19\":2}"}) {
    SCOPED_TRACE(doc);
    std::istringstream in(doc);
    try {
      Reader::Read(sut, in);
      ADD_FAILURE() << "duplicate accepted";
    } catch (const Reader::ParseException& e) {
      // rfind from position 0 matches only at the start, so this checks the message prefix
      // whatever number follows p.
      EXPECT_EQ(std::string(e.what()).rfind("Duplicate object member token: p", 0), 0u) << e.what();
    }
  }
}
