#pragma once
// An in-memory agent link: what the node writes is kept for the test to
// read, what the test feeds comes back from read in the pieces it was fed
// (cut to the reader's buffer), so frame reading and dispatch can be tested
// without sockets, including frames split across reads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "quor/node/agent/transport.h"

namespace testsupport {

class FakeTransport : public quor::TransportBase {
 public:
  // `read_bound` limits how long read blocks with nothing fed: it then
  // returns 0, as a link that received nothing does, so no test hangs.
  explicit FakeTransport(std::chrono::milliseconds read_bound = std::chrono::seconds(10))
      : read_bound_(read_bound) {}

  // Test side ---------------------------------------------------------------

  // Whether the next connects succeed (they do by default).
  void acceptConnects(bool accept) { accept_.store(accept); }
  // Makes the next write fail, as a broken link does.
  void failNextWrite() { fail_next_write_.store(true); }
  // Bytes for read to return, as one piece.
  void feed(const std::vector<uint8_t>& bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!bytes.empty()) inbound_.push_back(bytes);
    }
    cv_.notify_all();
  }
  // Everything written since the link was made, in order.
  std::vector<uint8_t> written() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return outbound_;
  }
  // Waits at most `bound` for at least `count` bytes to have been written.
  bool waitForWritten(size_t count, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return outbound_.size() >= count; });
  }
  // Every address connect was called with.
  std::vector<std::string> connects() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connects_;
  }

  // Link side --------------------------------------------------------------

  bool connect(std::string address) override {
    std::lock_guard<std::mutex> lock(mutex_);
    connects_.push_back(std::move(address));
    connected_ = accept_.load();
    return connected_;
  }

  int read(uint8_t* buf, int len) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!connected_ || buf == nullptr || len <= 0) return -1;
    cv_.wait_for(lock, read_bound_, [&] { return !connected_ || !inbound_.empty(); });
    if (!connected_) return -1;
    if (inbound_.empty()) return 0;
    std::vector<uint8_t>& piece = inbound_.front();
    const size_t n = std::min(piece.size(), static_cast<size_t>(len));
    std::copy(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n), buf);
    piece.erase(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
    if (piece.empty()) inbound_.pop_front();
    return static_cast<int>(n);
  }

  bool write(const uint8_t* buf, int len) override {
    bool sent = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!connected_ || (buf == nullptr && len != 0) || len < 0) return false;
      if (fail_next_write_.exchange(false)) {
        connected_ = false;
      } else {
        outbound_.insert(outbound_.end(), buf, buf + len);
        sent = true;
      }
    }
    cv_.notify_all();
    return sent;
  }

  bool isConnected() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_;
  }

  void close() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connected_ = false;
    }
    cv_.notify_all();
  }

 private:
  const std::chrono::milliseconds read_bound_;
  std::atomic<bool> accept_{true};
  std::atomic<bool> fail_next_write_{false};
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool connected_ = false;
  std::deque<std::vector<uint8_t>> inbound_;
  std::vector<uint8_t> outbound_;
  std::vector<std::string> connects_;
};

}  // namespace testsupport
