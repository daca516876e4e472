// Transport settings of the DDS node read from the environment: the UDP
// interface white list, buffer sizes and shared memory, with bad values
// reported and the defaults kept.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/shared_mem/SharedMemTransportDescriptor.h>
#include <fastrtps/attributes/ParticipantAttributes.h>

#include "quor/node/dds/transport_settings.h"
#include "tests/support/child_process.h"

namespace {

using testsupport::kUnset;
using testsupport::runInChild;

// Every variable the settings read; readIn marks each as kUnset unless the case gives it, so a
// value from the runner's own environment cannot leak into a case.
const char* const kVariables[] = {"QUOR_IP_LIST",     "QUOR_LOCALHOST_ONLY", "QUOR_SEND_BUFFER",
                                  "QUOR_RECV_BUFFER", "QUOR_SHM_ENABLE",     "QUOR_SHM_BUFFER"};

// Reads the settings in a child with exactly `env` among the variables
// (screen logging on) and returns their printed form and the log lines.
struct Read {
  // The text between the two "@@" markers; it stays empty when the child failed or printed no
  // markers, which makes the comparison fail and show out.
  std::string settings;
  // The child's whole output, log lines included, which the log tests search.
  std::string out;
};

// The case's entries override the kUnset defaults, and QUOR_LOG_SCREEN=1 is forced on so that log
// lines land in out for the tests to find.
Read readIn(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> full;
  for (const char* name : kVariables) full[name] = kUnset;
  for (const auto& entry : env) full[entry.first] = entry.second;
  full["QUOR_LOG_SCREEN"] = "1";
  // The read runs in a child so that readTransportSettings sees exactly the environment built
  // above and nothing a previous case set.
  auto result = runInChild(
      [] {
        const quor::TransportSettings sut = quor::readTransportSettings();
        std::ostringstream text;
        // The markers fence the printed settings off from log lines written to the same stdout.
        text << "@@";
        for (const auto& address : sut.white_list) text << address << ",";
        text << " send=" << sut.send_buffer << " recv=" << sut.receive_buffer
             << " shm=" << sut.shm << " segment=" << sut.shm_segment
             << " max=" << sut.shm_max_message << "@@";
        std::fputs(text.str().c_str(), stdout);
        // The flush makes sure the text reaches out before the child ends.
        std::fflush(stdout);
        return 0;
      },
      std::chrono::seconds(20), full);
  Read read;
  read.out = result.out;
  const size_t begin = result.out.find("@@");
  const size_t end = result.out.find("@@", begin + 2);
  if (result.exit_code == 0 && begin != std::string::npos && end != std::string::npos) {
    read.settings = result.out.substr(begin + 2, end - begin - 2);
  }
  return read;
}

std::string rangeOf(const std::string& prefix) {
  std::set<std::string> sorted;
  for (int i = 1; i <= 254; ++i) sorted.insert(prefix + std::to_string(i));
  std::string text;
  for (const auto& a : sorted) text += a + ",";
  return text;
}

// These are the buffer and shared memory values kept when none of their variables is set; each
// white list case appends them after its list.
const std::string kDefaults = " send=16777216 recv=16777216 shm=0 segment=16777216 max=8388672";

TEST(TransportSettings, WhiteListFromAddressesRangesAndLocalhostRule) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want_list;
  };
  // No variables gives localhost only. QUOR_LOCALHOST_ONLY read as 0 (even " 0 trailing") empties
  // the list, and any other value, out of range or no number, keeps localhost. List entries are
  // trimmed, split on ';' with empty pieces skipped. When no entry is valid, the localhost rule
  // decides.
  const Case kCases[] = {
      {{}, "127.0.0.1,"},
      {{{"QUOR_LOCALHOST_ONLY", "0"}}, ""},
      {{{"QUOR_LOCALHOST_ONLY", "7"}}, "127.0.0.1,"},
      {{{"QUOR_IP_LIST", " 192.168.1.2\t; 192.168.1.10 ;;"}}, "192.168.1.10,192.168.1.2,"},
      {{{"QUOR_IP_LIST", "10.0.0.x"}}, rangeOf("10.0.0.")},
      {{{"QUOR_IP_LIST", "10.0.0.x;172.16.0.1"}, {"QUOR_LOCALHOST_ONLY", "0"}},
       rangeOf("10.0.0.") + "172.16.0.1,"},
      {{{"QUOR_IP_LIST", "300.1.1.1;.x;10.0.x;10.x.0.1"}}, "127.0.0.1,"},
      {{{"QUOR_IP_LIST", "bogus"}, {"QUOR_LOCALHOST_ONLY", "0"}}, ""},
      {{{"QUOR_IP_LIST", ""}}, "127.0.0.1,"},
      // A value that is no number must not open every interface.
      {{{"QUOR_LOCALHOST_ONLY", "no"}}, "127.0.0.1,"},
      {{{"QUOR_LOCALHOST_ONLY", "99999999999"}}, "127.0.0.1,"},
      {{{"QUOR_LOCALHOST_ONLY", " 0 trailing"}}, ""},
  };
  for (const auto& c : kCases) {
    std::string trace;
    // The trace names the case's variables, so a failure shows which case it came from.
    for (const auto& e : c.env) trace += e.first + "=" + e.second + " ";
    SCOPED_TRACE(trace);

    const Read read = readIn(c.env);

    EXPECT_EQ(read.settings, c.want_list + kDefaults) << read.out;
  }
}

