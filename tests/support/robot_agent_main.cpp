// The robot stand-in behind an agent link (robot_agent.h) as a program of
// its own, for tests of programs that are not C++:
//
//   quor_test_robot_agent tcp|udp
//
// Lines on standard output, each flushed:
//   ready tcp|udp                  once the port is bound
//   command stamp=... mode=... q=... dq=... tau=... kp=... kd=...
//   light id=... dev_type=... dev_cmd=... data=...
//   log level=... name=... msg=...
//   diagnostic name=... level=... code=... message=...
// It greets each new diagnostics subscription of the node with the value
// "battery" (level 2, code -7, "low", stamp 1700000001.000000005) and each
// new joystick subscription with a reading (axes 0.5,-1; buttons 1,0,99;
// stamp 12.000000345). It runs until SIGTERM or SIGINT, or until its
// standard input closes; exit status 2 when the port is taken.
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "quor/msgs/diagnostic_msgs/diagnostic_value.h"
#include "quor/msgs/sensor_msgs/joy.h"
#include "tests/support/robot_agent.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void onSignal(int) { g_stop = 1; }

std::mutex g_out_mutex;

void printLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_out_mutex);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Waits until a signal came or standard input reached its end.
void waitForEnd() {
  char buf[256];
  while (g_stop == 0) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready <= 0 || (p.revents & (POLLIN | POLLHUP)) == 0) continue;
    if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string kind = argc > 1 ? argv[1] : "";
  if (kind != "tcp" && kind != "udp") {
    std::fprintf(stderr, "usage: %s tcp|udp\n", argv[0]);
    return 1;
  }
  pthread_setname_np(pthread_self(), "robot-agent");
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = onSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  testsupport::RobotAgent robot(kind == "tcp" ? testsupport::SocketAgent::Kind::kTcp
                                              : testsupport::SocketAgent::Kind::kUdp);
  if (!robot.ok()) {
    std::fprintf(stderr, "the %s port of the agent link is taken\n", kind.c_str());
    return 2;
  }
  auto value = std::make_shared<quor::diagnostic_msgs::DiagnosticValue>();
  value->header.stamp = quor::Time(1700000001, 5);
  value->level = 2;
  value->name = "battery";
  value->code = -7;
  value->message = "low";
  auto joy = std::make_shared<quor::sensor_msgs::Joy>();
  joy->header.stamp = quor::Time(12, 345);
  joy->axes = {0.5f, -1.0f};
  joy->buttons = {1, 0, 99};
  robot.greetSubscriptions(value);
  robot.greetSubscriptions(joy);
  robot.setReporter(printLine);
  printLine("ready " + kind);

  waitForEnd();
  robot.setReporter(nullptr);
  return 0;
}
