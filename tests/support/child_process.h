#pragma once
// Runs a scenario in a forked child process: what works once per process
// (start-up of the middleware or of a robot) gets a fresh process per case.
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

// In a child's body: when `cond` does not hold, names the check (file, line,
// condition) on standard error and ends the body with `code`, so the exit
// status and the printed line together say which check failed.
#define CHILD_CHECK(cond, code)                                                       \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "check failed at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      std::fflush(stderr);                                                            \
      return (code);                                                                  \
    }                                                                                 \
  } while (0)

namespace testsupport {

struct ChildResult {
  bool exited = false;     // ended through exit(); exit_code is valid
  int exit_code = -1;
  int signal = 0;          // signal that ended the child, 0 if none
  bool timed_out = false;  // killed after the bound
  std::string out;         // everything the child wrote to standard output
  std::string err;         // and to standard error
};

// Value that unsets a variable in `env` (an empty string sets it empty).
inline const char* const kUnset = "\x01unset";

// Forks, applies `env`, gives the child
// its own random QUOR_DOMAIN_ID unless `env` names one, runs `body` and exits
// with its result. The parent waits at most `timeout`, then kills the child.
ChildResult runInChild(const std::function<int()>& body,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30),
                       const std::map<std::string, std::string>& env = {});

// One child of runChildren: what it runs and its environment, applied as
// runInChild does.
struct ChildSpec {
  std::function<int()> body;
  std::map<std::string, std::string> env;
};

// Runs every child at the same time (all forked from the calling thread) and
// waits for all of them, at most `timeout` in all; children still running
// then are killed. Results come in the order of `children`. Scenarios with
// two processes (a publisher and a subscriber, a robot and its simulator)
// use this rather than runInChild on several threads.
std::vector<ChildResult> runChildren(const std::vector<ChildSpec>& children,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Runs `first` and `second` as two processes at once on one fresh random
// domain id; `env` is applied to both.
std::pair<ChildResult, ChildResult> runPair(const std::function<int()>& first,
                                            const std::function<int()>& second,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(60),
                                            std::map<std::string, std::string> env = {});

// Everything a failed child left behind, for a failure message.
std::string describe(const ChildResult& r);

// A fresh random domain id of the form xx:xx:xx:xx:xx:xx.
std::string randomDomainId();

// The lines of `text`, without their line ends.
std::vector<std::string> linesOf(const std::string& text);

// Polls `cond` every millisecond until it holds or `timeout` passes.
bool waitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace testsupport
