#pragma once
// Two DDS processes at once, for tests where a peer must run beside the
// node under test. Both children are forked from the calling thread, one
// after the other, while the test process has no other thread: a fork taken
// while another thread of the parent holds an allocator lock can leave the
// child's library threads stuck on that lock for good.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/child_process.h"

namespace testpeer {

namespace detail {

struct Started {
  pid_t pid = -1;
  std::string output_path;
};

inline Started startChild(const std::function<int()>& body,
                          const std::map<std::string, std::string>& env) {
  Started started;
  char path[] = "/tmp/quor_child_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return started;
  started.output_path = path;
  std::cout.flush();
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
    if (env.find("QUOR_DOMAIN_ID") == env.end()) {
      setenv("QUOR_DOMAIN_ID", testsupport::randomDomainId().c_str(), 1);
    }
    for (const auto& kv : env) {
      if (kv.second == testsupport::kUnset) {
        unsetenv(kv.first.c_str());
      } else {
        setenv(kv.first.c_str(), kv.second.c_str(), 1);
      }
    }
    int rc = 1;
    try {
      rc = body();
    } catch (const std::exception& e) {
      std::cerr << "child threw: " << e.what() << std::endl;
      rc = 99;
    }
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(rc);
  }
  close(fd);
  started.pid = pid;
  return started;
}

inline void collect(const Started& started, int status, bool timed_out,
                    testsupport::ChildResult* result) {
  result->timed_out = timed_out;
  if (WIFEXITED(status)) {
    result->exited = true;
    result->exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result->signal = WTERMSIG(status);
  }
  std::ifstream file(started.output_path);
  result->out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  std::remove(started.output_path.c_str());
}

}  // namespace detail

// Runs `a` and `b` in two child processes at the same time and waits for
// both, at most `timeout`; a child still running then is killed. Each
// result's `out` holds everything the child wrote (standard output and
// error together).
inline std::pair<testsupport::ChildResult, testsupport::ChildResult> runTogether(
    const std::function<int()>& a, const std::function<int()>& b,
    const std::map<std::string, std::string>& env_a,
    const std::map<std::string, std::string>& env_b,
    std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  std::pair<testsupport::ChildResult, testsupport::ChildResult> results;
  const detail::Started started[2] = {detail::startChild(a, env_a), detail::startChild(b, env_b)};
  testsupport::ChildResult* out[2] = {&results.first, &results.second};
  bool done[2] = {started[0].pid < 0, started[1].pid < 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done[0] || !done[1]) {
    const bool late = std::chrono::steady_clock::now() >= deadline;
    for (int i = 0; i < 2; ++i) {
      if (done[i]) continue;
      int status = 0;
      if (late) {
        kill(started[i].pid, SIGKILL);
        waitpid(started[i].pid, &status, 0);
        detail::collect(started[i], status, true, out[i]);
        done[i] = true;
      } else if (waitpid(started[i].pid, &status, WNOHANG) == started[i].pid) {
        detail::collect(started[i], status, false, out[i]);
        done[i] = true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return results;
}

}  // namespace testpeer
