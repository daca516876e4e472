// The smallest native program: links the library and reads the host's clocks
// and adapters through it.
#include <iostream>

#include "platform/adapters.h"
#include "platform/clock.h"

int main() {
  std::cout << "steady clock: " << platform::steadyNanos() << " ns" << std::endl;
  for (const auto& a : platform::localIpv4Addresses()) std::cout << "adapter address: " << a << std::endl;
  return 0;
}
