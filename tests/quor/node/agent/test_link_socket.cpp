// The console lines of the agent links: what a link error line says, and
// that lines printed by several threads at once come out whole.
#include "quor/node/agent/link_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"

namespace {

std::string linkErrorLine(const char* prefix, const asio::error_code& ec) {
  testing::internal::CaptureStderr();
  quor::agent::printLinkError(prefix, ec);
  return testing::internal::GetCapturedStderr();
}

// The number is the one the system gave the error; an error the system
// did not give (the peer's orderly close) has none, and says 0.
TEST(LinkSocket, AnErrorLineCarriesTheSystemsNumberOrZero) {
  struct Case {
    const char* name;
    asio::error_code ec;
    std::string want;
  };
  const auto system = [](int number) {
    return std::string(std::strerror(number)) + "(errno: " + std::to_string(number) + ")\n";
  };
  const Case kCases[] = {
      {"orderly close", asio::error::eof, "End of file(errno: 0)\n"},
      {"reset", asio::error::connection_reset, system(ECONNRESET)},
      {"broken pipe", asio::error::broken_pipe, system(EPIPE)},
      {"send bound passed", asio::error::timed_out, system(ETIMEDOUT)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(linkErrorLine("TCPTransport::read(): ", c.ec), "TCPTransport::read(): " + c.want);
  }
}

// A reader and a writer that fail together print at the same moment; each
// line must still come out whole, never cut by the other's.
TEST(LinkSocket, LinesPrintedAtOnceStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 300;
  const char* const kPrefixes[] = {"TCPTransport::read(): ", "TCPTransport::write(): "};
  const asio::error_code reset = asio::error::connection_reset;
  std::map<std::string, int> want;
  for (const char* prefix : kPrefixes) {
    want[prefix + reset.message() + "(errno: " + std::to_string(ECONNRESET) + ")"] = 0;
  }
  testing::internal::CaptureStderr();
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // All start together, so their lines meet.
      ++ready;
      testsupport::waitFor([&] { return ready.load() == kThreads; });
      for (int i = 0; i < kLinesEach; ++i) quor::agent::printLinkError(kPrefixes[t % 2], reset);
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::string err = testing::internal::GetCapturedStderr();

  int cut = 0;
  std::string first_cut;
  for (const std::string& line : testsupport::linesOf(err)) {
    auto found = want.find(line);
    if (found != want.end()) {
      ++found->second;
    } else if (cut++ == 0) {
      first_cut = line;
    }
  }
  EXPECT_EQ(cut, 0) << "the first: " << first_cut;
  for (const auto& entry : want) EXPECT_EQ(entry.second, kThreads / 2 * kLinesEach) << entry.first;
}

}  // namespace
