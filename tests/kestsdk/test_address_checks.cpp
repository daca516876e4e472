/*
 * Checks the address helpers by table: which dotted texts pass as a robot address, how a subnet
 * prefix is cut from one, and how a local address with the same prefix is picked, either from a
 * given list or from the host's own adapters. Each table row runs under SCOPED_TRACE so a failure
 * names its input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestsdk/address_checks.h"

namespace {

// Only the shape is checked, not the range: four dot-separated groups of one to three digits with
// leading zeros allowed, so 999 and 256 pass. The last group may instead be a single lower-case x
// that names the subnet.
TEST(IsValidRobotIp, AcceptsAddressesAndSubnetForms) {
  const char* const kValid[] = {"192.168.1.2", "192.168.1.x", "0.0.0.0",      "10.192.1.2",
                                "999.0.0.1",   "256.1.1.1",   "001.02.3.004", "1.2.3.x"};
  for (const char* ip : kValid) {
    SCOPED_TRACE(ip);
    EXPECT_TRUE(kestsdk::isValidRobotIp(ip));
  }
}

TEST(IsValidRobotIp, RefusesMalformedText) {
  // Each entry breaks the shape in one way: a missing or extra group, surrounding whitespace or a
  // newline, a four-digit group, an empty group, a sign, an upper-case or doubled x, an x before
  // the last group, other separators, or an embedded NUL that the length-given std::string keeps.
  const std::string kInvalid[] = {"",
                                  "192.168.1",
                                  "192.168.1.2.3",
                                  "192.168.1.X",
                                  "192.168.1.2 ",
                                  " 192.168.1.2",
                                  "1234.1.1.1",
                                  "1.1.1.1234",
                                  "1..1.1",
                                  "1.1.1.",
                                  ".1.1.1",
                                  "192.168.x.1",
                                  "192.168.1.xx",
                                  "192.168.1.x1",
                                  "a.b.c.d",
                                  "192.168.1.-1",
                                  "192.168.1.+1",
                                  "192.168.1.2\n",
                                  "x",
                                  "1.1.1.1/24",
                                  std::string("1.1.1.1\0", 8),
                                  "١.1.1.1",
                                  "192.168.1.2.x",
                                  "192,168,1,2"};
  for (const auto& ip : kInvalid) {
    SCOPED_TRACE("'" + ip + "'");
    EXPECT_FALSE(kestsdk::isValidRobotIp(ip));
  }
}

TEST(SubnetPrefix, CutsAtTheLastDot) {
  struct Case {
    const char* ip;
    const char* want;
  };
  // Everything before the last dot is kept, so text without a dot comes back whole and a lone dot
  // gives the empty string.
  const Case kCases[] = {{"10.192.1.2", "10.192.1"},
                         {"10.192.1.x", "10.192.1"},
                         {"nodot", "nodot"},
                         {"", ""},
                         {"a.", "a"},
                         {".", ""}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(kestsdk::subnetPrefix(c.ip), c.want);
  }
}

TEST(FindLocalAddressInSubnet, PicksTheFirstLocalAddressWithTheSamePrefix) {
  struct Case {
    const char* ip;
    std::vector<std::string> local;
    const char* want;
  };
  // A local address matches when its own prefix equals the target's as text. The local entry
  // 10.192.1 has the prefix 10.192, so it fails against the target prefix 10.192.1.
  const Case kCases[] = {
      {"10.192.1.2", {"127.0.0.1", "10.192.1.5"}, "10.192.1.5"},
      {"10.192.2.2", {"127.0.0.1", "10.192.1.5"}, ""},
      // The ".x" form names the whole subnet.
      {"10.192.1.x", {"127.0.0.1", "10.192.1.5"}, "10.192.1.5"},
      // Two in the subnet: the first in the system's order wins.
      {"192.168.0.9", {"192.168.0.7", "10.0.0.1", "192.168.0.3"}, "192.168.0.7"},
      // Textual comparison: leading zeros matter.
      {"10.192.001.5", {"10.192.1.2"}, ""},
      {"10.192.1.5", {"10.192.001.2"}, ""},
      {"127.0.0.1", {"127.0.0.1"}, "127.0.0.1"},
      // An adapter without an address still takes part.
      {"0.0.0.1", {"0.0.0.0"}, "0.0.0.0"},
      {"10.192.1.2", {}, ""},
      // A prefix must match whole, not as a beginning.
      {"10.192.1.2", {"10.192.10.2", "10.192.1"}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(kestsdk::findLocalAddressInSubnet(c.ip, c.local), c.want);
  }
}

TEST(FindLocalAddressInSubnet, SeesLoopbackAmongTheHostsAdapters) {
  const std::string sut = kestsdk::findLocalAddressInSubnet("127.0.0.1");

  // rfind with position 0 only looks for the text at the start, so this checks that the result
  // begins with 127.0.0. rather than that it equals one fixed address.
  EXPECT_EQ(sut.rfind("127.0.0.", 0), 0u) << sut;
}

TEST(FindLocalAddressInSubnet, FindsNothingInASubnetTheHostLacks) {
  // 203.0.113.0/24 is reserved for documentation and never assigned.
  EXPECT_EQ(kestsdk::findLocalAddressInSubnet("203.0.113.7"), "");
}

}  // namespace
