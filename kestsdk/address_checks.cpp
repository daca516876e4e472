/*
 * Checks the text of a robot's address and finds a host address that shares its prefix before the
 * last '.'. isValidRobotIp walks the text with one position that readDigits moves forward, and
 * findLocalAddressInSubnet compares subnetPrefix of each local address with that of the robot's.
 */
#include "kestsdk/address_checks.h"

#include "platform/adapters.h"

namespace kestsdk {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads one to three digits from `pos`; false when there are none or more.
bool readDigits(const std::string& text, size_t* pos) {
  size_t count = 0;
  while (*pos < text.size() && isDigit(text[*pos])) {
    ++*pos;
    // The count rises after the position moves, so a fourth digit fails at once: "1234" answers
    // false.
    if (++count > 3) return false;
  }
  return count > 0;
}

}  // namespace

bool isValidRobotIp(const std::string& ip) {
  size_t pos = 0;
  for (int group = 0; group < 3; ++group) {
    if (!readDigits(ip, &pos)) return false;
    if (pos >= ip.size() || ip[pos] != '.') return false;
    ++pos;
  }
  // A final 'x' passes only as the last character: "10.0.0.x" passes, "10.0.0.x1" fails.
  if (pos < ip.size() && ip[pos] == 'x') return pos + 1 == ip.size();
  return readDigits(ip, &pos) && pos == ip.size();
}

std::string subnetPrefix(const std::string& ip) {
  const size_t dot = ip.rfind('.');
  // With no '.', the whole text is the prefix, so "abc" matches only a local address with no '.'
  // that is also "abc".
  return dot == std::string::npos ? ip : ip.substr(0, dot);
}

std::string findLocalAddressInSubnet(const std::string& ip, const std::vector<std::string>& local) {
  const std::string prefix = subnetPrefix(ip);
  for (const auto& address : local) {
    if (subnetPrefix(address) == prefix) return address;
  }
  return std::string();
}

std::string findLocalAddressInSubnet(const std::string& ip) {
  return findLocalAddressInSubnet(ip, platform::localIpv4Addresses());
}

}  // namespace kestsdk
