#pragma once
// How one agent-link message travels over UDP: cut into numbered datagrams
// and put together again on the other side. No sockets here: datagrams go
// out through a callback and come in as bytes with the sender's address.
//
// Datagram, little-endian: index (u16, 1 for the first), count (u16, the
// message's number of datagrams), then up to 64512 bytes of the message.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace quor {
namespace agent {

constexpr size_t kFragmentHeaderSize = 4;
constexpr size_t kFragmentDataSize = 64512;
constexpr size_t kMaxDatagramSize = kFragmentHeaderSize + kFragmentDataSize;

// Where a datagram came from: an IPv4 address and port in host order.
struct DatagramSource {
  uint32_t address = 0;
  uint16_t port = 0;
  bool operator==(const DatagramSource& o) const { return address == o.address && port == o.port; }
  bool operator!=(const DatagramSource& o) const { return !(*this == o); }
};

// Number of datagrams a message of `size` bytes needs.
size_t fragmentCount(size_t size);

// Cuts `size` bytes into datagrams and hands each to `send` in order; stops
// at the first datagram `send` refuses. False when nothing was sent: an
// empty message, one over the link's frame limit, or a refused datagram.
// Pacing between datagrams belongs to `send`.
bool sendFragments(const uint8_t* data, size_t size,
                   const std::function<bool(const uint8_t* datagram, size_t size)>& send);

// Puts messages together from the datagrams of one peer.
//
// Fragments must come from the peer host (any port), with consecutive indexes from 1 and
// the same count throughout. A datagram from anyone else is ignored. A first
// fragment always starts a new message, dropping an unfinished one (its last
// fragment was lost), before the new one is measured against the room. Any
// other break in the sequence gives the message up, since a gap or a changed
// count can only be filled with bytes of another message. A repeated earlier
// fragment is ignored: it carries nothing new.
//
// A loss that leaves no break cannot be seen in the fragments: the head of
// one message and the tail of a later one of the same size join seamlessly.
// The receiving socket's count of dropped datagrams shows it: a message in
// progress when that count changes is given up.
class FragmentAssembler {
 public:
  enum class Result {
    kPending,   // the datagram was used or ignored; the message is not whole yet
    kComplete,  // message() holds a whole message until the next add
    kDropped    // the message in progress was given up
  };

  // Takes a warning about a datagram: the log line's number and its text.
  using Warn = std::function<void(int line, const char* text)>;

  // `capacity`: the largest message accepted, at most the link's frame limit.
  // Warnings go to `warn`, or straight to the log when it is empty.
  FragmentAssembler(DatagramSource peer, size_t capacity, Warn warn = nullptr);

  // `drops`: the receiving socket's count of datagrams it dropped, as handed
  // with this datagram (0 where it keeps none).
  Result add(const DatagramSource& from, const uint8_t* datagram, size_t size, uint32_t drops = 0);

  // Messages given up since the last call because the socket dropped some
  // of their datagrams.
  size_t takeLost();

  const uint8_t* message() const { return buffer_.data(); }
  size_t messageSize() const { return size_; }

  // Forgets any message in progress.
  void reset();

 private:
  Result giveUp();
  void warn(int line, const char* text) const;

  DatagramSource peer_;
  size_t capacity_;
  std::vector<uint8_t> buffer_;
  size_t size_ = 0;
  // Index of the last fragment taken, 0 while waiting for a first fragment.
  uint16_t index_ = 0;
  uint16_t count_ = 0;
  // The drop count seen with the peer's last datagram.
  uint32_t drops_ = 0;
  size_t lost_ = 0;
  Warn warn_;
};

}  // namespace agent
}  // namespace quor
