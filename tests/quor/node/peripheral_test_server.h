#pragma once
// A peripheral server for tests (see service_test_server.h): the default
// script answers once with the request's id, result 1 and the text "ok";
// responses carry the caller id "peripheral_server".
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quor/msgs/peripheral/peripheral_srv.h"
#include "tests/quor/node/service_test_server.h"

namespace svctest {

using quor::peripheral::PeripheralSrvRequest;
using quor::peripheral::PeripheralSrvResponse;

inline PeripheralSrvResponse responseOf(uint32_t id, int8_t result, const std::string& text) {
  PeripheralSrvResponse response;
  response.id = id;
  response.result = result;
  response.msg = text;
  return response;
}

class PeripheralTestServer : public ServiceTestServer<PeripheralSrvRequest, PeripheralSrvResponse> {
 public:
  static std::vector<Bytes> answerOk(const PeripheralSrvRequest& request) {
    return {wireOf(responseOf(request.id, 1, "ok"))};
  }

  explicit PeripheralTestServer(const std::string& service = "/srv/peripheral", Script script = answerOk)
      : ServiceTestServer(service, std::move(script), "peripheral_server") {}
};

}  // namespace svctest
