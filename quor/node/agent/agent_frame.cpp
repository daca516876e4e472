/*
 * Builds and checks the frames of the agent link. Each encoder first places its payload at
 * kPayloadOffset. roomFor then checks the size against the link's limit and the caller's buffer,
 * and sealFrame writes the caller-id block, header and trailer around the payload. decodeFrame
 * checks one whole received datagram and returns a view that points into those bytes.
 */
#include "quor/node/agent/agent_frame.h"

#include <cinttypes>
#include <cstring>

#include "quor/msgs/msg.h"
#include "quor/msgs/quor_msgs/log.h"
#include "quor/runtime/caller_id.h"
#include "quor/runtime/log.h"

namespace quor {
namespace agent {

namespace {

// The source name that the overflow reports of this file carry.
constexpr const char* kSource = "src/node_handle_agent";

// Little-endian, low byte first: 0x01020304 is written as 04 03 02 01.
void putU32(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
  at[2] = static_cast<uint8_t>(v >> 16);
  at[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t getU32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// Size check shared by both encoders: the frame must fit the link's limit
// (reported) and the caller's buffer.
bool roomFor(uint64_t body_size, size_t room, int log_line) {
  // Only an over-limit frame is logged; a frame that is merely bigger than the caller's buffer
  // fails silently below.
  if (!frameFits(body_size)) {
    mtrace(quor_msgs::Log::ERROR, kSource, log_line, "publish", false,
           "Output overflow(%" PRIu64 ">%" PRIu64 ")", body_size + kFrameOverhead, kMaxFrameSize);
    return false;
  }
  return body_size + kFrameOverhead <= room;
}

// Caller-id block, header and trailer around a payload already in place.
int sealFrame(uint8_t* frame, uint32_t channel, uint32_t body_size, const std::string& caller) {
  // The caller-id block starts right after the 11-byte header and takes the body's first 32 bytes.
  // Its first four bytes hold the id length.
  uint8_t* block = frame + kFrameHeaderSize;
  setCallerId(block, static_cast<int>(kMinBodySize), caller);
  const uint32_t id_length = getU32(block);
  // Zeroes the rest of the 32-byte block after the id text, so that no bytes from an earlier frame
  // in the same buffer go out.
  std::memset(block + 4 + id_length, 0, kMinBodySize - 4 - id_length);
  frame[0] = kSync1;
  frame[1] = kSync2;
  putU32(frame + 2, body_size);
  frame[6] = checkByte(body_size);
  putU32(frame + 7, channel);
  // The trailer comes right after the body. For a 42-byte body it sits at 11 + 42 = 53, and the
  // frame is 54 bytes.
  frame[kFrameHeaderSize + body_size] = checkByte(channel);
  return static_cast<int>(body_size + kFrameOverhead);
}

}  // namespace

uint8_t checkByte(uint32_t value) {
  // Example: 0x00000100 sums to 1, and ~1 truncates to 0xFE. The check is 254, and 1 + 254 = 255.
  const unsigned sum = (value & 0xFF) + (value >> 8 & 0xFF) + (value >> 16 & 0xFF) + (value >> 24);
  return static_cast<uint8_t>(~sum);
}

// The limit less the 12 bytes of overhead is 8388660. A body of 8388660 bytes fits; one byte more
// does not.
bool frameFits(uint64_t body_size) { return body_size <= kMaxFrameSize - kFrameOverhead; }

int encodeFrame(uint8_t* frame, size_t room, uint32_t channel, const uint8_t* payload, int64_t len,
                const std::string& caller, int log_line) {
  // A zero-length payload may be null: nothing is copied, and the body is just the caller-id
  // block.
  if (len < 0 || (len > 0 && payload == nullptr)) return -1;
  const uint64_t body_size = static_cast<uint64_t>(len) + kMinBodySize;
  if (!roomFor(body_size, room, log_line)) return -1;
  if (len > 0) std::memcpy(frame + kPayloadOffset, payload, static_cast<size_t>(len));
  return sealFrame(frame, channel, static_cast<uint32_t>(body_size), caller);
}

int encodeFrame(uint8_t* frame, size_t room, uint32_t channel, const Msg& msg, int log_line) {
  const int length = msg.serializedLength();
  if (length < 0) return -1;
  const uint64_t body_size = static_cast<uint64_t>(length) + kMinBodySize;
  if (!roomFor(body_size, room, log_line)) return -1;
  // There is no underflow here: roomFor has already required room >= body + 12 >= 44.
  const size_t payload_room = room - kPayloadOffset;
  const size_t max_payload = kMaxFrameSize - kPayloadOffset;
  // Capping at the limit keeps the int cast in range for any buffer size.
  const int written = msg.serialize(frame + kPayloadOffset,
                                    static_cast<int>(payload_room < max_payload ? payload_room : max_payload));
  if (written != length) return -1;
  return sealFrame(frame, channel, static_cast<uint32_t>(body_size), std::string());
}

bool decodeFrame(const uint8_t* data, size_t size, FrameView* out) {
  // 44 bytes is the smallest frame: 12 bytes of overhead plus a bare caller-id block.
  if (size < kFrameOverhead + kMinBodySize) return false;
  if (data[0] != kSync1 || data[1] != kSync2) return false;
  const uint32_t body_size = getU32(data + 2);
  if (data[6] != checkByte(body_size)) return false;
  // Computed in 64 bits, so a length near 2^32 cannot wrap past the size test.
  const uint64_t frame_size = static_cast<uint64_t>(body_size) + kFrameOverhead;
  if (frame_size > size || !frameFits(body_size) || body_size < kMinBodySize) return false;
  const uint32_t channel = getU32(data + 7);
  if (data[kFrameHeaderSize + body_size] != checkByte(channel)) return false;
  out->channel = channel;
  out->body = data + kFrameHeaderSize;
  out->size = body_size;
  return true;
}

}  // namespace agent
}  // namespace quor