TEST(TransportSettings, WhiteListLogLines) {
  const Read read = readIn({{"QUOR_IP_LIST", "1.2.3.4;300.1.1.1;10.0.x"}});

  EXPECT_NE(read.out.find("QUOR_IP_LIST: \"1.2.3.4;300.1.1.1;10.0.x\""), std::string::npos)
      << read.out;
  // Each invalid entry gets its own line with the entry quoted.
  EXPECT_NE(read.out.find("Fatal: Invalid ipaddress: \"300.1.1.1\""), std::string::npos);
  EXPECT_NE(read.out.find("Fatal: Invalid ipaddress: \"10.0.x\""), std::string::npos);
  // The list yielded an address: the localhost rule is neither used nor logged.
  EXPECT_EQ(read.out.find("QUOR_LOCALHOST_ONLY"), std::string::npos);
  EXPECT_EQ(read.settings, "1.2.3.4," + kDefaults);
}

TEST(TransportSettings, LocalhostRuleIsLoggedWithItsValue) {
  const Read read = readIn({{"QUOR_LOCALHOST_ONLY", "0"}});

  // The localhost rule is logged when the list yields no address.
  EXPECT_NE(read.out.find("QUOR_LOCALHOST_ONLY: 0"), std::string::npos) << read.out;
}

TEST(TransportSettings, RangeKeepsAddressesBeforeTheFirstInvalidOne) {
  std::set<std::string> addresses;

  quor::do_ipaddress("10.0.0.x", addresses);
  quor::do_ipaddress("1.2.3.4", addresses);
  quor::do_ipaddress("1.2.3", addresses);

  EXPECT_EQ(addresses.size(), 255u);
  EXPECT_EQ(addresses.count("10.0.0.1"), 1u);
  EXPECT_EQ(addresses.count("10.0.0.254"), 1u);
  // The range stops at 254, so .255 is never added.
  EXPECT_EQ(addresses.count("10.0.0.255"), 0u);
  EXPECT_EQ(addresses.count("1.2.3"), 0u);
}

