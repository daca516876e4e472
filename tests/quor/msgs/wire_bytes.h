#pragma once
// Builds expected wire images byte by byte (little-endian by shifts, not by
// copying memory), so the tests do not share the code under test's encoding.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace wiretest {

struct Bytes {
  std::vector<uint8_t> v;

  Bytes& u8(uint8_t x) {
    v.push_back(x);
    return *this;
  }
  Bytes& u32(uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
    return *this;
  }
  Bytes& i32(int32_t x) { return u32(static_cast<uint32_t>(x)); }
  Bytes& u64(uint64_t x) {
    for (int i = 0; i < 8; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
    return *this;
  }
  Bytes& f32(float f) {
    uint32_t x;
    std::memcpy(&x, &f, 4);
    return u32(x);
  }
  Bytes& f64(double d) {
    uint64_t x;
    std::memcpy(&x, &d, 8);
    return u64(x);
  }
  Bytes& str(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    v.insert(v.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& zeros(size_t n) {
    v.insert(v.end(), n, 0);
    return *this;
  }
  // Space-separated hexadecimal bytes, e.g. "01 00 ff".
  Bytes& hex(const char* text) {
    std::string t(text);
    size_t i = 0;
    while (i < t.size()) {
      if (t[i] == ' ') {
        ++i;
        continue;
      }
      v.push_back(static_cast<uint8_t>(std::stoul(t.substr(i, 2), nullptr, 16)));
      i += 2;
    }
    return *this;
  }
  Bytes& append(const Bytes& other) {
    v.insert(v.end(), other.v.begin(), other.v.end());
    return *this;
  }
};

}  // namespace wiretest
