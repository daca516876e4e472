// Links of a build without socket transports: they never connect, so an
// agent node keeps retrying and sends nothing. The socket transports, when
// built in, define these functions themselves and take their place.
#include <memory>

#include "quor/node/agent/node_handle_agent.h"
#include "quor/node/agent/transport.h"

namespace quor {

namespace {

class NoLink : public TransportBase {
 public:
  bool connect(std::string) override { return false; }
  int read(uint8_t*, int) override { return -1; }
  bool write(const uint8_t*, int) override { return false; }
  bool isConnected() override { return false; }
  void close() override {}
};

}  // namespace

__attribute__((weak)) std::unique_ptr<TransportBase> makeTcpTransport() {
  return std::make_unique<NoLink>();
}

__attribute__((weak)) std::unique_ptr<TransportBase> makeUdpTransport() {
  return std::make_unique<NoLink>();
}

}  // namespace quor
