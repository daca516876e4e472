#pragma once
// Two DDS processes at once, for tests where a peer must run beside the
// node under test, each with its own environment.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "tests/support/child_process.h"

namespace testpeer {

// Runs `a` and `b` in two child processes at the same time and waits for
// both, at most `timeout`; a child still running then is killed.
inline std::pair<testsupport::ChildResult, testsupport::ChildResult> runTogether(
    const std::function<int()>& a, const std::function<int()>& b,
    const std::map<std::string, std::string>& env_a,
    const std::map<std::string, std::string>& env_b,
    std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  auto results = testsupport::runChildren({{a, env_a}, {b, env_b}}, timeout);
  return {results[0], results[1]};
}

}  // namespace testpeer
