// Native stand-in for a point-foot robot in the Python-loop benchmark: every
// joint command is answered at once with a joint state that carries the
// command's stamp, so a controller reads its command-to-state round trip
// off its own clock. Runs until its standard input closes (the driver's
// signal to stop) or --max-seconds pass.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kestsdk/point_foot_sim.h"
#include "quor/runtime/init.h"

namespace {

// True when stdin reached its end before the deadline.
bool waitForStdinEnd(double max_seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(max_seconds);
  char buf[256];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 200) > 0) {
      const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  double max_seconds = 120.0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--max-seconds") == 0) max_seconds = std::atof(argv[++i]);
  }

  kestsdk::PointFootSim* sim = kestsdk::PointFootSim::getInstance();
  // The command callback runs on the simulator's one worker thread, so the
  // state publishes never overlap.
  sim->subscribeRobotCmdForSim([sim](const std::shared_ptr<const kestsdk::RobotCmd>& cmd) {
    kestsdk::RobotState state;
    state.stamp = cmd->stamp;
    state.q = cmd->q;
    state.dq = cmd->dq;
    state.tau = cmd->tau;
    sim->publishRobotStateForSim(state);
  });
  if (!sim->init("127.0.0.1")) {
    std::fprintf(stderr, "echo_sim: PointFootSim init failed\n");
    return 1;
  }
  std::printf("READY\n");
  std::fflush(stdout);

  const bool told = waitForStdinEnd(max_seconds);
  quor::shutdown();
  if (!told) {
    std::fprintf(stderr, "echo_sim: no stop within %.0f s\n", max_seconds);
    return 1;
  }
  return 0;
}
