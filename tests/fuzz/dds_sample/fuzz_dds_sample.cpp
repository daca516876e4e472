// libFuzzer target over the road of a received DDS sample: the sample
// type's deserialize, the caller-id block, then the message's deserialize
// (see sample_path.h). Built and run by `tests/fuzz/run_fuzz.sh dds_sample`.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/fuzz/dds_sample/sample_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string why;
  if (!samplefuzz::checkSample(data, size, &why)) {
    std::fprintf(stderr, "sample road broken: %s\n", why.c_str());
    std::abort();
  }
  return 0;
}
