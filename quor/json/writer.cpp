/*
 * Prints a document tree as JSON text by visiting each element. Each Visit overload hands its kind
 * to a writer for that kind. Objects and arrays recurse through Write for every item.
 * WriteContainer lays out both container kinds and tracks nesting in depth_, which Indent reads to
 * put one tab per level when pretty. Strings and numbers are formatted into a local buffer first,
 * then written in one call.
 */
#include "quor/json/writer.h"

#include "quor/json/escape.h"
#include "quor/json/number_text.h"

namespace quor {
namespace json {

void Writer::Visit(const Null&) { *stream_ << "null"; }

void Writer::Visit(const Boolean& value) { *stream_ << (value.Value() ? "true" : "false"); }

void Writer::Visit(const String& value) { WriteString(value.Value()); }

void Writer::Visit(const Number& value) { WriteNumber(value.Value()); }

void Writer::Visit(const Object& value) { WriteObject(value); }

void Writer::Visit(const Array& value) { WriteArray(value); }

void Writer::WriteString(const std::string& value) {
  std::string text;
  appendEscapedString(text, value);
  stream_->write(text.data(), static_cast<std::streamsize>(text.size()));
}

void Writer::WriteNumber(double value) {
  std::string text;
  // Twenty significant digits, so 0.1 prints as 0.10000000000000000555 and reads back as the same
  // double.
  appendGeneral(text, value, 20);
  stream_->write(text.data(), static_cast<std::streamsize>(text.size()));
}

void Writer::Indent() {
  if (!pretty_) return;
  for (int i = 0; i < depth_; ++i) stream_->put('\t');
}

void Writer::EndLine() {
  if (pretty_) *stream_ << std::endl;
}

// An array or an object: its items between `open` and `close`, comma
// separated, one to a line and indented when pretty; an empty one is the
// two brackets alone.
template <class Container, class WriteItem>
void Writer::WriteContainer(const Container& value, char open, char close, WriteItem write_item) {
  // An empty container skips EndLine and the depth change, so it prints as [] or {} even when
  // pretty.
  if (value.Empty()) {
    *stream_ << open << close;
    return;
  }
  *stream_ << open;
  EndLine();
  ++depth_;
  for (auto it = value.Begin(); it != value.End();) {
    Indent();
    write_item(*it);
    // The comma follows every item but the last and comes before the line break, so no trailing
    // comma appears.
    if (++it != value.End()) *stream_ << ',';
    EndLine();
  }
  // Depth drops before the closing bracket is indented, so the bracket lines up with the line that
  // opened the container.
  --depth_;
  Indent();
  *stream_ << close;
}

void Writer::WriteArray(const Array& value) {
  WriteContainer(value, '[', ']', [this](const UnknownElement& element) { Write(element); });
}

void Writer::WriteObject(const Object& value) {
  WriteContainer(value, '{', '}', [this](const Object::Member& member) {
    WriteString(member.name);
    *stream_ << (pretty_ ? " : " : ":");
    Write(member.element);
  });
}

}  // namespace json
}  // namespace quor
