#pragma once
// The 32-byte block that names the sender in front of every message body,
// the random and hashed identifiers of topics, requests and nodes, and the
// process's node name and domain id.
//
// Block layout: a 32-bit little-endian length n (0 to 28), then n bytes of
// the caller id without a terminator; bytes 4 + n to 31 are left as the
// buffer held them. The body starts at offset 32.
#include <string>

#include "quor/runtime/export.h"

namespace quor {

// Size of the caller-id block in front of every message body.
constexpr int kCallerIdBlockSize = 32;
// Longest caller id the block holds; longer ids are cut.
constexpr int kCallerIdMaxLength = 28;

// Writes the block at `buf`: `caller`, or the node name when `caller` is
// empty, cut to 28 bytes. Writes nothing when `len` is below 32.
QUOR_EXPORT void setCallerId(unsigned char* buf, int len, const std::string& caller);

// Reads the caller id from the block at `buf`. Empty when the buffer is
// shorter than 4 bytes, the length is 0 or above 28, or the id would reach
// past `len`; never reads outside the buffer.
QUOR_EXPORT std::string getCallerId(const unsigned char* buf, int len);

// The process's node name (start-up sets it; the first name given to init
// stays).
QUOR_EXPORT const std::string& getNodeName();
// Replaces the node name. Not meant to be called while messages flow.
QUOR_EXPORT void setNodeName(const std::string& name);
// The lower-case domain id, empty unless QUOR_DOMAIN_ID held a valid one.
QUOR_EXPORT const std::string& getDomainID();

namespace detail {
// Start-up stores the validated, lower-cased domain id here.
QUOR_EXPORT void setDomainID(const std::string& domain_id);
}  // namespace detail

namespace guid {

// 32 lower-case hexadecimal characters from 16 independently seeded draws.
QUOR_EXPORT std::string uuid();
// A fresh random 32-bit id: the 31-multiplier hash of a new uuid().
QUOR_EXPORT unsigned int uint32();
// A deterministic 31-bit hash of `s`; 0 for the empty string.
QUOR_EXPORT unsigned int uint32(const std::string& s);

}  // namespace guid

namespace detail {
// The 31-multiplier hash behind guid::uint32(), over the bytes of `s`.
QUOR_EXPORT unsigned int multiplierHash(const std::string& s);
}  // namespace detail

}  // namespace quor
