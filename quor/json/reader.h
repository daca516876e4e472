#pragma once
// Reads JSON text into a document tree, in two passes: the scanner turns the
// whole input into tokens first, then the parser builds the tree. The top
// level must be an object.
//
// Particulars: strings keep raw control bytes and raw bytes 0x80 and above
// as they are; \u escapes become UTF-8, a surrogate pair one 4-byte
// sequence, and a lone surrogate is an error. Number tokens are scanned
// loosely and must convert whole to a finite double in the "C" form,
// whatever the process locale. Objects and arrays nest at most kMaxDepth
// deep, so no text can exhaust the stack.
//
// Every error is thrown as ScanException or ParseException, with the 0-based
// line, column and byte offset where it happened. Callers catch them where
// they call Read; nothing here catches on their behalf.
#include <istream>
#include <string>
#include <vector>

#include "quor/json/elements.h"
#include "quor/runtime/export.h"

namespace quor {
namespace json {

class QUOR_EXPORT Reader {
 public:
  // Objects and arrays open at once, the top-level object included.
  static constexpr int kMaxDepth = 512;

  struct Location {
    int line = 0;
    int column = 0;
    int offset = 0;
  };

  class ScanException : public Exception {
   public:
    ScanException(const std::string& message, const Location& location)
        : Exception(message), location_(location) {}
    Location location_;
  };

  class ParseException : public Exception {
   public:
    ParseException(const std::string& message, const Location& begin, const Location& end)
        : Exception(message), location_begin_(begin), location_end_(end) {}
    Location location_begin_;
    Location location_end_;
  };

  enum TokenType {
    TOKEN_OBJECT_BEGIN,
    TOKEN_OBJECT_END,
    TOKEN_ARRAY_BEGIN,
    TOKEN_ARRAY_END,
    TOKEN_NEXT_ELEMENT,
    TOKEN_MEMBER_ASSIGN,
    TOKEN_STRING,
    TOKEN_NUMBER,
    TOKEN_BOOLEAN,
    TOKEN_NULL,
  };

  struct Token {
    TokenType type;
    std::string value;
    Location begin;
    Location end;
  };

  // Reads the whole stream and adds the members of its one top-level object
  // to `object` (which is not emptied first). Throws on any error; the
  // members complete before it stay in `object`.
  static void Read(Object& object, std::istream& stream);

  class InputStream;
  class TokenStream;

 private:
  using Tokens = std::vector<Token>;

  static void Scan(Tokens& tokens, InputStream& input);
  static std::string MatchExpectedString(InputStream& input, const std::string& expected);
  static std::string MatchString(InputStream& input);
  static std::string MatchNumber(InputStream& input);

  static void Parse(UnknownElement& element, TokenStream& tokens, int depth);
  static void Parse(Object& object, TokenStream& tokens, int depth);
  static void Parse(Array& array, TokenStream& tokens, int depth);
  static void Parse(Number& number, TokenStream& tokens);
  static const std::string& MatchExpectedToken(TokenType type, TokenStream& tokens);
};

}  // namespace json
}  // namespace quor
