#pragma once
// The SDK's own lines on standard output. Programs often read them through
// a pipe, where stdio would hold them back in its buffer: every line goes out
// whole and is flushed at once.
#include <string>

namespace kestsdk {

// Writes `text` as it stands (the caller ends it with "\n") and flushes.
void printText(const std::string& text);

// printf-style formatting, then as printText.
void printFormatted(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kestsdk
