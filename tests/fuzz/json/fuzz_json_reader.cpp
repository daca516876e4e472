// libFuzzer target over the JSON reader, the writer and every message's
// fromJson (see reader_check.h). Built and run by `tests/fuzz/run_fuzz.sh json`.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/fuzz/json/reader_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string why;
  if (!jsonfuzz::checkInput(data, size, &why)) {
    std::fprintf(stderr, "JSON check broken: %s\n", why.c_str());
    std::abort();
  }
  return 0;
}
