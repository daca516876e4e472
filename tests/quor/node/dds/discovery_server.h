#pragma once
// The library's own discovery server (fast-discovery-server of Debian's
// fastdds-tools), on loopback and a random port, for the length of a test.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace testpeer {

// A loopback address on a random port, where a discovery server may listen
// (or, when none is started there, where none answers).
inline std::string randomDiscoveryAddress(int* port = nullptr) {
  std::random_device seed;
  const int chosen = 20000 + static_cast<int>(seed() % 30000);
  if (port != nullptr) *port = chosen;
  return "127.0.0.1:" + std::to_string(chosen);
}

class DiscoveryServer {
 public:
  DiscoveryServer() {
    address_ = randomDiscoveryAddress(&port_);
    const std::string port = std::to_string(port_);
    std::vector<std::string> args = {"fast-discovery-server", "-i", "0", "-l", "127.0.0.1",
                                     "-p", port};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "fast-discovery-server", &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~DiscoveryServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  DiscoveryServer(const DiscoveryServer&) = delete;
  DiscoveryServer& operator=(const DiscoveryServer&) = delete;

  bool running() const { return pid_ > 0; }
  std::string address() const { return address_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string address_;
};

}  // namespace testpeer
