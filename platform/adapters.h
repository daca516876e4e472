#pragma once
// IPv4 addresses of the host's network adapters.
#include <string>
#include <vector>

namespace platform {

// Every IPv4 address of every adapter, as dotted text, in the order the
// system reports them; loopback included.
std::vector<std::string> localIpv4Addresses();

}  // namespace platform
