#pragma once
// The two checks a controller makes on the robot's address before it joins
// the network: the text must name a robot (or its subnet, with a final "x"),
// and the host must own an address in that subnet so the middleware can be
// held to the interface that faces the robot.
#include <string>
#include <vector>

namespace kestsdk {

// True when `ip` is three groups of one to three ASCII digits, each followed
// by '.', then one to three digits or a lower-case 'x', and nothing else.
// Group values are not limited (999.0.0.1 passes).
bool isValidRobotIp(const std::string& ip);

// The first of the host's IPv4 addresses (every adapter, in system order)
// whose text before its last '.' equals that of `ip`; empty when none does
// or the addresses cannot be read. The comparison is textual: no netmask,
// and leading zeros matter.
std::string findLocalAddressInSubnet(const std::string& ip);

// The same over a given list of local addresses.
std::string findLocalAddressInSubnet(const std::string& ip, const std::vector<std::string>& local);

// `ip` up to, not including, its last '.'; the whole text when it has none.
std::string subnetPrefix(const std::string& ip);

}  // namespace kestsdk
