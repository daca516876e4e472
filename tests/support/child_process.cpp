#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace testsupport {

namespace {
// Scenarios often run two children at once, one runInChild per thread. A
// fork copies only the forking thread: had another thread held a lock of
// the allocator at that moment (appending output, say), the child would
// wait for it forever. The parent-side work of every runInChild holds this
// shared, and each fork holds it alone.
std::shared_mutex& forkGuard() {
  static std::shared_mutex* m = new std::shared_mutex;
  return *m;
}
}  // namespace

std::string randomDomainId() {
  std::random_device rd;
  std::string out;
  const char* hex = "0123456789abcdef";
  for (int i = 0; i < 6; ++i) {
    unsigned v = rd() & 0xFFu;
    if (i) out += ':';
    out += hex[v >> 4];
    out += hex[v & 0xF];
  }
  return out;
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

ChildResult runInChild(const std::function<int()>& body, std::chrono::milliseconds timeout,
                       const std::map<std::string, std::string>& env) {
  ChildResult r;
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return r;
  std::unique_lock<std::shared_mutex> forking(forkGuard());
  std::cout.flush();
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid != 0) forking.unlock();
  if (pid < 0) return r;
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    close(out_pipe[0]);
    close(err_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (env.find("QUOR_DOMAIN_ID") == env.end()) setenv("QUOR_DOMAIN_ID", randomDomainId().c_str(), 1);
    for (const auto& kv : env) {
      if (kv.second == kUnset) {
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
  close(out_pipe[1]);
  close(err_pipe[1]);
  fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
  fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool out_open = true, err_open = true;
  char buf[4096];
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 100)));
    std::shared_lock<std::shared_mutex> reading(forkGuard());
    for (int i = 0; i < 2; ++i) {
      bool& open = i == 0 ? out_open : err_open;
      std::string& dst = i == 0 ? r.out : r.err;
      if (!open) continue;
      for (;;) {
        ssize_t n = read(fds[i].fd, buf, sizeof(buf));
        if (n > 0) {
          dst.append(buf, static_cast<size_t>(n));
          continue;
        }
        if (n == 0) open = false;
        break;
      }
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  // The pipes can close before the child ends (a child that closes its
  // output): wait for its status within what is left of the bound.
  int status = 0;
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0) return r;
    if (std::chrono::steady_clock::now() >= deadline && !r.timed_out) {
      r.timed_out = true;
      kill(pid, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (WIFEXITED(status)) {
    r.exited = true;
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
  return r;
}

}  // namespace testsupport
