#pragma once
// The peripheral service as one pair for the service client: request first.
#include "quor/msgs/peripheral/peripheral_srv_request.h"
#include "quor/msgs/peripheral/peripheral_srv_response.h"
#include "quor/runtime/export.h"

namespace quor {
namespace peripheral {

struct QUOR_EXPORT PeripheralSrv {
  PeripheralSrvRequest request;
  PeripheralSrvResponse response;
};

}  // namespace peripheral
}  // namespace quor
