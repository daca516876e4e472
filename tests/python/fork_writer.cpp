// A native program that forks after start-up; the copy writes to a static
// stream of the program and calls exit(). Built by test_fork.py against the
// shared library of the build under test, as a user's program is, so the
// copy's exit runs through the shared library's own teardown order.
// Usage: fork_writer <file> <copy's exit status>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "quor/process/init.h"
#include "quor/runtime/log.h"

// Built before the library starts: its destructor, which writes out what
// the copy put in it, was registered before anything the start-up did.
std::ofstream g_copy_log;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string path = argv[1];
  const int status = std::atoi(argv[2]);
  quor::set_quor_log_level(0);
  quor::init("ForkWriter", {}, quor::NODE_DDS, "127.0.0.1", true);
  std::atexit([] { g_copy_log << "EXIT HANDLER\n"; });
  std::fflush(nullptr);
  const pid_t copy = ::fork();
  if (copy == 0) {
    g_copy_log.open(path);
    g_copy_log << "COPY LINE\n";
    std::exit(status);
  }
  if (copy < 0) return 3;
  int wait_status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::waitpid(copy, &wait_status, WNOHANG) != copy) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(copy, SIGKILL);
      ::waitpid(copy, &wait_status, 0);
      std::printf("COPY HUNG\n");
      return 4;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (WIFEXITED(wait_status)) std::printf("COPY STATUS %d\n", WEXITSTATUS(wait_status));
  std::printf("NODE UP %d\n", quor::nh()->ok() ? 1 : 0);
  std::fflush(stdout);
  // The program itself ends the ordinary way, its node shut down at exit.
  return 0;
}
