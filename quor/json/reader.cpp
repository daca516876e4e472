/*
 * Parses JSON text into an Object in two passes. Read first takes the whole stream into one
 * string; Scan then turns that string into a vector of tokens, each with a begin and end location.
 * The recursive Parse overloads walk these tokens through a TokenStream, converting each target
 * element to the kind that the next token calls for. Scanning errors throw ScanException at the
 * current input location, and grammar errors throw ParseException with the span of the offending
 * token. The top level has to be one object with nothing after it, nesting is bounded by
 * kMaxDepth, and duplicate member names are rejected.
 */
#include "quor/json/reader.h"

#include <charconv>
#include <climits>
#include <locale>
#include <sstream>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace quor {
namespace json {

// The input, read whole before scanning, with the location of the next byte.
class Reader::InputStream {
 public:
  // Keeps a reference to text, which must outlive the stream; Read holds both as locals.
  explicit InputStream(const std::string& text) : text_(text) {}

  bool EOS() const { return pos_ >= text_.size(); }
  // Only when !EOS().
  char Peek() const { return text_[pos_]; }
  // No end check here: callers test EOS first.
  char Get() {
    const char c = text_[pos_++];
    Count(c);
    return c;
  }
  // Appends the bytes up to the next quote or backslash (or the end) to
  // `out` at once: the plain run of a string.
  void GetPlainRun(std::string& out) {
    // Scans from pos_ to the first quote or backslash, counting each byte so lines and columns
    // stay right, then copies the whole run in one append.
    size_t end = pos_;
    while (end < text_.size() && text_[end] != '"' && text_[end] != '\\') Count(text_[end++]);
    out.append(text_, pos_, end - pos_);
    pos_ = end;
  }
  const Location& GetLocation() const { return location_; }

 private:
  // Offset and column count bytes, so each byte of a multibyte UTF-8 character advances the
  // column; a newline moves to the next line and resets the column to 0.
  void Count(char c) {
    // Past INT_MAX bytes the location stops counting rather than overflow.
    if (location_.offset == INT_MAX) return;
    ++location_.offset;
    if (c == '\n') {
      ++location_.line;
      location_.column = 0;
    } else {
      ++location_.column;
    }
  }

  const std::string& text_;
  size_t pos_ = 0;
  Location location_;
};

// Hands the scanned tokens to the parser one at a time. Peek and Get throw at the end instead of
// returning a sentinel, so every parse step fails with a located error on truncated input.
class Reader::TokenStream {
 public:
  // `input_end` locates running out of tokens when there were none at all.
  TokenStream(Tokens& tokens, const Location& input_end) : tokens_(tokens), input_end_(input_end) {}

  bool EOS() const { return pos_ >= tokens_.size(); }
  Token& Peek() {
    if (EOS()) {
      if (tokens_.empty()) throw ParseException("Unexpected end of token stream", input_end_, input_end_);
      // With tokens present, the error spans the last one; for input "{" alone it points at the
      // brace.
      const Token& last = tokens_.back();
      throw ParseException("Unexpected end of token stream", last.begin, last.end);
    }
    return tokens_[pos_];
  }
  Token& Get() {
    Token& token = Peek();
    ++pos_;
    return token;
  }

