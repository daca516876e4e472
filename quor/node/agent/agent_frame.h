#pragma once
// The frame every agent-link message travels in, and how one is built.
//
// Layout, little-endian: FF B9, body length L (u32), header check, channel
// id (u32), the body (a 32-byte caller-id block, then the payload), trailer
// check. A frame has L + 12 bytes. The checks guard only the length and the
// channel id: each is the bitwise NOT of the low byte of its four bytes' sum,
// so that the four bytes plus the check add up to 255 modulo 256.
#include <cstddef>
#include <cstdint>
#include <string>

namespace quor {

class Msg;

namespace agent {

constexpr uint8_t kSync1 = 0xFF;
constexpr uint8_t kSync2 = 0xB9;
// Sync pair, length, header check and channel id.
constexpr size_t kFrameHeaderSize = 11;
// Header plus trailer check.
constexpr size_t kFrameOverhead = 12;
// Where the payload starts: after the header and the caller-id block.
constexpr size_t kPayloadOffset = 43;
// The largest frame either side of the link handles, sending or receiving:
// the size of the node's send and receive buffers.
constexpr uint64_t kMaxFrameSize = 8388672;
// The smallest body a receiver hands on: one whole caller-id block.
constexpr uint64_t kMinBodySize = 32;

// One frame found in received bytes; `body` points into the receiver's
// buffer and is valid only until the receiver is fed again.
struct FrameView {
  uint32_t channel = 0;
  const uint8_t* body = nullptr;
  size_t size = 0;
};

// The check byte of a 32-bit field (length or channel id).
uint8_t checkByte(uint32_t value);

// True when a body of `body_size` bytes fits a frame within kMaxFrameSize;
// computed without wrap-around for any 64-bit size.
bool frameFits(uint64_t body_size);

// Builds a frame around `len` payload bytes in `frame` (`room` bytes):
// header, caller-id block (`caller`, or the node name when empty; the block's
// unused bytes zeroed so nothing of an earlier frame leaks out), payload and
// trailer. Returns the frame size, or -1 when `len` is negative or the frame
// would exceed kMaxFrameSize (logged as "Output overflow(...)") or `room`.
// `log_line` is the line the overflow report carries.
int encodeFrame(uint8_t* frame, size_t room, uint32_t channel, const uint8_t* payload,
                int64_t len, const std::string& caller, int log_line);

// The same with the message's wire form as payload and the node name as
// caller id; also -1 when the message does not serialize to its own length.
int encodeFrame(uint8_t* frame, size_t room, uint32_t channel, const Msg& msg, int log_line);

// Reads one frame that arrived whole (a UDP message): sync pair, header
// check, a length within the received bytes and within kMaxFrameSize, a body
// holding at least a caller-id block, and the trailer check. Bytes after the
// frame are ignored. False, and `out` untouched, when any of these fails.
bool decodeFrame(const uint8_t* data, size_t size, FrameView* out);

}  // namespace agent
}  // namespace quor
