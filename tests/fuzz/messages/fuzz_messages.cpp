// libFuzzer target over the wire form of every message class: the first
// byte picks the class, the rest goes to its deserialize; what reads back
// must re-serialize and round-trip (see message_roundtrip.h). Built and run
// by `tests/fuzz/run_fuzz.sh messages`.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/fuzz/messages/message_roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string why;
  if (!msgfuzz::checkInput(data, size, &why)) {
    std::fprintf(stderr, "message round trip broken: %s\n", why.c_str());
    std::abort();
  }
  return 0;
}