 private:
  Tokens& tokens_;
  size_t pos_ = 0;
  Location input_end_;
};

namespace {

// Up to this many members a duplicate name is found by scanning the object.
constexpr size_t kLinearMembers = 16;

// Besides JSON's four whitespace bytes, vertical tab and form feed are also skipped between
// tokens.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Only gathers candidate bytes; a malformed run such as "1-2" or "--" still becomes a token, and
// convertNumber rejects it later.
bool isNumberByte(char c) { return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+'; }

// Answers -1 for a non-hex byte, which MatchString turns into a ScanException.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Example: 0x20AC gives E2 82 AC, and 0x1F600 gives F0 9F 98 80.
void appendUtf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Converts a whole number token as the standard formatted extraction does in
// the "C" locale. Fails, naming the byte where the extraction stopped (0xFF
// when it failed), unless the extraction both consumed the whole text and
// gave a finite value: "-", "1e" and "1e400" are errors, not 0 or DBL_MAX.
bool convertNumber(const std::string& text, double* value, char* stop) {
  const char* end = text.data() + text.size();
  // from_chars ignores the locale; the text has to be consumed to its last byte for a success
  // here.
  const auto r = std::from_chars(text.data(), end, *value);
  if (r.ec == std::errc() && r.ptr == end) return true;
  // What from_chars refuses (trailing bytes, a cut-short exponent, a value
  // out of range) gets the extraction itself, which stops at the same byte
  // and reads an underflow as 0 or a denormal.
  std::istringstream in(text);
  // With the classic locale, a global locale that has a comma decimal point cannot change how
  // "0.5" is read.
  in.imbue(std::locale::classic());
  in >> *value;
  // Example: "1-2" reads 1 and stops at '-', which is not the end, so '-' becomes the reported
  // byte.
  if (in.eof() && !in.fail()) return true;
  // On a stream whose extraction failed, peek answers eof, so a failed conversion reports 0xFF.
  const int next = in.peek();
  *stop = next == std::char_traits<char>::eof() ? '\xFF' : static_cast<char>(next);
  return false;
}

}  // namespace

void Reader::Read(Object& object, std::istream& stream) {
  std::string text;
  char chunk[65536];
  // When the last chunk is partial, read fails but gcount is still positive, so the condition
  // keeps those final bytes.
  while (stream.read(chunk, sizeof(chunk)) || stream.gcount() > 0) {
    text.append(chunk, static_cast<size_t>(stream.gcount()));
  }
  InputStream input(text);
  Tokens tokens;
  Scan(tokens, input);
  // For empty or all-whitespace input there are no tokens, and the end-of-stream error is placed
  // at the end of the input.
  TokenStream token_stream(tokens, input.GetLocation());
  // The top-level object counts as depth 1.
  Parse(object, token_stream, 1);
  // Tokens left after the object are an error; for example, "{} 1" reports the 1.
  if (!token_stream.EOS()) {
    const Token& token = token_stream.Peek();
    throw ParseException("Expected End of token stream; found " + token.value, token.begin, token.end);
  }
}

// Whitespace between tokens is skipped; the first byte of a token picks its kind, and the matching
// function consumes the rest of it.
void Reader::Scan(Tokens& tokens, InputStream& input) {
  while (true) {
    while (!input.EOS() && isSpace(input.Peek())) input.Get();
    if (input.EOS()) return;
    Token token;
    token.begin = input.GetLocation();
    const char c = input.Peek();
    switch (c) {
      case '{': token.type = TOKEN_OBJECT_BEGIN; token.value = MatchExpectedString(input, "{"); break;
      case '}': token.type = TOKEN_OBJECT_END; token.value = MatchExpectedString(input, "}"); break;
      case '[': token.type = TOKEN_ARRAY_BEGIN; token.value = MatchExpectedString(input, "["); break;
      case ']': token.type = TOKEN_ARRAY_END; token.value = MatchExpectedString(input, "]"); break;
      case ',': token.type = TOKEN_NEXT_ELEMENT; token.value = MatchExpectedString(input, ","); break;
      case ':': token.type = TOKEN_MEMBER_ASSIGN; token.value = MatchExpectedString(input, ":"); break;
      case '"': token.type = TOKEN_STRING; token.value = MatchString(input); break;
      // The whole word must follow the first letter, so "tru" throws here; "truex" scans as true
      // and then fails on the x.
      case 't': token.type = TOKEN_BOOLEAN; token.value = MatchExpectedString(input, "true"); break;
      case 'f': token.type = TOKEN_BOOLEAN; token.value = MatchExpectedString(input, "false"); break;
      case 'n': token.type = TOKEN_NULL; token.value = MatchExpectedString(input, "null"); break;
      default:
        // Only '-' or a digit starts a number, so "+1" and ".5" throw here.
        if (c == '-' || (c >= '0' && c <= '9')) {
          token.type = TOKEN_NUMBER;
          token.value = MatchNumber(input);
          break;
        }
        throw ScanException(std::string("Unexpected character in stream: ") + c, input.GetLocation());
    }
    token.end = input.GetLocation();
    tokens.push_back(std::move(token));
  }
}

// The reported location lies past the mismatched byte, because Get has already counted it.
std::string Reader::MatchExpectedString(InputStream& input, const std::string& expected) {
  for (const char want : expected) {
    if (input.EOS() || input.Get() != want) {
      throw ScanException("Expected string: " + expected, input.GetLocation());
    }
  }
  return expected;
}

std::string Reader::MatchString(InputStream& input) {
  MatchExpectedString(input, "\"");
  std::string value;
  // A high surrogate waiting for its low half; 0 when none.
  unsigned high = 0;
  const auto missingLow = [&input](char c) {
    return ScanException(std::string("Missing unicode low surrogate in string: ") + c, input.GetLocation());
  };
  while (!input.EOS() && input.Peek() != '"') {
    if (high == 0) {
      input.GetPlainRun(value);
      if (input.EOS() || input.Peek() == '"') break;
    }
    const char c = input.Get();
    if (c != '\\') {
      if (high != 0) throw missingLow(c);
      value += c;
      continue;
    }
    // A backslash as the last input byte ends the loop, and the closing-quote match then throws on
    // the exhausted input.
    if (input.EOS()) {
      if (high != 0) throw missingLow(c);
      value += c;
      break;
    }
    const char escape = input.Get();
    if (high != 0 && escape != 'u') throw missingLow(escape);
    switch (escape) {
      case '"': value += '"'; break;
      case '/': value += '/'; break;
      case '\\': value += '\\'; break;
      case 'b': value += '\b'; break;
      case 'f': value += '\f'; break;
      case 'n': value += '\n'; break;
      case 'r': value += '\r'; break;
      case 't': value += '\t'; break;
      case 'u': {
        unsigned code = 0;
        char digit = 0;
        for (int i = 0; i < 4; ++i) {
          digit = input.EOS() ? '\xFF' : input.Get();
          const int v = hexValue(digit);
          if (v < 0) {
            throw ScanException(std::string("Unrecognized hexadecimal character found in string: ") + digit,
                                input.GetLocation());
          }
          // Example: the digits 00e9 build 0xE9, which is appended as C3 A9.
          code = (code << 4) | static_cast<unsigned>(v);
        }
        const bool is_low = code >= 0xDC00 && code <= 0xDFFF;
        if (high != 0) {
          if (!is_low) throw missingLow(digit);
          appendUtf8(value, 0x10000 + ((high & 0x3FF) << 10) + (code & 0x3FF));
          high = 0;
        } else if (code >= 0xD800 && code <= 0xDBFF) {
          // Nothing is appended yet; the pair is written once its low half arrives.
          high = code;
        } else if (is_low) {
          throw ScanException(std::string("Unexpected unicode low surrogate found in string: ") + digit,
                              input.GetLocation());
        } else {
          appendUtf8(value, code);
        }
        break;
      }
      default:
        throw ScanException(std::string("Unrecognized escape sequence found in string: \\") + escape,
                            input.GetLocation());
    }
  }
  // A high surrogate still waiting at the closing quote throws here; at end of input, the quote
  // match below throws instead.
  if (high != 0 && !input.EOS()) throw missingLow('"');
  MatchExpectedString(input, "\"");
  return value;
}

// Takes the longest run of number bytes without checking its form; Parse(Number&) validates it.
std::string Reader::MatchNumber(InputStream& input) {
  std::string value;
  while (!input.EOS() && isNumberByte(input.Peek())) value += input.Get();
  return value;
}

// Dispatches on the next token without consuming it. ConvertTo replaces whatever kind the element
// held before, and containers receive the depth so they can check it themselves.
void Reader::Parse(UnknownElement& element, TokenStream& tokens, int depth) {
  Token& token = tokens.Peek();
  switch (token.type) {
    // Each nested container adds one level: an array inside the top-level object is at depth 2.
    case TOKEN_OBJECT_BEGIN: Parse(element.ConvertTo<Object>(), tokens, depth + 1); break;
    case TOKEN_ARRAY_BEGIN: Parse(element.ConvertTo<Array>(), tokens, depth + 1); break;
    case TOKEN_STRING:
      // A string token is read once; its text moves into the tree.
      element.ConvertTo<String>().Value() = std::move(tokens.Get().value);
      break;
    case TOKEN_NUMBER: Parse(element.ConvertTo<Number>(), tokens); break;
    // The token text is either true or false, so comparing it with "true" gives the value.
    case TOKEN_BOOLEAN: element.ConvertTo<Boolean>().Value() = MatchExpectedToken(TOKEN_BOOLEAN, tokens) == "true"; break;
    case TOKEN_NULL:
      element.ConvertTo<Null>();
      MatchExpectedToken(TOKEN_NULL, tokens);
      break;
    // A structural token where a value belongs throws; for example, "[,1]" fails at the comma.
    default: throw ParseException("Unexpected token: " + token.value, token.begin, token.end);
  }
}

namespace {

// Throws before descending further, which bounds the recursion depth at Reader::kMaxDepth.
void checkDepth(const Reader::Token& token, int depth) {
  if (depth > Reader::kMaxDepth) {
    throw Reader::ParseException("Too deeply nested token: " + token.value, token.begin, token.end);
  }
}

}  // namespace

void Reader::Parse(Object& object, TokenStream& tokens, int depth) {
  checkDepth(tokens.Peek(), depth);
  // Names of the members so far, once the object has too many for a scan
  // per member; they view the names inside the list, which never move.
  std::unordered_set<std::string_view> names;
  MatchExpectedToken(TOKEN_OBJECT_BEGIN, tokens);
  // At the end of the stream the member loop is skipped, and the closing-brace match below throws
  // end-of-stream.
  if (!tokens.EOS() && tokens.Peek().type != TOKEN_OBJECT_END) {
    while (true) {
      const Token& name = tokens.Get();
      // Names must be string tokens; {1:2} fails at the 1, and a trailing comma in {"a":1,} fails
      // at the brace.
      if (name.type != TOKEN_STRING) throw ParseException("Unexpected token: " + name.value, name.begin, name.end);
      MatchExpectedToken(TOKEN_MEMBER_ASSIGN, tokens);
      Object::Member member(name.value);
      // The same depth is passed on, because element parsing adds one level only when the value is
      // itself a container.
      Parse(member.element, tokens, depth);
      bool duplicate;
      // Below 16 members each check is a scan. From then on, the set is built once from all the
      // existing names and kept in step, so each later check is a hash lookup.
      if (object.Size() < kLinearMembers) {
        duplicate = object.Find(member.name) != object.End();
      } else {
        // Once built, the set holds at least 16 names, so an empty set can only mean it has not
        // been built yet.
        if (names.empty()) {
          for (const Object::Member& m : object) names.insert(m.name);
        }
        duplicate = names.count(member.name) != 0;
      }
      // Reported at the repeated name, after its value has been parsed; in {"a":1,"a":2} this is
      // the second "a".
      if (duplicate) throw ParseException("Duplicate object member token: " + name.value, name.begin, name.end);
      const auto added = object.AppendUnchecked(std::move(member));
      // The view refers to the name inside the list node, which stays in place as later members
      // are appended.
      if (!names.empty()) names.insert(added->name);
      // Without a comma the object must close, so {"a":1 "b":2} fails at "b" in the closing-brace
      // match.
      if (tokens.EOS() || tokens.Peek().type != TOKEN_NEXT_ELEMENT) break;
      tokens.Get();
    }
  }
  MatchExpectedToken(TOKEN_OBJECT_END, tokens);
}

void Reader::Parse(Array& array, TokenStream& tokens, int depth) {
  checkDepth(tokens.Peek(), depth);
  MatchExpectedToken(TOKEN_ARRAY_BEGIN, tokens);
  if (!tokens.EOS() && tokens.Peek().type != TOKEN_ARRAY_END) {
    while (true) {
      // Each element starts as a Null appended to the array and is filled in place; "[1,]" fails
      // because ']' is not a value.
      Parse(array.Append(), tokens, depth);
      if (tokens.EOS() || tokens.Peek().type != TOKEN_NEXT_ELEMENT) break;
      tokens.Get();
    }
  }
  MatchExpectedToken(TOKEN_ARRAY_END, tokens);
}

void Reader::Parse(Number& number, TokenStream& tokens) {
  // The token is taken before it is consumed so that an error can still report its span.
  const Token& token = tokens.Peek();
  const std::string& text = MatchExpectedToken(TOKEN_NUMBER, tokens);
  char stop = 0;
  if (!convertNumber(text, &number.Value(), &stop)) {
    throw ParseException(std::string("Unexpected character in NUMBER token: ") + stop, token.begin, token.end);
  }
}

// Consumes the token even when the type is wrong. The returned reference points into the token
// vector, which lives as long as Read's local.
const std::string& Reader::MatchExpectedToken(TokenType type, TokenStream& tokens) {
  const Token& token = tokens.Get();
  if (token.type != type) throw ParseException("Unexpected token: " + token.value, token.begin, token.end);
  return token.value;
}

}  // namespace json
}  // namespace quor
