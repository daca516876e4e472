#pragma once
// The discovery service as one pair for the service client: request first.
#include "quor/msgs/quor_msgs/get_discovery_info_request.h"
#include "quor/msgs/quor_msgs/get_discovery_info_response.h"
#include "quor/runtime/export.h"

namespace quor {
namespace quor_msgs {

struct QUOR_EXPORT GetDiscoveryInfo {
  GetDiscoveryInfoRequest request;
  GetDiscoveryInfoResponse response;
};

}  // namespace quor_msgs
}  // namespace quor
