#pragma once
// Prints a document tree as JSON text: compactly, with no white space at
// all, or in a pretty layout of one item per line, indented by tabs, with
// " : " between a member's name and value.
//
// Strings are escaped as quor::escapeJsonString does; numbers are written
// with 20 significant digits, enough to carry every double through the
// reader unchanged, and never in the process locale's form. Non-finite
// numbers come out as inf or nan, which no JSON reader accepts.
#include <ostream>
#include <string>

#include "quor/json/elements.h"
#include "quor/runtime/export.h"

namespace quor {
namespace json {

class QUOR_EXPORT Writer : public ConstVisitor {
 public:
  explicit Writer(std::ostream& stream, bool pretty = false) : stream_(&stream), pretty_(pretty) {}

  // Prints one element, nothing before or after it. The caller flushes.
  void Write(const UnknownElement& element) { element.Accept(*this); }

  void Visit(const Null& value) override;
  void Visit(const Boolean& value) override;
  void Visit(const String& value) override;
  void Visit(const Number& value) override;
  void Visit(const Object& value) override;
  void Visit(const Array& value) override;

 private:
  void WriteString(const std::string& value);
  void WriteNumber(double value);
  void WriteObject(const Object& value);
  void WriteArray(const Array& value);
  template <class Container, class WriteItem>
  void WriteContainer(const Container& value, char open, char close, WriteItem write_item);
  void Indent();
  void EndLine();

  std::ostream* stream_;
  bool pretty_;
  int depth_ = 0;
};

}  // namespace json
}  // namespace quor
