// Native stand-in for a point-foot robot in the Python-loop benchmark: every
// joint command is answered at once with a joint state that carries the
// command's stamp, so a controller reads its command-to-state round trip
// off its own clock. Runs until its standard input closes (the driver's
// signal to stop) or --max-seconds pass.
#include <cstdio>
#include <memory>

#include "bench/python_loop/loop_core.h"
#include "kestsdk/point_foot_sim.h"
#include "quor/process/init.h"

int main(int argc, char** argv) {
  const double max_seconds = loopbench::maxSeconds(argc, argv);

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

  const bool told = loopbench::waitForStdinEnd(max_seconds);
  quor::shutdown();
  if (!told) {
    std::fprintf(stderr, "echo_sim: no stop within %.0f s\n", max_seconds);
    return 1;
  }
  return 0;
}
