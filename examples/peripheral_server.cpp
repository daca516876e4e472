// A stand-in for the robot's peripheral service, for trying light effects
// without a robot: it answers every request on "/srv/peripheral" (or the
// service named as the first argument) with result 0 and the text "ok", and
// prints one line per request. Stop it with Ctrl-C.
//
//   peripheral_server [service]
//
// Lines on standard output:
//   ready <service>
//   request id=<id> dev_type=<n> dev_cmd=<n> data=<b,b,...>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "quor/msgs/peripheral/peripheral_srv.h"
#include "quor/node/publisher.h"
#include "quor/node/subscriber.h"
#include "quor/process/init.h"
#include "quor/runtime/time.h"

namespace {

using quor::peripheral::PeripheralSrvRequest;
using quor::peripheral::PeripheralSrvResponse;

std::string dataText(const std::vector<uint8_t>& data) {
  std::string out;
  for (size_t i = 0; i < data.size(); ++i) {
    if (i != 0) out += ",";
    out += std::to_string(data[i]);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string service = argc > 1 ? argv[1] : "/srv/peripheral";
  quor::init("peripheral_server");

  // A service's endpoints: requests arrive on "<service>|svc", answers go out
  // on "<service>|srv" carrying the request's id.
  auto responses = std::make_shared<quor::Publisher>(service + "|srv", PeripheralSrvResponse());
  quor::nh()->advertise(*responses, false, 50);

  auto requests = quor::subscribe<PeripheralSrvRequest>(
      service + "|svc",
      [responses](const std::shared_ptr<const PeripheralSrvRequest>& request) {
        if (!request) return;
        std::printf("request id=%u dev_type=%d dev_cmd=%d data=%s\n", request->id, request->dev_type,
                    request->dev_cmd, dataText(request->data).c_str());
        std::fflush(stdout);
        // An answer written before the caller's response reader has matched
        // would be lost; a new caller is matched within moments.
        for (int i = 0; i < 300 && responses->getNumSubscribers() < 1; ++i) {
          quor::Duration(0.01).wallSleep();
        }
        PeripheralSrvResponse response;
        response.id = request->id;
        response.result = 0;
        response.msg = "ok";
        responses->publish(response);
      },
      false, false, -1);

  std::printf("ready %s\n", service.c_str());
  std::fflush(stdout);
  quor::spin();
  return 0;
}
