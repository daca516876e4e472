#pragma once
// Looking at this process's threads and at the copies it forks, and ending a
// thread the way the runtime does when it ends one for good (pthread_exit,
// thread cancellation, an interpreter that is finalising): a forced unwind.
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

namespace testsupport {

// Threads of this process whose kernel name is `name` (cut to the kernel's
// 15 characters, as thread names are).
inline int threadsNamed(const std::string& name) {
  const std::string wanted = name.substr(0, 15);
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == wanted) ++n;
  }
  return n;
}

// The kernel id of a thread of this process named `name` (cut as above), 0
// when there is none.
inline int threadIdNamed(const std::string& name) {
  const std::string wanted = name.substr(0, 15);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == wanted) return std::stoi(entry.path().filename().string());
  }
  return 0;
}

// Runs `body` on a new thread and waits for that thread to end. True when the
// thread was ended from inside `body` (by pthread_exit) rather than by
// `body` returning.
inline bool runOnThreadThatMayEnd(const std::function<void()>& body) {
  bool returned = false;
  std::thread t([&] {
    body();
    returned = true;
  });
  t.join();
  return !returned;
}

// Waits at most `timeout` for the forked copy `pid` to end and stores its
// wait status. A copy still running then is killed, and the result is false.
inline bool reapWithin(pid_t pid, int* status, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, status, 0);
  return false;
}

}  // namespace testsupport
