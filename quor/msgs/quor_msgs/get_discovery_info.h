#pragma once
// The discovery service as one pair for the service client: request first.
#include "quor/msgs/quor_msgs/get_discovery_info_request.h"
#include "quor/msgs/quor_msgs/get_discovery_info_response.h"

namespace quor {
namespace quor_msgs {

struct GetDiscoveryInfo {
  GetDiscoveryInfoRequest request;
  GetDiscoveryInfoResponse response;
};

}  // namespace quor_msgs
}  // namespace quor
