/*
 * Runs test bodies in forked child processes and collects each child's exit status and output.
 * start forks a child and gives the parent non-blocking read ends of two pipes. runChildBody, in
 * the child, points standard output and error at those pipes, sets the environment, runs the body
 * and exits with its result. runChildren loops: it drains the pipes, reaps a child with WNOHANG
 * only once both pipes reach end of file, and kills whatever still runs at the deadline.
 * runInChild and runPair wrap runChildren.
 */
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
#include <sstream>
#include <thread>

namespace testsupport {

// Six bytes from std::random_device, each written as two lowercase hex digits and joined by
// colons; a byte of 0xA7 becomes "a7".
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

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// At the deadline cond is checked once more, so a condition that turned true during the last sleep
// still counts; a condition that holds at once returns true even with a zero timeout.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

namespace {

// Parent-side state of one child: a descriptor of -1 is closed or never opened, a pid of -1 means
// start failed, and done is set once the child is reaped or killed.
struct Running {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
  bool done = false;
};

[[noreturn]] void runChildBody(const ChildSpec& spec, int out_fd, int err_fd) {
  dup2(out_fd, STDOUT_FILENO);
  dup2(err_fd, STDERR_FILENO);
  close(out_fd);
  close(err_fd);
  // The random id is set before spec.env is applied, so spec.env may still change or unset other
  // variables afterwards.
  if (spec.env.find("QUOR_DOMAIN_ID") == spec.env.end()) {
    setenv("QUOR_DOMAIN_ID", randomDomainId().c_str(), 1);
  }
  for (const auto& kv : spec.env) {
    if (kv.second == kUnset) {
      unsetenv(kv.first.c_str());
    } else {
      setenv(kv.first.c_str(), kv.second.c_str(), 1);
    }
  }
  // 99 marks a body that threw a std::exception.
  int rc = 1;
  try {
    rc = spec.body();
  } catch (const std::exception& e) {
    std::cerr << "child threw: " << e.what() << std::endl;
    rc = 99;
  }
  // _exit runs no atexit handlers or static destructors, so buffered output would be lost without
  // these flushes.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(rc);
}

Running start(const ChildSpec& spec) {
  Running r;
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0) return r;
  if (pipe(err_pipe) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return r;
  }
  // Flushing before fork keeps text still buffered in the parent from being copied into the child
  // and written twice.
  std::cout.flush();
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    runChildBody(spec, out_pipe[1], err_pipe[1]);
  }
  // With the parent's write ends closed, the child holds the only writers, so reads reach end of
  // file once it ends.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return r;
  }
  // Non-blocking reads let drain return when a pipe is empty instead of stalling the loop.
  fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
  fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
  r.pid = pid;
  r.out_fd = out_pipe[0];
  r.err_fd = err_pipe[0];
  return r;
}

// Reads what is there; closes the descriptor at end of file.
void drain(int* fd, std::string* dst) {
  char buf[4096];
  while (*fd >= 0) {
    const ssize_t n = read(*fd, buf, sizeof(buf));
    if (n > 0) {
      dst->append(buf, static_cast<size_t>(n));
    } else {
      // A negative result (nothing to read yet, or an error) keeps the descriptor for the next
      // round; only end of file closes it.
      if (n == 0) {
        close(*fd);
        *fd = -1;
      }
      return;
    }
  }
}

void record(int status, ChildResult* result) {
  if (WIFEXITED(status)) {
    result->exited = true;
    result->exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result->signal = WTERMSIG(status);
  }
}

}  // namespace

std::vector<ChildResult> runChildren(const std::vector<ChildSpec>& children,
                                     std::chrono::milliseconds timeout) {
  // Every child is forked from this one thread before any waiting starts: a
  // fork copies only the forking thread, and had another thread of this
  // process held a lock (of the allocator, say) at that moment, the child
  // would wait for it forever.
  std::vector<ChildResult> results(children.size());
  std::vector<Running> running;
  running.reserve(children.size());
  for (const auto& spec : children) running.push_back(start(spec));

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<pollfd> fds;
    for (const auto& r : running) {
      if (r.out_fd >= 0) fds.push_back({r.out_fd, POLLIN, 0});
      if (r.err_fd >= 0) fds.push_back({r.err_fd, POLLIN, 0});
    }
    bool all_done = true;
    for (size_t i = 0; i < running.size(); ++i) {
      Running& r = running[i];
      drain(&r.out_fd, &results[i].out);
      drain(&r.err_fd, &results[i].err);
      // A child whose start failed never clears all_done, so it cannot hold the loop; its result
      // keeps its defaults.
      if (r.pid < 0 || r.done) continue;
      int status = 0;
      // A child counts as done once it has ended and its output is read.
      if (r.out_fd < 0 && r.err_fd < 0 && waitpid(r.pid, &status, WNOHANG) == r.pid) {
        record(status, &results[i]);
        r.done = true;
      } else {
        all_done = false;
      }
    }
    if (all_done) break;
    // Past the deadline each remaining child is killed and reaped with a blocking wait; record is
    // not called, so exited stays false and signal stays 0.
    if (std::chrono::steady_clock::now() >= deadline) {
      for (size_t i = 0; i < running.size(); ++i) {
        Running& r = running[i];
        if (r.pid < 0 || r.done) continue;
        kill(r.pid, SIGKILL);
        int status = 0;
        waitpid(r.pid, &status, 0);
        drain(&r.out_fd, &results[i].out);
        drain(&r.err_fd, &results[i].err);
        results[i].timed_out = true;
        r.done = true;
      }
      break;
    }
    if (fds.empty()) {
      // Output closed but the child not reaped yet (it closed its output
      // before ending): look again shortly.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      // The 20 ms bound wakes the loop to recheck the deadline even when no output arrives.
      poll(fds.data(), fds.size(), 20);
    }
  }
  for (auto& r : running) {
    if (r.out_fd >= 0) close(r.out_fd);
    if (r.err_fd >= 0) close(r.err_fd);
  }
  return results;
}

ChildResult runInChild(const std::function<int()>& body, std::chrono::milliseconds timeout,
                       const std::map<std::string, std::string>& env) {
  return runChildren({ChildSpec{body, env}}, timeout).front();
}

std::pair<ChildResult, ChildResult> runPair(const std::function<int()>& first,
                                            const std::function<int()>& second,
                                            std::chrono::milliseconds timeout,
                                            std::map<std::string, std::string> env) {
  // Both children get the same fresh id, replacing any in env, so they share one domain that no
  // other run uses.
  env["QUOR_DOMAIN_ID"] = randomDomainId();
  auto results = runChildren({{first, env}, {second, env}}, timeout);
  return {results[0], results[1]};
}

std::string describe(const ChildResult& r) {
  std::ostringstream os;
  // Without std::boolalpha the flags print as 1 or 0.
  os << "exited=" << r.exited << " code=" << r.exit_code << " signal=" << r.signal
     << " timed_out=" << r.timed_out << "\n--- stdout ---\n"
     << r.out << "\n--- stderr ---\n"
     << r.err;
  return os.str();
}

}  // namespace testsupport
