#pragma once
// Finds agent frames in a TCP byte stream, whatever the chunks it arrives in:
// one byte at a time, several frames in one read, a frame split anywhere.
//
// The parser walks the header a byte at a time. A byte that breaks the sync
// pair, a failed header check or a length over the link's limit sends it back
// to looking for FF B9 from the next byte on, so noise and damaged headers
// cost at most the damaged bytes. A frame whose trailer check fails, or whose
// body is too short to hold a caller-id block, is read to its end and dropped,
// so the next frame is found right after it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace quor {
namespace agent {

class FrameParser {
 public:
  // Called for every valid frame with its channel id and body; the body
  // points into the parser and is valid during the call only.
  using FrameHandler = std::function<void(uint32_t channel, const uint8_t* body, size_t size)>;

  explicit FrameParser(FrameHandler on_frame);

  // Takes the next `size` received bytes and hands on every frame they
  // complete, in order.
  void feed(const uint8_t* data, size_t size);

  // How many bytes the parser can use next without looking past the frame
  // it is in: 1 while in a header or at the trailer, the rest of the body
  // while reading one. A reader asks the link for at most this many.
  size_t wanted() const;

  // Forgets any partly read frame (a new connection starts clean).
  void reset();

 private:
  enum State {
    kSync1,
    kSync2,
    kLength0,
    kLength1,
    kLength2,
    kLength3,
    kHeaderCheck,
    kChannel0,
    kChannel1,
    kChannel2,
    kChannel3,
    kBody,
    kTrailer
  };

  void step(uint8_t b);
  void startBody();
  void finishFrame(uint8_t trailer);

  FrameHandler on_frame_;
  State rx_state_ = kSync1;
  uint32_t rx_size_ = 0;
  uint32_t rx_channel_ = 0;
  size_t rx_offset_ = 0;
  size_t rx_remaining_ = 0;
  // Grows to the largest accepted body and no further than the link's
  // limit, so a steady stream of frames allocates nothing.
  std::vector<uint8_t> rx_body_;
};

}  // namespace agent
}  // namespace quor
