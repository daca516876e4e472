#pragma once
// The calling side of a request/reply service.
//
// A service is two ordinary endpoints: requests go out on the service name
// followed by "|svc", responses come back on the service name followed by
// "|srv"; both carry the service's type name and MD5. Every request and
// response begins with an unsigned 32-bit `id`: the client writes a fresh id
// into each request and takes as its answer only a response that repeats it.
//
// ServiceClient<T> is the response subscriber (SubscriberBase) and owns the
// request publisher. T bundles the service's `request` and `response`
// messages (peripheral::PeripheralSrv, quor_msgs::GetDiscoveryInfo).
//
// call sends one request and waits, with a bound, for its response. Calls on
// one client run one at a time. Responses that arrive while no call waits,
// that carry another id (stale replies of a call that timed out, replies to
// another client of the same service), that repeat an id already answered,
// or that do not deserialize are dropped.
//
// Teardown: the state a delivery writes to (mutexes, condition variable,
// the pending call) is shared with every running delivery, and the
// destructor first ends all deliveries, so a client may be destroyed while
// responses are still arriving. Not while calls are running on it, though:
// as with any object, a client must outlive every call() on it. A call on
// another thread goes on reading the client (its publisher, its pending
// call) until it returns, up to its timeout, so destroying the client
// meanwhile leaves that call reading freed memory. The thread that destroys
// a client first makes sure no other thread is inside its call(), or will
// enter it.
//
// Lock order: call_mutex, then response_mutex. The delivery thread takes
// only response_mutex; no lock is held while the request is published.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "quor/msgs/peripheral/peripheral_srv.h"
#include "quor/msgs/quor_msgs/get_discovery_info.h"
#include "quor/node/node_handle_base.h"
#include "quor/node/publisher.h"
#include "quor/node/subscriber_base.h"
#include "quor/runtime/caller_id.h"
#include "quor/node/process_node.h"
#include "quor/runtime/export.h"
#include "quor/runtime/log.h"

namespace quor {

// Agent channels of a client's two endpoints.
constexpr int kServiceClientEndpoint = 4;
constexpr int kServiceClientResponseEndpoint = 5;

namespace detail {

// What the calls of one client and the deliveries of its responses share.
struct QUOR_EXPORT ServiceCallRoom {
  // One call at a time on the client.
  std::mutex call_mutex;
  // Guards the pending call below; response_cv waits with it.
  std::mutex response_mutex;
  std::condition_variable response_cv;
  // A call waits for the response with pending_id. Written under
  // response_mutex; a delivery may read it first without the lock to drop
  // responses that arrive while the client is idle.
  std::atomic<bool> waiting{false};
  uint32_t pending_id = 0;
  // The id of the call before; a new call never reuses it, so a late reply
  // to that call can never be taken for the new one's.
  uint32_t last_id = 0;
  // The waiting call's response has been stored.
  bool stored = false;
};

template <class Response>
struct QUOR_EXPORT ServiceCallState : ServiceCallRoom {
  // The caller's message that receives the response; null when idle.
  Response* pending_response = nullptr;
};

// The response id in bytes 32 to 35 of a payload (little-endian); false for
// a payload too short to hold one.
QUOR_EXPORT bool readResponseId(const unsigned char* data, int len, uint32_t* id);

// The wait of a call, in milliseconds: the timeout in seconds times 1000,
// truncated toward zero; negative and NaN give 0, very large values are
// capped.
QUOR_EXPORT int64_t callTimeoutMillis(double timeout_s);

// The discovery server's service, which the node's own lists call.
constexpr const char* kDiscoveryService = "/quordiscovery";

// Waits up to about 3 s (60 polls of 50 ms) for the request publisher to
// match a server and, when `reply_side_ready` is given, for it to hold as
// well (the client's response reader has found the server's reply writer:
// a reply sent before that is dropped by the reader); warns "Cannot find
// service [%s]." when no server came.
QUOR_EXPORT void waitForServer(const Publisher& publisher, const std::string& service,
                               const std::function<bool()>& reply_side_ready = nullptr);

// Looks `service` up in the node's service list before a call. Listed under
// another MD5 than `md5`: warns "Service MD5 does not match [srv: %s, svc:
// %s]." and returns at once, as no server of this type will ever match.
// Otherwise (listed alike, or not listed) waits for a server as
// waitForServer does.
QUOR_EXPORT void lookUpService(const Publisher& publisher, const std::string& service, const std::string& md5,
                               const std::function<bool()>& reply_side_ready = nullptr);

// The time-out warning of a call (not for the discovery service).
QUOR_EXPORT void warnCallTimeout(const std::string& service, uint32_t id);

// The common part of a client's registration: false before the node is
// started (with the error line) and after its exit.
QUOR_EXPORT bool nodeReadyForServiceClient(NodeHandleBase* node);

}  // namespace detail

template <class T>
class QUOR_EXPORT ServiceClient : public SubscriberBase {
 public:
  using Request = decltype(T::request);
  using Response = decltype(T::response);

  explicit ServiceClient(const std::string& topic)
      : publisher_(topic + "|svc", Request()),
        calls_(std::make_shared<detail::ServiceCallState<Response>>()) {
    publisher_.setEndpointType(kServiceClientEndpoint);
    setEndpointType(kServiceClientResponseEndpoint);
    setNegotiated(false);
    msg_type_ = response_.getType();
    msg_md5_ = response_.getMD5();
    setTopic(topic + "|srv");
  }

