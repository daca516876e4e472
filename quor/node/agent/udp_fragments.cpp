#include "quor/node/agent/udp_fragments.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "quor/msgs/quor_msgs/log.h"
#include "quor/node/agent/agent_frame.h"
#include "quor/runtime/log.h"

namespace quor {
namespace agent {

namespace {

constexpr const char* kSource = "src/impl/udptransport";

}  // namespace

size_t fragmentCount(size_t size) { return size / kFragmentDataSize + (size % kFragmentDataSize != 0 ? 1 : 0); }

bool sendFragments(const uint8_t* data, size_t size,
                   const std::function<bool(const uint8_t* datagram, size_t size)>& send) {
  if (size == 0 || size > kMaxFrameSize || data == nullptr) return false;
  const uint16_t count = static_cast<uint16_t>(fragmentCount(size));
  std::vector<uint8_t> datagram(kFragmentHeaderSize + std::min(size, kFragmentDataSize));
  size_t sent = 0;
  for (uint16_t index = 1; sent < size; ++index) {
    const size_t chunk = std::min(size - sent, kFragmentDataSize);
    datagram[0] = static_cast<uint8_t>(index);
    datagram[1] = static_cast<uint8_t>(index >> 8);
    datagram[2] = static_cast<uint8_t>(count);
    datagram[3] = static_cast<uint8_t>(count >> 8);
    std::memcpy(datagram.data() + kFragmentHeaderSize, data + sent, chunk);
    if (!send(datagram.data(), kFragmentHeaderSize + chunk)) return false;
    sent += chunk;
  }
  return true;
}

FragmentAssembler::FragmentAssembler(DatagramSource peer, size_t capacity, Warn warn)
    : peer_(peer), capacity_(std::min<size_t>(capacity, kMaxFrameSize)), warn_(std::move(warn)) {}

void FragmentAssembler::warn(int line, const char* text) const {
  if (warn_) {
    warn_(line, text);
    return;
  }
  mtrace(quor_msgs::Log::WARN, kSource, line, "read", false, "%s", text);
}

void FragmentAssembler::reset() {
  size_ = 0;
  index_ = 0;
  count_ = 0;
}

FragmentAssembler::Result FragmentAssembler::giveUp() {
  reset();
  return Result::kDropped;
}

size_t FragmentAssembler::takeLost() { return std::exchange(lost_, 0); }

FragmentAssembler::Result FragmentAssembler::add(const DatagramSource& from, const uint8_t* datagram,
                                                 size_t size, uint32_t drops) {
  // Anyone can send to an open port; only the peer host's datagrams belong
  // to its messages. The port is not compared: an agent may answer from
  // another socket than the one it listens on.
  if (from.address != peer_.address) return Result::kPending;
  bool dropped = false;
  if (drops != drops_) {
    // Datagrams were lost since the peer's last one: the rest of the message
    // in progress may be among them, and what follows may be the tail of a
    // later message that fits in their place.
    drops_ = drops;
    if (index_ != 0) {
      reset();
      ++lost_;
      dropped = true;
    }
  }
  if (size < kFragmentHeaderSize || datagram == nullptr) {
    warn(78, "UDPTransport::read: Bad no data");
    return giveUp();
  }
  const uint16_t index = static_cast<uint16_t>(datagram[0] | datagram[1] << 8);
  const uint16_t count = static_cast<uint16_t>(datagram[2] | datagram[3] << 8);
  const size_t data_size = size - kFragmentHeaderSize;

  if (index == 1 && index_ != 0) {
    // The unfinished message lost its last fragment: this one starts anew,
    // and only then is it measured against the room.
    warn(109, "UDPTransport::read: drop and reset data");
    reset();
    dropped = true;
  }
  if (index_ == 0) {
    if (index != 1 || count == 0) {
      warn(92, "UDPTransport::read: Bad frag index");
      return dropped ? Result::kDropped : Result::kPending;
    }
    size_ = 0;
    count_ = count;
  } else if (count == count_ && index >= 1 && index <= index_) {
    warn(92, "UDPTransport::read: Bad frag index");
    return Result::kPending;
  } else if (count != count_ || index != index_ + 1) {
    warn(92, "UDPTransport::read: Bad frag index");
    return giveUp();
  }

  if (data_size > capacity_ - size_) {
    warn(101, "UDPTransport::read: Bad overflow");
    return giveUp();
  }
  if (buffer_.size() < size_ + data_size) buffer_.resize(size_ + data_size);
  if (data_size > 0) std::memcpy(buffer_.data() + size_, datagram + kFragmentHeaderSize, data_size);
  size_ += data_size;
  index_ = index;
  if (index_ == count_) {
    index_ = 0;
    count_ = 0;
    return Result::kComplete;
  }
  return dropped ? Result::kDropped : Result::kPending;
}

}  // namespace agent
}  // namespace quor