TEST(TransportSettings, SocketBuffersTakeGoodValuesAndKeepTheDefaultOtherwise) {
  struct Case {
    const char* value;
    const char* want;
    const char* want_line;
  };
  // Values are read as leading integers, so "  2097152xyz" gives 2097152. Zero, negative and
  // non-numbers share one error, values past int another. 65500 itself is accepted, while 1024
  // falls below it and the default is kept.
  const Case kCases[] = {
      {"1048576", "1048576", nullptr},
      {"65500", "65500", nullptr},
      {"  2097152xyz", "2097152", nullptr},
      {"0", "16777216", "must be greater than zero!"},
      {"-5", "16777216", "must be greater than zero!"},
      {"lots", "16777216", "must be greater than zero!"},
      {"99999999999", "16777216", "out of range, the default is kept"},
      {"1024", "16777216", "1024 is below the largest message of 65500, the default is kept"},
  };
  // Each case runs for both variables, and the other buffer stays at its default.
  for (const char* name : {"QUOR_SEND_BUFFER", "QUOR_RECV_BUFFER"}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(name) + "=" + c.value);
      const std::string send = std::string(name) == "QUOR_SEND_BUFFER" ? c.want : "16777216";
      const std::string recv = std::string(name) == "QUOR_RECV_BUFFER" ? c.want : "16777216";

      const Read read = readIn({{name, c.value}});

      EXPECT_EQ(read.settings, "127.0.0.1, send=" + send + " recv=" + recv +
                                   " shm=0 segment=16777216 max=8388672")
          << read.out;
      // The raw value is logged as "NAME: value" whether or not it is accepted.
      EXPECT_NE(read.out.find(std::string(name) + ": " + c.value), std::string::npos);
      if (c.want_line != nullptr) {
        // A rejected value also brings a line containing " E/".
        EXPECT_NE(read.out.find(std::string(" E/") ), std::string::npos) << read.out;
        EXPECT_NE(read.out.find(std::string(name) + ": " + c.want_line), std::string::npos)
            << read.out;
      }
    }
  }
}

TEST(TransportSettings, SharedMemoryOnRequestWithItsSegment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  // Only "1" turns shared memory on, and QUOR_SHM_BUFFER counts only then. The segment takes the
  // buffer, and max is the smaller of the segment and 8388672: 1048576 gives max 1048576, 33554432
  // gives 8388672. 1024 (below 65536), 0, "x" and 4294967296 (past int) keep the default segment.
  const Case kCases[] = {
      {{{"QUOR_SHM_ENABLE", "1"}}, " shm=1 segment=16777216 max=8388672"},
      {{{"QUOR_SHM_ENABLE", "0"}}, " shm=0 segment=16777216 max=8388672"},
      {{{"QUOR_SHM_ENABLE", "yes"}}, " shm=0 segment=16777216 max=8388672"},
      {{{"QUOR_SHM_ENABLE", "0"}, {"QUOR_SHM_BUFFER", "1048576"}},
       " shm=0 segment=16777216 max=8388672"},
      {{{"QUOR_SHM_ENABLE", "1"}, {"QUOR_SHM_BUFFER", "1048576"}},
       " shm=1 segment=1048576 max=1048576"},
      {{{"QUOR_SHM_ENABLE", "1"}, {"QUOR_SHM_BUFFER", "33554432"}},
       " shm=1 segment=33554432 max=8388672"},
      {{{"QUOR_SHM_ENABLE", "1"}, {"QUOR_SHM_BUFFER", "65536"}}, " shm=1 segment=65536 max=65536"},
      // Too small for the largest message: refused, not silently fatal.
      {{{"QUOR_SHM_ENABLE", "1"}, {"QUOR_SHM_BUFFER", "1024"}},
       " shm=1 segment=16777216 max=8388672"},
      {{{"QUOR_SHM_ENABLE", "1"}, {"QUOR_SHM_BUFFER", "0"}}, " shm=1 segment=16777216 max=8388672"},
      {{{"QUOR_SHM_ENABLE", "1"}, {"QUOR_SHM_BUFFER", "x"}}, " shm=1 segment=16777216 max=8388672"},
      {{{"QUOR_SHM_ENABLE", "1"}, {"QUOR_SHM_BUFFER", "4294967296"}},
       " shm=1 segment=16777216 max=8388672"},
  };
  for (const auto& c : kCases) {
    std::string trace;
    for (const auto& e : c.env) trace += e.first + "=" + e.second + " ";
    SCOPED_TRACE(trace);

    const Read read = readIn(c.env);

    EXPECT_EQ(read.settings, "127.0.0.1, send=16777216 recv=16777216" + c.want) << read.out;
  }
}