  // No delivery may reach the call state or the messages while they go. No
  // call() may be running on another thread (see the top of this file).
  ~ServiceClient() override { stopDeliveries(); }

  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;

  // One service call: looks the service up in the node's service list and
  // waits a bounded time for a server (see lookUpService), writes a fresh id
  // into `request`, publishes it and
  // waits up to `timeout` seconds for the response with that id, which is
  // then stored in `response`. False when the response side is disabled,
  // the request could not be published, or no response came in time;
  // `response` is left unchanged then.
  bool call(Request& request, Response& response, double timeout) {
    if (!getEnabled()) return false;
    const std::string service = publisher_.getTopic();
    // The node's lists are themselves calls of the discovery client: its own
    // call must not look itself up again (that call would wait on this very
    // client). Nor does it wait for a server: a list falls back on the
    // node's registries within its short timeout instead.
    if (service != detail::kDiscoveryService) {
      detail::lookUpService(publisher_, service, request.getMD5(), [this] { return hasMatchedWriter(); });
    }

    std::shared_ptr<detail::ServiceCallState<Response>> calls = calls_;
    // What the publish and the timeout log reaches the sink once the call's
    // locks are let go: the sink is user code, and may itself call.
    detail::SinkLinesAfterLocks lines_after_lock;
    std::lock_guard<std::mutex> call_lock(calls->call_mutex);
    {
      std::lock_guard<std::mutex> lock(calls->response_mutex);
      uint32_t id = guid::uint32();
      while (id == calls->last_id) id = guid::uint32();
      calls->last_id = id;
      request.id = id;
      calls->pending_id = id;
      calls->pending_response = &response;
      calls->stored = false;
      calls->waiting = true;
    }
    // Published without response_mutex: a response that comes back before
    // the wait begins is stored all the same and ends the wait at once.
    const int sent = publisher_.publish(&request);

    std::unique_lock<std::mutex> lock(calls->response_mutex);
    bool answered = false;
    if (sent >= 1) {
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(detail::callTimeoutMillis(timeout));
      answered = calls->response_cv.wait_until(lock, deadline, [&] { return calls->stored; });
      if (!answered && service != detail::kDiscoveryService) detail::warnCallTimeout(service, request.id);
    }
    calls->waiting = false;
    calls->pending_response = nullptr;
    calls->stored = false;
    return answered;
  }

  // The same with the bundle's own request and response.
  bool call(T& service, double timeout) { return call(service.request, service.response, timeout); }

  // One response payload: the caller-id block, then the serialized response.
  void callback(unsigned char* data, int len) override {
    // Held for the whole delivery, whatever happens to the client meanwhile.
    std::shared_ptr<detail::ServiceCallState<Response>> calls = calls_;
    if (!calls->waiting.load()) return;
    uint32_t id = 0;
    if (!detail::readResponseId(data, len, &id)) return;
    {
      std::lock_guard<std::mutex> lock(calls->response_mutex);
      if (calls->pending_response == nullptr || calls->stored || id != calls->pending_id) return;
    }
    // Read outside the lock, into a message of its own: a response that does
    // not deserialize never touches the caller's message.
    Response reply;
    reply.caller_id = getCallerId(data, len);
    if (reply.deserialize(data + kCallerIdBlockSize, len - kCallerIdBlockSize) < 0) {
      reportDroppedSample("the response does not deserialize", len);
      return;
    }
    std::lock_guard<std::mutex> lock(calls->response_mutex);
    // Decided again: the call may have timed out, or a duplicate may have
    // been stored, while the reply was read.
    if (calls->pending_response == nullptr || calls->stored || id != calls->pending_id) return;
    *calls->pending_response = std::move(reply);
    calls->stored = true;
    calls->response_cv.notify_all();
  }

  // The response side is ready and the request publisher has a server.
  bool negotiated() override {
    return SubscriberBase::negotiated() && publisher_.getNumSubscribers() >= 1;
  }

  // Subscribes the response side on `nh`, then advertises the request
  // publisher (only when the subscription worked).
  virtual bool serviceClient(NodeHandleBase* nh) {
    if (!subscribe(nh, false, false, -1)) return false;
    return publisher_.advertise(nh, false, 50);
  }

 private:
  // The agent node enters the request publisher in its tables itself.
  friend class NodeHandleBase;

  Request request_;
  Response response_;
  Publisher publisher_;
  std::shared_ptr<detail::ServiceCallState<Response>> calls_;
};

template <class T>
bool NodeHandleBase::serviceClient(ServiceClient<T>* client) {
  if (client == nullptr || !detail::nodeReadyForServiceClient(this)) return false;
  const NodeType type = node_type();
  if (type == NODE_DDS) return client->serviceClient(this);
  if (type != NODE_AGENT_TCP && type != NODE_AGENT_UDP) return false;
  return serviceClientOnAgent(client, &client->publisher_);
}

// Makes a client of `service` and registers it with the process's node; the
// registration's result is not looked at (an unregistered client's calls
// fail). The caller keeps the client alive.
template <class T>
std::shared_ptr<ServiceClient<T>> serviceClient(const std::string& service) {
  auto client = std::make_shared<ServiceClient<T>>(service);
  nh()->serviceClient<T>(client.get());
  return client;
}

extern template class ServiceClient<peripheral::PeripheralSrv>;
extern template class ServiceClient<quor_msgs::GetDiscoveryInfo>;

}  // namespace quor
