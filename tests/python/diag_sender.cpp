// Publishes a diagnostic value whose name and message are not valid UTF-8,
// as a robot's firmware might, so the Python side's decoding can be tested.
// Built by the Python tests against the library of the build under test,
// like any native program: it uses the exported interface only.
// Usage: diag_sender <seconds> [<period in seconds, 0.1 by default>]
#include <cstdlib>
#include <string>

#include "quor/msgs/diagnostic_msgs/diagnostic_value.h"
#include "quor/node/node_handle_base.h"
#include "quor/process/init.h"
#include "quor/runtime/log.h"
#include "quor/runtime/time.h"

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
  const double period = argc > 2 ? std::atof(argv[2]) : 0.1;
  quor::set_quor_log_level(0);
  // Still one thread: nothing reads the environment at the same time.
  setenv("QUOR_IP_LIST", "127.0.0.1", 1);
  quor::init("DiagSender", {}, quor::NODE_DDS, "127.0.0.1", true);

  quor::diagnostic_msgs::DiagnosticValue value;
  value.header.stamp = quor::Time(1733900000u, 123456789u);
  value.level = 2;
  value.code = -7;
  value.name = std::string("mot\xff" "or\xc3");
  value.message = std::string("ok \xe2\x82\xac and bad \xc0\xaf");
  const quor::Time end = quor::Time::monotonic() + quor::Duration(seconds);
  while (quor::Time::monotonic() < end) {
    quor::nh()->diag(value);
    quor::Duration(period).wallSleep();
  }
  quor::shutdown();
  return 0;
}
