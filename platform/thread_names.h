#pragma once
// Names of the process's threads as the kernel keeps them (what `top -H`
// and a debugger show), for threads the system did not start itself.
#include <string>
#include <utility>
#include <vector>

namespace platform {

// Name of the calling thread; empty when it cannot be read.
std::string threadName();

// Kernel id and name of every thread of the process.
std::vector<std::pair<int, std::string>> processThreadNames();

// While alive, the calling thread carries `name`; the old name comes back
// after. A thread started meanwhile from this one inherits `name`, which is
// how threads a library starts inside a call get a name that says whose
// they are.
class ScopedThreadName {
 public:
  explicit ScopedThreadName(const std::string& name);
  ~ScopedThreadName();
  ScopedThreadName(const ScopedThreadName&) = delete;
  ScopedThreadName& operator=(const ScopedThreadName&) = delete;

 private:
  std::string previous_;
};

}  // namespace platform
