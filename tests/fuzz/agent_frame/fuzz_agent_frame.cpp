// libFuzzer target over the agent link's receive side: the stream parser,
// the whole-frame decoder and the UDP fragment assembler (see
// frame_checks.h). Built and run by `tests/fuzz/run_fuzz.sh agent_frame`.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/fuzz/agent_frame/frame_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string why;
  if (!agentfuzz::checkInput(data, size, &why)) {
    std::fprintf(stderr, "agent frame check broken: %s\n", why.c_str());
    std::abort();
  }
  return 0;
}
