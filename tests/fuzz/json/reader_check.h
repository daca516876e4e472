#pragma once
// What the JSON reader fuzzer and its corpus replay check on one input:
//
// - The reader either builds a tree or throws one of its own exceptions,
//   nothing else, and never crashes (the sanitizers watch memory and
//   undefined behaviour, the nesting bound keeps the stack).
// - A tree that was read, written compactly or pretty, reads back equal,
//   unless one of its strings holds a byte sequence the escaper turns into
//   something else (an overlong 2- or 3-byte form, a UTF-16 surrogate coded
//   in UTF-8).
// - The text also goes to the fromJson of one message class (picked by the
//   input's length). Whatever that leaves, its toJson text, when it reads,
//   must settle: read and written again, at most the first round changes it
//   (see checkMessage).
#include <cstdint>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "quor/json/elements.h"
#include "quor/json/reader.h"
#include "quor/json/writer.h"
#include "tests/fuzz/messages/message_roundtrip.h"

namespace jsonfuzz {

// True when escaping `s` and reading it back gives the same bytes: no
// sequence that the escaper writes as a \u escape decodes to other bytes.
inline bool survivesEscaping(const std::string& s) {
  const size_t n = s.size();
  const auto cont = [&s](size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  for (size_t i = 0; i < n; ++i) {
    const unsigned c = static_cast<unsigned char>(s[i]);
    if (c >= 0xC0 && c <= 0xDF && i + 1 < n && cont(i + 1)) {
      if (c < 0xC2) return false;
      i += 1;
    } else if (c >= 0xE0 && c <= 0xEF && i + 2 < n && cont(i + 1) && cont(i + 2)) {
      const unsigned v = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6);
      if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) return false;
      i += 2;
    }
  }
  return true;
}

class SafeStrings : public quor::json::ConstVisitor {
 public:
  bool safe = true;
  void Visit(const quor::json::Null&) override {}
  void Visit(const quor::json::Boolean&) override {}
  void Visit(const quor::json::Number&) override {}
  void Visit(const quor::json::String& s) override { safe = safe && survivesEscaping(s.Value()); }
  void Visit(const quor::json::Object& o) override {
    for (const auto& m : o) {
      safe = safe && survivesEscaping(m.name);
      m.element.Accept(*this);
    }
  }
  void Visit(const quor::json::Array& a) override {
    for (const auto& e : a) e.Accept(*this);
  }
};

// Standard output goes nowhere while fromJson reports errors.
class SilentStdout {
 public:
  SilentStdout() : saved_(std::cout.rdbuf(nullptr)) {}
  ~SilentStdout() {
    std::cout.rdbuf(saved_);
    std::cout.clear();
  }

 private:
  std::streambuf* saved_;
};

inline bool readText(const std::string& text, quor::json::Object* out) {
  std::istringstream in(text);
  try {
    quor::json::Reader::Read(*out, in);
    return true;
  } catch (const quor::json::Exception&) {
    return false;
  }
}

inline bool checkTree(const std::string& text, std::string* why) {
  quor::json::Object doc;
  if (!readText(text, &doc)) return true;
  SafeStrings strings;
  strings.Visit(doc);
  for (const bool pretty : {false, true}) {
    std::ostringstream written;
    quor::json::Writer(written, pretty).Write(doc);
    quor::json::Object again;
    const bool read = readText(written.str(), &again);
    if (strings.safe && (!read || !(again == doc))) {
      *why = std::string(pretty ? "pretty" : "compact") + " text does not read back: " + written.str();
      return false;
    }
  }
  return true;
}

// The toJson text of what fromJson made of `text`, read back and written
// again, must settle after one round: the first round may still round
// uint64 values above 2 to the 53rd through a double and normalise strings
// the escaper rewrites, the second must change nothing.
inline bool checkMessage(const std::string& text, std::string* why) {
  SilentStdout quiet;
  const int index = static_cast<int>(text.size() % msgfuzz::kClassCount);
  std::string before = text;
  for (int pass = 0; pass < 3; ++pass) {
    std::shared_ptr<quor::Msg> sut = msgfuzz::makeMessage(index);
    sut->fromJson(before);
    const std::string after = sut->toJson();
    if (pass == 0) {
      quor::json::Object ignored;
      if (!readText(after, &ignored)) return true;
    } else if (pass == 2 && after != before) {
      *why = sut->getType() + " text changes when read back: " + before + " -> " + after;
      return false;
    }
    before = after;
  }
  return true;
}

inline bool checkInput(const uint8_t* data, size_t size, std::string* why) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    return checkTree(text, why) && checkMessage(text, why);
  } catch (const std::exception& e) {
    *why = std::string("exception escaped: ") + e.what();
    return false;
  }
}

}  // namespace jsonfuzz
