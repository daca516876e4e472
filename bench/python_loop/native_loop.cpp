// The benchmark's native loop: the control loop of python_loop.py written in
// C++ against kestsdk::PointFoot and quor::Rate (loop_core.h). Measures the
// command-to-state round trip (the simulator echoes each command's stamp),
// the loop period against the one asked for, and CPU time per cycle, and
// writes them as JSON for run.py.
#include <cstdio>
#include <memory>

#include "bench/python_loop/loop_core.h"
#include "kestsdk/point_foot.h"
#include "quor/process/init.h"

int main(int argc, char** argv) {
  loopbench::Options options;
  if (!options.parse(argc, argv)) {
    std::fprintf(stderr, "native_loop: --out is required\n");
    return 2;
  }
  loopbench::Answers answers(options);
  kestsdk::PointFoot* robot = kestsdk::PointFoot::getInstance();
  robot->subscribeRobotState([&answers](const std::shared_ptr<const kestsdk::RobotState>& s) {
    answers.arrive(int64_t(s->stamp));
  });
  if (!robot->init("127.0.0.1")) {
    std::fprintf(stderr, "native_loop: PointFoot init failed\n");
    return 1;
  }
  const unsigned motors = robot->getMotorNumber();

  const loopbench::LoopResult result = loopbench::runLoop(
      options, motors, answers, [robot](const kestsdk::RobotCmd& cmd) { robot->publishRobotCmd(cmd); });

  quor::shutdown();
  if (!result.linked) {
    std::fprintf(stderr, "native_loop: no state came back within %.0f s\n", options.link_timeout);
    return 1;
  }
  return loopbench::writeResult(options, "C++", motors, result, answers) ? 0 : 1;
}
