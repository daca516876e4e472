/*
 * Finds agent frames in a byte stream. Header bytes go one at a time through step's state machine;
 * body bytes are copied in bulk by feed. startBody checks the length against the link limit and
 * grows rx_body_ when needed. finishFrame checks the trailer and minimum size, resets the parser,
 * and then calls the handler. reset leaves rx_body_ alone, so the body pointer stays valid during
 * the call.
 */
#include "quor/node/agent/frame_parser.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <utility>

#include "quor/msgs/quor_msgs/log.h"
#include "quor/node/agent/agent_frame.h"
#include "quor/runtime/log.h"

namespace quor {
namespace agent {

FrameParser::FrameParser(FrameHandler on_frame) : on_frame_(std::move(on_frame)) {}

void FrameParser::reset() {
  rx_state_ = kSync1;
  rx_size_ = 0;
  rx_channel_ = 0;
  rx_offset_ = 0;
  rx_remaining_ = 0;
}

// During a body it asks for the whole remainder at once; anywhere else it asks for one byte, so a
// read never takes bytes beyond the current frame.
size_t FrameParser::wanted() const { return rx_state_ == kBody ? rx_remaining_ : 1; }

void FrameParser::feed(const uint8_t* data, size_t size) {
  size_t at = 0;
  while (at < size) {
    if (rx_state_ == kBody) {
      // Takes whichever is smaller, the rest of this body or the rest of this chunk. A body split
      // over several reads resumes at rx_offset_.
      const size_t take = std::min(rx_remaining_, size - at);
      std::memcpy(rx_body_.data() + rx_offset_, data + at, take);
      rx_offset_ += take;
      rx_remaining_ -= take;
      at += take;
      if (rx_remaining_ == 0) rx_state_ = kTrailer;
      continue;
    }
    step(data[at++]);
  }
}

void FrameParser::step(uint8_t b) {
  switch (rx_state_) {
    case kSync1:
      // Any byte other than FF keeps the parser waiting for a sync start.
      rx_state_ = b == agent::kSync1 ? kSync2 : kSync1;
      break;
    case kSync2:
      // Even a second FF goes back to the start: FF FF B9 is no frame start.
      rx_state_ = b == agent::kSync2 ? kLength0 : kSync1;
      break;
    case kLength0:
      rx_size_ = b;
      rx_state_ = kLength1;
      break;
    case kLength1:
      rx_size_ |= static_cast<uint32_t>(b) << 8;
      rx_state_ = kLength2;
      break;
    case kLength2:
      rx_size_ |= static_cast<uint32_t>(b) << 16;
      rx_state_ = kLength3;
      break;
    case kLength3:
      rx_size_ |= static_cast<uint32_t>(b) << 24;
      rx_state_ = kHeaderCheck;
      break;
    case kHeaderCheck:
      // A failed check restarts the sync search at the next byte. The length bytes already read
      // are not scanned again.
      rx_state_ = b == checkByte(rx_size_) ? kChannel0 : kSync1;
      break;
    case kChannel0:
      rx_channel_ = b;
      rx_state_ = kChannel1;
      break;
    case kChannel1:
      rx_channel_ |= static_cast<uint32_t>(b) << 8;
      rx_state_ = kChannel2;
      break;
    case kChannel2:
      rx_channel_ |= static_cast<uint32_t>(b) << 16;
      rx_state_ = kChannel3;
      break;
    case kChannel3:
      rx_channel_ |= static_cast<uint32_t>(b) << 24;
      startBody();
      break;
    // feed copies body bytes itself before calling step, so step never receives a byte in this
    // state.
    case kBody:
      break;
    case kTrailer:
      finishFrame(b);
      break;
  }
}

void FrameParser::startBody() {
  if (!frameFits(rx_size_)) {
    // The length passed its check, so it is what the sender wrote: a frame
    // no buffer of the link may hold. Abandon it and look for the next sync
    // pair in what follows.
    mtrace(quor_msgs::Log::ERROR, "src/node_handle_agent", 253, "tcpSpin", false,
           "Input overflow(%" PRIu32 ">%" PRIu64 ")", rx_size_, kMaxFrameSize);
    reset();
    return;
  }
  rx_offset_ = 0;
  rx_remaining_ = rx_size_;
  // An empty body goes straight to the trailer. finishFrame still reads that trailer byte and then
  // drops the frame as shorter than a caller-id block.
  if (rx_remaining_ == 0) {
    rx_state_ = kTrailer;
    return;
  }
  // Only grows, and at most to 8388660 bytes given the check above.
  if (rx_body_.size() < rx_size_) rx_body_.resize(rx_size_);
  rx_state_ = kBody;
}

void FrameParser::finishFrame(uint8_t trailer) {
  // Both conditions must hold; a frame that fails either has still been read to its end.
  const bool valid = trailer == checkByte(rx_channel_) && rx_size_ >= kMinBodySize;
  const uint32_t channel = rx_channel_;
  const size_t size = rx_size_;
  // Reset before the callback, so the parser already waits for the next sync pair when the handler
  // runs.
  reset();
  if (valid && on_frame_) on_frame_(channel, rx_body_.data(), size);
}

}  // namespace agent
}  // namespace quor
