/*
 * Non-template helpers shared by the agent links: address parsing, error lines, and polls on the
 * native socket. LinkPause is a flag under a mutex, paired with a condition variable: interrupt
 * sets the flag and wakes any waiter, and arm clears it.
 */
#include "quor/node/agent/link_socket.h"

#include <string>

namespace quor {
namespace agent {

bool parseAgentAddress(const std::string& text, asio::ip::address* out) {
  asio::error_code ec;
  const asio::ip::address_v6 v6 = asio::ip::make_address_v6(text, ec);
  if (!ec) {
    *out = v6;
    return true;
  }
  // make_address_v4 overwrites ec, so the earlier IPv6 failure does not linger.
  const asio::ip::address_v4 v4 = asio::ip::make_address_v4(text, ec);
  if (ec) return false;
  *out = v4;
  return true;
}

void printLine(std::FILE* stream, const std::string& line) {
  const std::string whole = line + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stream);
  std::fflush(stream);
}

void printLinkError(const char* prefix, const asio::error_code& ec) {
  // An error outside the system category, such as end of stream, prints errno 0.
  const int number = ec.category() == asio::system_category() ? ec.value() : 0;
  printLine(stderr, prefix + ec.message() + "(errno: " + std::to_string(number) + ")");
}

bool waitReadable(asio::detail::socket_type native, asio::error_code& ec) {
  // A timeout of -1 lets poll sleep with no bound.
  return asio::detail::socket_ops::poll_read(native, 0, -1, ec) > 0;
}

bool waitWritable(asio::detail::socket_type native, std::chrono::steady_clock::time_point deadline,
                  asio::error_code& ec) {
  using namespace std::chrono;
  // Each pass either returns or sleeps in poll until the deadline; an
  // interrupted poll comes round again with less time left.
  for (;;) {
    // Rounded down to whole milliseconds: with 0.9 ms left this gives 0, which counts as timed
    // out.
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) {
      ec = asio::error::timed_out;
      return false;
    }
    const int ready = asio::detail::socket_ops::poll_write(native, 0, static_cast<int>(left), ec);
    if (ready > 0) return true;
    // When poll times out (ready is 0), the loop comes round and the deadline test above reports
    // timed_out.
    if (ready < 0 && ec != asio::error::interrupted) return false;
  }
}

void LinkPause::arm() {
  std::lock_guard<std::mutex> lock(mutex_);
  interrupted_ = false;
}

void LinkPause::interrupt() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    interrupted_ = true;
  }
  // Notified after the lock is released, so a woken waiter does not block on the mutex at once.
  cv_.notify_all();
}

bool LinkPause::interrupted() {
  std::lock_guard<std::mutex> lock(mutex_);
  return interrupted_;
}

bool LinkPause::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate also catches an interrupt that came before the wait began. The result is false
  // when the deadline passes first.
  return cv_.wait_until(lock, deadline, [this] { return interrupted_; });
}

}  // namespace agent
}  // namespace quor