TEST(TransportSettings, SharedMemoryLogLines) {
  const Read small = readIn({{"QUOR_SHM_ENABLE", "1"}, {"QUOR_SHM_BUFFER", "1024"}});
  // A negative buffer gives the same "greater than zero" line as zero.
  const Read zero = readIn({{"QUOR_SHM_ENABLE", "1"}, {"QUOR_SHM_BUFFER", "-1"}});
  // An enable value other than 0 or 1 is still logged as given.
  const Read other = readIn({{"QUOR_SHM_ENABLE", "2"}});

  EXPECT_NE(small.out.find("QUOR_SHM_ENABLE: 1"), std::string::npos) << small.out;
  EXPECT_NE(small.out.find("QUOR_SHM_BUFFER: 1024"), std::string::npos) << small.out;
  EXPECT_NE(small.out.find("QUOR_SHM_BUFFER: 1024 is below the largest message of 65536"),
            std::string::npos)
      << small.out;
  EXPECT_NE(zero.out.find("QUOR_SHM_BUFFER: must be greater than zero!"), std::string::npos)
      << zero.out;
  EXPECT_NE(other.out.find("QUOR_SHM_ENABLE: 2"), std::string::npos) << other.out;
}

// applyTransports is called in this process, since it reads no environment. The built-in
// transports are switched off, and the user transports come in order: UDP first, then shared
// memory.
TEST(TransportSettings, AppliedAsUserTransportsWithBuiltinsOff) {
  quor::TransportSettings settings;
  settings.white_list = {"127.0.0.1"};
  settings.send_buffer = 1048576;
  settings.shm = true;
  settings.shm_segment = 1048576;
  settings.shm_max_message = 1048576;
  eprosima::fastrtps::ParticipantAttributes sut;

  quor::applyTransports(settings, sut);

  EXPECT_FALSE(sut.rtps.useBuiltinTransports);
  // This is an ASSERT, so the indexing below stays in range.
  ASSERT_EQ(sut.rtps.userTransports.size(), 2u);
  auto udp = std::dynamic_pointer_cast<eprosima::fastdds::rtps::UDPv4TransportDescriptor>(
      sut.rtps.userTransports[0]);
  // dynamic_pointer_cast gives an empty pointer for the wrong descriptor type; the ASSERT stops
  // before it is used.
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp->interfaceWhiteList, std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(udp->non_blocking_send);
  EXPECT_EQ(udp->sendBufferSize, 1048576u);
  // receive_buffer was never set, so this is the default a TransportSettings starts with.
  EXPECT_EQ(udp->receiveBufferSize, 16777216u);
  // maxMessageSize and TTL are expected even though the settings here give no value for them.
  EXPECT_EQ(udp->maxMessageSize, 65500u);
  EXPECT_EQ(udp->TTL, 1u);
  auto shm = std::dynamic_pointer_cast<eprosima::fastdds::rtps::SharedMemTransportDescriptor>(
      sut.rtps.userTransports[1]);
  ASSERT_TRUE(shm);
  EXPECT_EQ(shm->segment_size(), 1048576u);
  EXPECT_EQ(shm->max_message_size(), 1048576u);
}

TEST(TransportSettings, ReadsLeadingIntegersWithRangeChecks) {
  struct Case {
    const char* text;
    quor::NumberRead want;
    int want_value;
  };
  // Leading blanks and one sign are taken, and digits are read up to the first non-digit, so "+3x"
  // gives 3. The range is int's: INT_MAX and INT_MIN pass, one past either is out of range. An
  // empty string, a lone sign or a leading letter is not a number.
  const Case kCases[] = {
      {"42", quor::NumberRead::kOk, 42},
      {"  -7", quor::NumberRead::kOk, -7},
      {"+3x", quor::NumberRead::kOk, 3},
      {"2147483647", quor::NumberRead::kOk, INT_MAX},
      {"-2147483648", quor::NumberRead::kOk, INT_MIN},
      {"2147483648", quor::NumberRead::kOutOfRange, 0},
      {"-2147483649", quor::NumberRead::kOutOfRange, 0},
      {"99999999999999999999999", quor::NumberRead::kOutOfRange, 0},
      {"", quor::NumberRead::kNotANumber, 0},
      {"-", quor::NumberRead::kNotANumber, 0},
      {"x1", quor::NumberRead::kNotANumber, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    int value = 0;

    const quor::NumberRead read = quor::readLeadingInt(c.text, &value);

    EXPECT_EQ(read, c.want);
    // The value is checked only on kOk; the cases claim nothing about it after a failed read.
    if (read == quor::NumberRead::kOk) {
      EXPECT_EQ(value, c.want_value);
    }
  }
}

}  // namespace
