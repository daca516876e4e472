#pragma once
// What the agent-frame fuzzer holds true for any input, shared with the test
// that replays its seeds:
// - the stream parser finds the same frames whether the bytes come at once,
//   one at a time or in uneven chunks, and every frame it hands on has a
//   whole caller-id block, fits the link's limit and reads back through the
//   whole-frame decoder after being sealed again;
// - the whole-frame decoder never points outside the input, and what it
//   finds is the first frame the stream parser finds in the same bytes;
// - the input, cut into datagrams and put together again, comes back whole,
//   and the same input taken as a run of datagrams from the peer and from a
//   stranger never yields a message over the assembler's capacity.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quor/node/agent/agent_frame.h"
#include "quor/node/agent/frame_parser.h"
#include "quor/node/agent/udp_fragments.h"
#include "quor/runtime/caller_id.h"

namespace agentfuzz {

struct Frame {
  uint32_t channel;
  std::vector<uint8_t> body;
  bool operator==(const Frame& o) const { return channel == o.channel && body == o.body; }
};

// The parsers live as long as the process: their body buffers grow once.
inline std::vector<Frame> parseInChunks(const uint8_t* data, size_t size, size_t chunk_seed) {
  static std::vector<Frame>* sink = new std::vector<Frame>();
  static quor::agent::FrameParser* parser = new quor::agent::FrameParser(
      [](uint32_t channel, const uint8_t* body, size_t n) { sink->push_back({channel, {body, body + n}}); });
  sink->clear();
  parser->reset();
  size_t at = 0;
  size_t step = 0;
  while (at < size) {
    // chunk_seed 0: everything at once; otherwise a repeating pattern of
    // chunk sizes, 1 to 16 bytes.
    size_t n = chunk_seed == 0 ? size - at : 1 + (chunk_seed * (step + 1) * 2654435761u) % 16;
    if (n > size - at) n = size - at;
    parser->feed(data + at, n);
    at += n;
    ++step;
  }
  return *sink;
}

inline bool fail(std::string* why, const std::string& text) {
  *why = text;
  return false;
}

inline bool checkParser(const uint8_t* data, size_t size, std::string* why) {
  const std::vector<Frame> whole = parseInChunks(data, size, 0);
  const size_t seeds[] = {1, size > 0 ? data[0] + 1u : 2u};
  for (size_t seed : seeds) {
    if (parseInChunks(data, size, seed) != whole) return fail(why, "frames depend on how the bytes are chunked");
  }
  std::vector<uint8_t> sealed;
  for (const Frame& f : whole) {
    if (f.body.size() < quor::agent::kMinBodySize) return fail(why, "body shorter than a caller-id block");
    if (!quor::agent::frameFits(f.body.size())) return fail(why, "body over the frame limit");
    const size_t payload = f.body.size() - quor::agent::kMinBodySize;
    sealed.assign(payload + quor::agent::kFrameOverhead + quor::agent::kMinBodySize, 0);
    // Sealing again keeps the id of the block as it came.
    const std::string caller = quor::getCallerId(f.body.data(), static_cast<int>(f.body.size()));
    const int n = quor::agent::encodeFrame(sealed.data(), sealed.size(), f.channel,
                                           f.body.data() + quor::agent::kMinBodySize,
                                           static_cast<int64_t>(payload), caller.empty() ? "x" : caller, 430);
    quor::agent::FrameView view;
    if (n != static_cast<int>(sealed.size()) || !quor::agent::decodeFrame(sealed.data(), sealed.size(), &view) ||
        view.channel != f.channel || view.size != f.body.size()) {
      return fail(why, "a parsed frame does not seal and decode again");
    }
  }
  return true;
}

inline bool checkDecoder(const uint8_t* data, size_t size, std::string* why) {
  quor::agent::FrameView view;
  if (!quor::agent::decodeFrame(data, size, &view)) return true;
  if (view.body != data + quor::agent::kFrameHeaderSize || view.size + quor::agent::kFrameOverhead > size ||
      view.size < quor::agent::kMinBodySize) {
    return fail(why, "decoded frame reaches outside the input");
  }
  // Both receive roads agree: a stream that starts with a whole frame gives
  // that frame first.
  const std::vector<Frame> parsed = parseInChunks(data, size, 0);
  if (parsed.empty() || parsed.front().channel != view.channel ||
      parsed.front().body != std::vector<uint8_t>(view.body, view.body + view.size)) {
    return fail(why, "stream parser and whole-frame decoder disagree");
  }
  return true;
}

inline bool checkFragments(const uint8_t* data, size_t size, std::string* why) {
  const quor::agent::DatagramSource peer{0x7F000001, 11316};
  const quor::agent::DatagramSource stranger{0x7F000002, 11316};
  using Result = quor::agent::FragmentAssembler::Result;
  static quor::agent::FragmentAssembler* sut = new quor::agent::FragmentAssembler(peer, 256);
  sut->reset();

  // The input itself as one message, out and back in.
  quor::agent::FragmentAssembler whole(peer, quor::agent::kMaxFrameSize);
  Result last = Result::kPending;
  const bool sent = quor::agent::sendFragments(data, size, [&](const uint8_t* d, size_t n) {
    last = whole.add(peer, d, n);
    return true;
  });
  if (sent != (size > 0)) return fail(why, "sending refused or accepted wrongly");
  if (size > 0 && (last != Result::kComplete || whole.messageSize() != size ||
                   !std::equal(data, data + size, whole.message()))) {
    return fail(why, "message does not come back whole");
  }

  // The input as datagrams: each led by a length byte; its low bit picks
  // the sender.
  size_t at = 0;
  while (at < size) {
    const uint8_t lead = data[at++];
    size_t n = lead >> 1;
    if (n > size - at) n = size - at;
    const Result r = sut->add(lead & 1 ? stranger : peer, data + at, n);
    if (r == Result::kComplete && sut->messageSize() > 256) return fail(why, "message over the capacity");
    at += n;
  }
  return true;
}

inline bool checkInput(const uint8_t* data, size_t size, std::string* why) {
  return checkParser(data, size, why) && checkDecoder(data, size, why) && checkFragments(data, size, why);
}

}  // namespace agentfuzz
