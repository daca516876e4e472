/*
 * Writes and reads the caller-id block that precedes a message body, and keeps the node name and
 * domain id in heap strings that are never freed, so they outlive static destruction. Also makes
 * random hex ids and two 32-bit string hashes.
 */
#include "quor/runtime/caller_id.h"

#include <cstdint>
#include <cstring>
#include <random>

namespace quor {

namespace {

// Never destroyed: detached threads still read them while the process exits.
std::string& nodeNameStorage() {
  static std::string* name = new std::string();
  return *name;
}

std::string& domainIdStorage() {
  static std::string* id = new std::string();
  return *id;
}

}  // namespace

void setCallerId(unsigned char* buf, int len, const std::string& caller) {
  if (buf == nullptr || len < kCallerIdBlockSize) return;
  // An empty caller falls back to the node name. The reference binds to either string without
  // copying it.
  const std::string& id = caller.empty() ? getNodeName() : caller;
  // Longer ids are cut rather than refused: a 40-byte id stores n = 28 and only its first 28
  // bytes.
  const uint32_t n = id.size() > static_cast<size_t>(kCallerIdMaxLength)
                         ? static_cast<uint32_t>(kCallerIdMaxLength)
                         : static_cast<uint32_t>(id.size());
  // Little-endian whatever the host order: n = 28 writes the bytes 28, 0, 0, 0.
  buf[0] = static_cast<unsigned char>(n & 0xffu);
  buf[1] = static_cast<unsigned char>((n >> 8) & 0xffu);
  buf[2] = static_cast<unsigned char>((n >> 16) & 0xffu);
  buf[3] = static_cast<unsigned char>((n >> 24) & 0xffu);
  // Bytes after 4 + n keep whatever the buffer held.
  if (n > 0) std::memcpy(buf + 4, id.data(), n);
}

std::string getCallerId(const unsigned char* buf, int len) {
  if (buf == nullptr || len < 4) return std::string();
  const uint32_t n = static_cast<uint32_t>(buf[0]) | (static_cast<uint32_t>(buf[1]) << 8) |
                     (static_cast<uint32_t>(buf[2]) << 16) |
                     (static_cast<uint32_t>(buf[3]) << 24);
  // A length the block cannot hold means the block is not one of ours.
  if (n == 0 || n > static_cast<uint32_t>(kCallerIdMaxLength)) return std::string();
  // Widened to 64 bits so the sum cannot wrap. With len = 10 and n = 8, 12 > 10 gives an empty id.
  if (static_cast<uint64_t>(n) + 4u > static_cast<uint64_t>(len)) return std::string();
  return std::string(reinterpret_cast<const char*>(buf + 4), n);
}

const std::string& getNodeName() { return nodeNameStorage(); }

void setNodeName(const std::string& name) {
  std::string& stored = nodeNameStorage();
  // Guards against passing getNodeName()'s own string back in.
  if (&stored == &name) return;
  stored = name;
}

const std::string& getDomainID() { return domainIdStorage(); }

namespace detail {

void setDomainID(const std::string& domain_id) {
  std::string& stored = domainIdStorage();
  if (&stored == &domain_id) return;
  stored = domain_id;
}

unsigned int multiplierHash(const std::string& s) {
  uint32_t h = 0;
  // Each char is sign-extended first, so byte 0xff adds 0xffffffff. h * 31 wraps modulo 2^32.
  for (const char ch : s) h = h * 31u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(ch)));
  return h;
}

}  // namespace detail

namespace guid {

std::string uuid() {
  static const char kHex[] = "0123456789abcdef";
  std::random_device source;
  std::string out;
  out.reserve(32);
  for (int round = 0; round < 16; ++round) {
    // Each of the 16 bytes comes from a new engine seeded by one random_device draw.
    std::mt19937 engine(source());
    std::uniform_int_distribution<int> byte(0, 255);
    const int v = byte(engine);
    out.push_back(kHex[(v >> 4) & 0xf]);
    out.push_back(kHex[v & 0xf]);
  }
  return out;
}

unsigned int uint32() { return detail::multiplierHash(uuid()); }

unsigned int uint32(const std::string& s) {
  uint32_t h = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const uint32_t c = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(s[i])));
    // Even and odd positions use different shifts, and odd ones are complemented.
    if ((i & 1u) == 0) {
      h ^= (c ^ (h << 7) ^ (h >> 3));
    } else {
      h ^= ~(c ^ (h << 11) ^ (h >> 5));
    }
  }
  // Clearing the top bit keeps the result within 31 bits. An empty string never enters the loop,
  // so it returns 0.
  return h & 0x7fffffffu;
}

}  // namespace guid

}  // namespace quor
