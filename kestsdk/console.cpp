#include "kestsdk/console.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace kestsdk {

void printText(const std::string& text) {
  // One fwrite per line: stdio locks the stream for the call, so lines from
  // several threads never interleave.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void printFormatted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int needed = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (needed < 0) {
    va_end(again);
    return;
  }
  std::vector<char> buffer(static_cast<size_t>(needed) + 1);
  std::vsnprintf(buffer.data(), buffer.size(), format, again);
  va_end(again);
  printText(std::string(buffer.data(), static_cast<size_t>(needed)));
}

}  // namespace kestsdk
