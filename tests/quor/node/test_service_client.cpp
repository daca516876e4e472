// Service client: endpoint identity, request ids, the hand-over of replies
// (stale, duplicate, truncated and malformed ones dropped), time-outs and
// bad time-out values, one call at a time, teardown while replies arrive,
// and round trips against the test server over DDS.
#include "quor/node/service_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quor/msgs/peripheral/peripheral_srv.h"
#include "quor/msgs/quor_msgs/log.h"
#include "quor/node/list_text.h"
#include "quor/node/subscription_state.h"
#include "quor/runtime/caller_id.h"
#include "quor/process/init.h"
#include "tests/quor/node/peripheral_test_server.h"
#include "tests/support/fake_node.h"
#include "tests/support/child_process.h"

namespace {

using namespace std::chrono_literals;
using quor::peripheral::PeripheralSrv;
using quor::peripheral::PeripheralSrvRequest;
using quor::peripheral::PeripheralSrvResponse;
using svctest::Bytes;
using svctest::responseOf;
using svctest::wireOf;
using testsupport::runInChild;

using PeripheralClient = quor::ServiceClient<PeripheralSrv>;

// A payload as the response road hands it over: caller-id block, then the
// bytes.
Bytes payloadOf(const Bytes& body, const std::string& caller = "server") {
  // A zero-filled caller-id block with the caller's name written in, followed by the body, which
  // is the layout deliverPayload expects.
  Bytes out(quor::kCallerIdBlockSize, 0);
  quor::setCallerId(out.data(), static_cast<int>(out.size()), caller);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

PeripheralSrvRequest lightRequest() {
  PeripheralSrvRequest request;
  // These constants go out as dev_type 2 and dev_cmd 3, as the first call test checks.
  request.dev_type = PeripheralSrvRequest::LIGHT_BAT;
  request.dev_cmd = PeripheralSrvRequest::COLOR_BLUE;
  request.data = {0, 0, 5};
  return request;
}

// A node whose link is always up: the client's request publisher counts as
// matched, publishing hands each request to `script`, which answers by
// delivering payloads to the client as the response road would.
class ScriptedNode : public testsupport::FakeNode {
 public:
  using Script = std::function<void(const PeripheralSrvRequest&)>;

  ScriptedNode() : FakeNode(quor::NODE_AGENT_UDP) {
    // Started under a name, then installed as the test handle so the client's calls reach this
    // node; the destructor takes it out again.
    markInited("svc_test");
    quor::detail::setTestNodeHandle(this);
  }
  ~ScriptedNode() override { quor::detail::setTestNodeHandle(nullptr); }

  int publish(unsigned int, const quor::Msg* message) override {
    // Anything other than a peripheral request is refused with -1.
    const auto* request = dynamic_cast<const PeripheralSrvRequest*>(message);
    if (request == nullptr) return -1;
    {
      std::lock_guard<std::mutex> lock(requests_mutex);
      // Every request is recorded, even one whose publish is made to fail.
      requests.push_back(*request);
    }
    // A result below 1 is a failed publish: it is returned at once and the script does not run.
    if (publish_result < 1) return publish_result;
    // The script runs on the caller's thread inside call, so its replies arrive before call starts
    // to wait. The client must keep a reply that comes that early.
    if (script) script(*request);
    // A positive count stands for a successful send.
    return 10 + static_cast<int>(request->data.size());
  }

  std::vector<PeripheralSrvRequest> sent() {
    std::lock_guard<std::mutex> lock(requests_mutex);
    // Returns a copy taken under the lock, since replier threads may still be adding.
    return requests;
  }

  // The node's service list, for the lookup before a call.
  std::string getServiceList() override {
    services_asked.fetch_add(1);
    return services;
  }

  // Captures the text of each log record so that tests can look for warnings.
  void log(const std::shared_ptr<const quor::quor_msgs::Log>& record) override {
    std::lock_guard<std::mutex> lock(requests_mutex);
    logged.push_back(record->msg);
  }

  bool hasLogged(const std::string& text) {
    std::lock_guard<std::mutex> lock(requests_mutex);
    for (const auto& line : logged) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  Script script;
  // Positive by default, so publishing succeeds unless a test lowers it.
  int publish_result = 64;
  std::string services;
  std::atomic<int> services_asked{0};
  // Guards both requests and logged.
  std::mutex requests_mutex;
  std::vector<PeripheralSrvRequest> requests;
  std::vector<std::string> logged;
};

// A client registered on the scripted node.
std::unique_ptr<PeripheralClient> clientOn(ScriptedNode& node) {
  auto client = std::make_unique<PeripheralClient>("/srv/peripheral");
  // Registers the client's endpoints on the scripted node; a failure is reported, but the client
  // is still returned.
  EXPECT_TRUE(client->serviceClient(&node));
  return client;
}

void deliver(PeripheralClient& client, const Bytes& payload) {
  // The payload is copied because deliverPayload takes a writable pointer.
  Bytes copy = payload;
  quor::deliverPayload(*client.deliveryState(), copy.data(), static_cast<int>(copy.size()));
}

// --- identity ---

TEST(ServiceClient, EndpointsCarryTheServiceKeysAndTheResponseIdentity) {
  struct Case {
    const char* service;
    const char* want_topic;
  };
  // A name without a leading slash gets one.
  const Case kCases[] = {{"/srv/peripheral", "/srv/peripheral"}, {"srv/peripheral", "/srv/peripheral"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.service);

    PeripheralClient sut(c.service);

    const PeripheralSrvResponse response;
    EXPECT_EQ(sut.getTopic(), c.want_topic);
    EXPECT_EQ(sut.getMsgType(), response.getType());
    EXPECT_EQ(sut.getMsgMD5(), response.getMD5());
    // The client takes its identity from the response type, with an empty definition and endpoint
    // type 5.
    EXPECT_EQ(sut.getMsgDef(), "");
    EXPECT_EQ(sut.getEndpointType(), 5);
    EXPECT_FALSE(sut.negotiated());
  }
}

TEST(ServiceClient, DiscoveryClientTakesTheDiscoveryTypes) {
  quor::ServiceClient<quor::quor_msgs::GetDiscoveryInfo> sut("/quordiscovery");

  const quor::quor_msgs::GetDiscoveryInfoResponse response;
  EXPECT_EQ(sut.getTopic(), "/quordiscovery");
  EXPECT_EQ(sut.getMsgType(), response.getType());
  EXPECT_EQ(sut.getMsgMD5(), response.getMD5());
}

TEST(ServiceClient, ResponseIdIsReadOnlyFromPayloadsLongEnoughToHoldIt) {
  const Bytes full = payloadOf(wireOf(responseOf(0x04030201u, 0, "")));
  uint32_t id = 0;
  // 36 bytes are the caller-id block plus the four id bytes. Each shorter length is refused, and
  // so is a null pointer.
  EXPECT_TRUE(quor::detail::readResponseId(full.data(), 36, &id));
  EXPECT_EQ(id, 0x04030201u);
  for (int len : {-1, 0, 4, 32, 35}) {
    SCOPED_TRACE(len);
    EXPECT_FALSE(quor::detail::readResponseId(full.data(), len, &id));
  }
  EXPECT_FALSE(quor::detail::readResponseId(nullptr, 40, &id));
}

TEST(ServiceClient, TimeoutIsTruncatedToWholeMillisecondsAndBadValuesWaitNotAtAll) {
  struct Case {
    double seconds;
    int64_t want;
  };
  // Seconds are truncated to whole milliseconds: 0.0019 s is 1.9 ms, which gives 1, and 0.0009
  // gives 0. Zero, negative values, NaN and minus infinity wait not at all.
  const Case kCases[] = {{3.0, 3000},
                         {0.5, 500},
                         {0.0009, 0},
                         {0.0019, 1},
                         {0.0, 0},
                         {-1.0, 0},
                         {-0.0, 0},
                         {std::nan(""), 0},
                         {-std::numeric_limits<double>::infinity(), 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(quor::detail::callTimeoutMillis(c.seconds), c.want);
  }
  // Plus infinity and 1e300 both clamp to the same cap, which is above 1e9 ms.
  const int64_t capped = quor::detail::callTimeoutMillis(std::numeric_limits<double>::infinity());
  EXPECT_GT(capped, 1000000000);
  EXPECT_EQ(quor::detail::callTimeoutMillis(1e300), capped);
}

// --- calls over the scripted node ---

TEST(ServiceClient, CallStoresTheResponseWithTheRequestsIdAndCallerId) {
  ScriptedNode node;
  auto sut = clientOn(node);
  node.script = [&](const PeripheralSrvRequest& request) {
    // Replies synchronously with the request's own id, and names "robot" in the caller-id block.
    deliver(*sut, payloadOf(wireOf(responseOf(request.id, 7, "lit")), "robot"));
  };
  PeripheralSrvRequest request = lightRequest();
  PeripheralSrvResponse response;

  ASSERT_TRUE(sut->call(request, response, 5.0));

  auto sent = node.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, request.id);
  EXPECT_EQ(sent[0].dev_type, 2);
  EXPECT_EQ(sent[0].dev_cmd, 3);
  EXPECT_EQ(sent[0].data, (std::vector<uint8_t>{0, 0, 5}));
  EXPECT_EQ(response.id, request.id);
  EXPECT_EQ(response.result, 7);
  EXPECT_EQ(response.msg, "lit");
  // The caller id comes from the reply payload's block, not from the node.
  EXPECT_EQ(response.caller_id, "robot");
}

TEST(ServiceClient, EveryCallSendsAFreshId) {
  ScriptedNode node;
  auto sut = clientOn(node);
  node.script = [&](const PeripheralSrvRequest& request) {
    deliver(*sut, payloadOf(wireOf(responseOf(request.id, 1, ""))));
  };
  PeripheralSrv service;

  for (int i = 0; i < 20; ++i) ASSERT_TRUE(sut->call(service, 5.0));

  auto sent = node.sent();
  ASSERT_EQ(sent.size(), 20u);
  // Consecutive ids differ, so no reply can match two calls in a row.
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_NE(sent[i].id, sent[i - 1].id);
  EXPECT_EQ(service.response.id, sent.back().id);
}

TEST(ServiceClient, RepliesThatAreNotTheCallsOwnAreDroppedAndTheCallKeepsWaiting) {
  struct Case {
    const char* what;
    std::function<Bytes(uint32_t id)> reply;
  };
  // Each bad reply is delivered first and the good one after it. The call must drop the bad one
  // and keep waiting for its own.
  const Case kCases[] = {
      {"another id", [](uint32_t id) { return payloadOf(wireOf(responseOf(id + 1, 9, "other"))); }},
      {"no body", [](uint32_t) { return payloadOf({}); }},
      {"three id bytes", [](uint32_t id) { return payloadOf({uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16)}); }},
      {"shorter than the caller-id block", [](uint32_t) { return Bytes(20, 0); }},
      {"empty", [](uint32_t) { return Bytes(); }},
      {"id only",
       [](uint32_t id) { return payloadOf({uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16), uint8_t(id >> 24)}); }},
      {"text longer than the payload",
       [](uint32_t id) {
         Bytes body = wireOf(responseOf(id, 9, "abc"));
         // Puts a byte count in the message field larger than the bytes that follow.
         body[5] = 0xFF;  // byte count of msg
         body[6] = 0xFF;
         return payloadOf(body);
       }},
      {"text cut short",
       [](uint32_t id) {
         Bytes body = wireOf(responseOf(id, 9, "abcdef"));
         body.resize(body.size() - 2);
         return payloadOf(body);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ScriptedNode node;
    auto sut = clientOn(node);
    node.script = [&](const PeripheralSrvRequest& request) {
      deliver(*sut, c.reply(request.id));
      deliver(*sut, payloadOf(wireOf(responseOf(request.id, 1, "mine"))));
    };
    PeripheralSrvRequest request = lightRequest();
    PeripheralSrvResponse response;

    ASSERT_TRUE(sut->call(request, response, 5.0));

    EXPECT_EQ(response.id, request.id);
    EXPECT_EQ(response.result, 1);
    EXPECT_EQ(response.msg, "mine");
  }
}

TEST(ServiceClient, ABadReplyAloneEndsInTimeoutAndLeavesTheResponseUntouched) {
  ScriptedNode node;
  auto sut = clientOn(node);
  node.script = [&](const PeripheralSrvRequest& request) {
    Bytes body = wireOf(responseOf(request.id, 9, "abc"));
    // Drops the last byte, so the text is one short.
    body.pop_back();
    deliver(*sut, payloadOf(body));
  };
  PeripheralSrvRequest request = lightRequest();
  PeripheralSrvResponse response = responseOf(0, 42, "untouched");

  EXPECT_FALSE(sut->call(request, response, 0.1));

  // A reply that failed to decode leaves every field of the caller's response as it was.
  EXPECT_EQ(response.result, 42);
  EXPECT_EQ(response.msg, "untouched");
  EXPECT_EQ(response.id, 0u);
}

TEST(ServiceClient, DuplicateReplyKeepsTheFirstAnswer) {
  ScriptedNode node;
  auto sut = clientOn(node);
  node.script = [&](const PeripheralSrvRequest& request) {
    deliver(*sut, payloadOf(wireOf(responseOf(request.id, 1, "first"))));
    deliver(*sut, payloadOf(wireOf(responseOf(request.id, 2, "second"))));
  };
  PeripheralSrvRequest request = lightRequest();
  PeripheralSrvResponse response;

  ASSERT_TRUE(sut->call(request, response, 5.0));

  // The first matching reply ends the call; the second is dropped.
  EXPECT_EQ(response.result, 1);
  EXPECT_EQ(response.msg, "first");
}

TEST(ServiceClient, LateReplyToATimedOutCallNeverAnswersTheNextCall) {
  ScriptedNode node;
  auto sut = clientOn(node);
  uint32_t first_id = 0;
  // Records the id and sends no reply, so the first call times out.
  node.script = [&](const PeripheralSrvRequest& request) { first_id = request.id; };
  PeripheralSrvRequest request = lightRequest();
  PeripheralSrvResponse response;
  ASSERT_FALSE(sut->call(request, response, 0.05));
  node.script = [&](const PeripheralSrvRequest&) {
    // Delivers the first call's id during the second call, and the second call must reject it.
    deliver(*sut, payloadOf(wireOf(responseOf(first_id, 5, "stale"))));
  };

  EXPECT_FALSE(sut->call(request, response, 0.1));
  // call writes a fresh id into the request it was given.
  EXPECT_NE(request.id, first_id);
  EXPECT_EQ(response.msg, "");
  // Arriving while no call waits, it is dropped as well.
  deliver(*sut, payloadOf(wireOf(responseOf(request.id, 5, "late"))));
  EXPECT_EQ(response.msg, "");
}

TEST(ServiceClient, ReplyFromAnotherThreadWakesTheCall) {
  ScriptedNode node;
  auto sut = clientOn(node);
  std::thread replier;
  node.script = [&](const PeripheralSrvRequest& request) {
    const uint32_t id = request.id;
    // Replies 20 ms later from another thread, once call is already waiting.
    replier = std::thread([&sut, id] {
      std::this_thread::sleep_for(20ms);
      deliver(*sut, payloadOf(wireOf(responseOf(id, 3, "async"))));
    });
  };
  PeripheralSrvRequest request = lightRequest();
  PeripheralSrvResponse response;

  const bool answered = sut->call(request, response, 30.0);
  // Joined before the assertions, so the thread never outlives sut.
  replier.join();

  ASSERT_TRUE(answered);
  EXPECT_EQ(response.msg, "async");
}

TEST(ServiceClient, NoReplyTimesOutWithTheRequestSent) {
  struct Case {
    double timeout;
  };
  // The zero, sub-millisecond, negative, NaN and 50 ms time-outs each still send the request once
  // and then return false.
  const Case kCases[] = {{0.0}, {0.0005}, {-2.0}, {std::nan("")}, {0.05}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.timeout);
    ScriptedNode node;
    auto sut = clientOn(node);
    PeripheralSrvRequest request = lightRequest();
    PeripheralSrvResponse response;

    EXPECT_FALSE(sut->call(request, response, c.timeout));

    EXPECT_EQ(node.sent().size(), 1u);
  }
}

TEST(ServiceClient, DisabledResponseSideFailsWithoutSending) {
  ScriptedNode node;
  auto sut = clientOn(node);
  // With the response side disabled, call fails before it publishes anything.
  sut->setEnabled(false);
  PeripheralSrvRequest request = lightRequest();
  PeripheralSrvResponse response;

  EXPECT_FALSE(sut->call(request, response, 5.0));

  EXPECT_TRUE(node.sent().empty());
}

TEST(ServiceClient, FailedPublishEndsTheCallAtOnce) {
  // Zero and negative publish results both count as failure.
  for (int result : {0, -1, -2, -3}) {
    SCOPED_TRACE(result);
    ScriptedNode node;
    node.publish_result = result;
    auto sut = clientOn(node);
    PeripheralSrvRequest request = lightRequest();
    PeripheralSrvResponse response;
    const auto start = std::chrono::steady_clock::now();

    // The 60 s time-out is not waited out, because call returns as soon as publish fails.
    EXPECT_FALSE(sut->call(request, response, 60.0));

    // Far below the time-out: the call did not wait for a reply.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  }
}

TEST(ServiceClient, ConcurrentCallsRunOneAtATime) {
  ScriptedNode node;
  auto sut = clientOn(node);
  std::atomic<int> in_call{0};
  std::atomic<int> overlaps{0};
  std::mutex repliers_mutex;
  std::vector<std::thread> repliers;
  node.script = [&](const PeripheralSrvRequest& request) {
    // A request published while an earlier one is still unanswered counts as an overlap.
    if (in_call.fetch_add(1) != 0) overlaps.fetch_add(1);
    const uint32_t id = request.id;
    std::lock_guard<std::mutex> lock(repliers_mutex);
    repliers.emplace_back([&, id] {
      std::this_thread::sleep_for(5ms);
      // Decremented before the reply is delivered, so the next request, which can follow only
      // after this delivery, sees zero.
      in_call.fetch_sub(1);
      // The reply text is the id, so a caller counts only an answer that was really its own.
      deliver(*sut, payloadOf(wireOf(responseOf(id, 1, std::to_string(id)))));
    });
  };
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  // Four threads make five calls each, 20 in all, and every one must be answered with its own
  // reply.
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        PeripheralSrvRequest request = lightRequest();
        PeripheralSrvResponse response;
        if (sut->call(request, response, 30.0) && response.msg == std::to_string(request.id)) {
          answered.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  // Repliers are joined last, since callers wait on their deliveries.
  for (auto& t : repliers) t.join();

  EXPECT_EQ(answered.load(), 20);
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(ServiceClient, DestroyingTheClientWhileRepliesArriveIsSafe) {
  ScriptedNode node;
  auto sut = clientOn(node);
  // Holding the delivery state keeps it alive after the client is gone, so the flood can keep
  // delivering into it.
  std::shared_ptr<quor::SubscriptionState> road = sut->deliveryState();
  std::atomic<uint32_t> id{0};
  std::atomic<bool> stop{false};
  node.script = [&](const PeripheralSrvRequest& request) { id = request.id; };
  PeripheralSrvRequest request = lightRequest();
  PeripheralSrvResponse response;
  std::thread flood([&] {
    while (!stop.load()) {
      Bytes payload = payloadOf(wireOf(responseOf(id.load(), 1, "flood")));
      quor::deliverPayload(*road, payload.data(), static_cast<int>(payload.size()));
    }
  });
  // Replies arrive idle, during the call and after it.
  sut->call(request, response, 0.05);

  // The client is destroyed while the flood is still delivering.
  sut.reset();
  std::this_thread::sleep_for(20ms);
  stop = true;
  flood.join();

  // Destruction marks the state inactive, so deliveries that arrive later reach nothing.
  EXPECT_FALSE(road->active.load());
}

// --- service lookup ---

const std::string kPeripheralType = PeripheralSrvRequest().getType();
const std::string kPeripheralMd5 = PeripheralSrvRequest().getMD5();
// Has the length of an MD5; the tests use it as a checksum other than the peripheral's.
const std::string kOtherMd5(32, 'f');

std::string servicesText(const std::vector<std::pair<std::string, std::string>>& name_and_md5) {
  // Builds the node's service list text, with every entry carrying the peripheral type.
  std::string text = quor::serviceListHeader(name_and_md5.size());
  for (const auto& s : name_and_md5) text += quor::serviceListLine(s.first, kPeripheralType, s.second);
  return text;
}

// "srv" is the MD5 found in the list and "svc" is the one the client expects.
const std::string kMd5Warning =
    "Service MD5 does not match [srv: " + kOtherMd5 + ", svc: " + kPeripheralMd5 + "].";
const std::string kNotFoundWarning = "Cannot find service [/srv/peripheral].";

TEST(ServiceLookup, ServiceListedUnderAnotherMd5WarnsAndSkipsTheWaitForAServer) {
  ScriptedNode node;
  // Another service listed with the right MD5 does not count, because only a match by name does.
  node.services = servicesText({{"/srv/other", kPeripheralMd5}, {"/srv/peripheral", kOtherMd5}});
  // Never advertised: no server ever matches it.
  quor::Publisher requests("/srv/peripheral|svc", PeripheralSrvRequest());

  quor::detail::lookUpService(requests, "/srv/peripheral", kPeripheralMd5);

  // The list is asked for exactly once. The MD5 mismatch is warned about, and the wait for a
  // server, whose failure would add "Cannot find service", is skipped.
  EXPECT_EQ(node.services_asked.load(), 1);
  EXPECT_TRUE(node.hasLogged(kMd5Warning));
  EXPECT_FALSE(node.hasLogged("Cannot find service"));
}

TEST(ServiceLookup, ServiceListedAlikeOrNotListedWaitsForAServerAndWarnsWhenNoneCame) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> listed;
  };
  // The same MD5 leads to the wait. With duplicate names the first entry decides. A longer name
  // that starts with the service's name is not a match.
  const Case kCases[] = {
      {"listed with the same md5", {{"/srv/peripheral", kPeripheralMd5}}},
      {"the first entry of the name counts", {{"/srv/peripheral", kPeripheralMd5}, {"/srv/peripheral", kOtherMd5}}},
      {"only a longer name listed", {{"/srv/peripheral2", kOtherMd5}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ScriptedNode node;
    node.services = servicesText(c.listed);
    quor::Publisher requests("/srv/peripheral|svc", PeripheralSrvRequest());

    quor::detail::lookUpService(requests, "/srv/peripheral", kPeripheralMd5);

    // No server ever matches the never-advertised publisher, so the wait ends in the not-found
    // warning.
    EXPECT_TRUE(node.hasLogged(kNotFoundWarning));
    EXPECT_FALSE(node.hasLogged("does not match"));
  }
}

TEST(ServiceLookup, CallLooksTheServiceUpAndStillSendsTheRequest) {
  ScriptedNode node;
  node.services = servicesText({{"/srv/peripheral", kOtherMd5}});
  auto sut = clientOn(node);
  node.script = [&](const PeripheralSrvRequest& request) {
    deliver(*sut, payloadOf(wireOf(responseOf(request.id, 1, "ok"))));
  };
  PeripheralSrvRequest request = lightRequest();
  PeripheralSrvResponse response;

  // The MD5 mismatch is only warned about; the request still goes out and is answered.
  EXPECT_TRUE(sut->call(request, response, 5.0));

  EXPECT_EQ(node.services_asked.load(), 1);
  EXPECT_TRUE(node.hasLogged(kMd5Warning));
  EXPECT_EQ(node.sent().size(), 1u);
}

// The node's lists call the discovery client: were its call to ask for the
// service list, it would come back to itself.
TEST(ServiceLookup, DiscoveryClientNeverLooksItselfUp) {
  ScriptedNode node;
  node.services = servicesText({{"/quordiscovery", kOtherMd5}});
  quor::ServiceClient<quor::quor_msgs::GetDiscoveryInfo> sut("/quordiscovery");
  ASSERT_TRUE(sut.serviceClient(&node));
  quor::quor_msgs::GetDiscoveryInfoRequest request;
  quor::quor_msgs::GetDiscoveryInfoResponse response;

  EXPECT_FALSE(sut.call(request, response, 0.05));

  // The discovery client neither asks for the service list nor logs the mismatch or a time-out,
  // even when its call fails.
  EXPECT_EQ(node.services_asked.load(), 0);
  EXPECT_FALSE(node.hasLogged("does not match"));
  EXPECT_FALSE(node.hasLogged("call timeout"));
}

// --- over DDS ---

PeripheralSrvResponse callOnce(PeripheralClient& client, double timeout, bool* answered,
                               PeripheralSrvRequest* request) {
  PeripheralSrvResponse response;
  *answered = client.call(*request, response, timeout);
  return response;
}

TEST(ServiceClientDds, RoundTripAcrossProcessesReachesTheServerAndComesBack) {
  const auto result = runInChild(
      [] {
        // The server runs in a process of its own, so the request and the reply cross between
        // processes over DDS.
        svctest::ServerProcess server_process([] {
          quor::init("svc_server", {}, quor::NODE_DDS, "", false);
          svctest::PeripheralTestServer server;
          // Waits up to 50 s for three requests, otherwise it exits with 2.
          CHILD_CHECK(server.waitForRequests(3, 50s), 2);
          for (const auto& r : server.requests()) {
            std::printf("served id=%u dev_type=%d dev_cmd=%d n=%zu\n", r.id, r.dev_type, r.dev_cmd,
                        r.data.size());
          }
          std::fflush(stdout);
          // Stay until the client has read its last answer.
          quor::Duration(3.0).wallSleep();
          return 0;
        });
        CHILD_CHECK(server_process.started(), 9);
        quor::init("svc_client", {}, quor::NODE_DDS, "", false);
        auto sut = quor::serviceClient<PeripheralSrv>("/srv/peripheral");
        CHILD_CHECK(sut != nullptr, 2);
        for (int i = 0; i < 3; ++i) {
          PeripheralSrvRequest request = lightRequest();
          // The last data byte differs on each call (1, 2, 3).
          request.data[2] = static_cast<uint8_t>(i + 1);
          bool answered = false;
          PeripheralSrvResponse response = callOnce(*sut, 10.0, &answered, &request);
          CHILD_CHECK(answered, 3);
          CHILD_CHECK(response.id == request.id, 4);
          CHILD_CHECK(response.result == 1, 5);
          CHILD_CHECK(response.msg == "ok", 6);
          // The caller id names the test server's node, so the answer came from the other process.
          CHILD_CHECK(response.caller_id == "peripheral_server", 7);
          std::printf("answered id=%u\n", request.id);
        }
        // After answered calls, the client reports negotiated.
        CHILD_CHECK(sut->negotiated(), 8);
        std::fflush(stdout);
        CHILD_CHECK(server_process.wait(30s) == 0, 10);
        return 0;
      },
      90s);

  ASSERT_TRUE(result.exited && result.exit_code == 0) << result.out << result.err;
  // The server saw the very ids the client was answered with.
  int answered = 0;
  for (size_t at = result.out.find("answered id="); at != std::string::npos;
       at = result.out.find("answered id=", at + 1)) {
    // 12 is the length of "answered id=", so the substring is the id text up to the line end.
    const std::string id = result.out.substr(at + 12, result.out.find('\n', at) - at - 12);
    // The server must have printed the same id with the request fields the client sent.
    EXPECT_NE(result.out.find("served id=" + id + " dev_type=2 dev_cmd=3 n=3"), std::string::npos)
        << id << "\n" << result.out;
    ++answered;
  }
  EXPECT_EQ(answered, 3);
}

// A reply is dropped by a response reader that has not yet found the
// server's reply writer, so the first request waits for that as well as for
// a server: here the reply writer comes a second after the request reader,
// and a request that arrives before it exists could never be answered.
TEST(ServiceClientDds, FirstRequestWaitsUntilTheResponseSideHasFoundTheReplyWriter) {
  const auto result = runInChild(
      [] {
        svctest::ServerProcess server_process([] {
          quor::init("late_replier", {}, quor::NODE_DDS, "", false);
          std::mutex mutex;
          std::condition_variable answered_cv;
          std::shared_ptr<quor::Publisher> replies;
          // Both counters are guarded by mutex.
          int early = 0, answered = 0;
          auto requests = quor::subscribe<PeripheralSrvRequest>(
              "/srv/peripheral|svc",
              [&](const std::shared_ptr<const PeripheralSrvRequest>& request) {
                std::shared_ptr<quor::Publisher> out;
                {
                  std::lock_guard<std::mutex> lock(mutex);
                  // A request that arrives before the reply publisher exists is dropped and
                  // counted as early.
                  if (!replies) {
                    ++early;
                    return;
                  }
                  out = replies;
                }
                // Publishes only once the reply publisher has matched at least one subscriber.
                testsupport::waitFor([&] { return out->getNumSubscribers() >= 1; });
                const Bytes payload = wireOf(responseOf(request->id, 1, "ok"));
                out->publish(payload.data(), static_cast<int>(payload.size()), "late_replier");
                std::lock_guard<std::mutex> lock(mutex);
                ++answered;
                answered_cv.notify_all();
              },
              false, false, -1);
          // The reply writer appears a second after the request reader.
          quor::Duration(1.0).wallSleep();
          auto made = std::make_shared<quor::Publisher>("/srv/peripheral|srv", PeripheralSrvResponse());
          CHILD_CHECK(quor::nh()->advertise(*made, false, 50), 2);
          std::unique_lock<std::mutex> lock(mutex);
          // Published under the lock, which the callback also takes before reading it.
          replies = made;
          // wait_for releases the lock while it waits, so the callback can count its answer.
          CHILD_CHECK(answered_cv.wait_for(lock, 40s, [&] { return answered >= 1; }), 3);
          std::printf("early=%d\n", early);
          std::fflush(stdout);
          const bool none_early = early == 0;
          lock.unlock();
          // Stay until the client has read its answer.
          quor::Duration(2.0).wallSleep();
          // The subscription is released before the server process returns.
          requests.reset();
          return none_early ? 0 : 4;
        });
        CHILD_CHECK(server_process.started(), 9);
        quor::init("svc_client", {}, quor::NODE_DDS, "", false);
        auto sut = quor::serviceClient<PeripheralSrv>("/srv/peripheral");
        CHILD_CHECK(sut != nullptr, 2);
        PeripheralSrvRequest request = lightRequest();
        bool answered = false;
        PeripheralSrvResponse response = callOnce(*sut, 20.0, &answered, &request);
        CHILD_CHECK(answered, 3);
        CHILD_CHECK(response.id == request.id && response.msg == "ok", 4);
        CHILD_CHECK(server_process.wait(30s) == 0, 5);
        return 0;
      },
      90s);

  ASSERT_TRUE(result.exited && result.exit_code == 0) << result.out << result.err;
  // early=0 shows that no request went out before the reply writer could be found.
  EXPECT_NE(result.out.find("early=0\n"), std::string::npos) << result.out;
}

TEST(ServiceClientDds, StaleAndDuplicateRepliesOverDdsLeaveTheCallsOwnAnswer) {
  const auto result = runInChild(
      [] {
        quor::init("svc_both", {}, quor::NODE_DDS, "", false);
        svctest::PeripheralTestServer server("/srv/peripheral", [](const PeripheralSrvRequest& r) {
          Bytes cut = wireOf(responseOf(r.id, 8, "cut"));
          cut.resize(cut.size() - 1);
          // Sends, in order: a stale id, two stray bytes, a reply cut by one byte, the call's own
          // reply and a duplicate with another result. Only "own" may reach the caller.
          return std::vector<Bytes>{wireOf(responseOf(r.id - 1, 9, "stale")), Bytes{1, 2}, cut,
                                    wireOf(responseOf(r.id, 1, "own")),
                                    wireOf(responseOf(r.id, 2, "duplicate"))};
        });
        auto sut = quor::serviceClient<PeripheralSrv>("/srv/peripheral");
        for (int i = 0; i < 3; ++i) {
          PeripheralSrvRequest request = lightRequest();
          bool answered = false;
          PeripheralSrvResponse response = callOnce(*sut, 10.0, &answered, &request);
          CHILD_CHECK(answered, 3);
          CHILD_CHECK(response.id == request.id, 4);
          CHILD_CHECK(response.msg == "own", 5);
          CHILD_CHECK(response.result == 1, 6);
        }
        return 0;
      },
      60s);

  EXPECT_TRUE(result.exited && result.exit_code == 0) << result.out << result.err;
}

TEST(ServiceClientDds, WithoutServerTheCallWarnsAndTimesOut) {
  const auto result = runInChild(
      [] {
        quor::init("svc_alone", {}, quor::NODE_DDS, "", false);
        auto sut = quor::serviceClient<PeripheralSrv>("/srv/peripheral");
        PeripheralSrvRequest request = lightRequest();
        bool answered = true;
        const auto start = std::chrono::steady_clock::now();
        // A 0.3 s time-out, but the lookup runs before the request goes.
        callOnce(*sut, 0.3, &answered, &request);
        const auto waited = std::chrono::steady_clock::now() - start;
        CHILD_CHECK(!answered, 2);
        // The search for a server takes about 3 s before the request goes.
        CHILD_CHECK(waited >= 2500ms, 3);
        std::printf("request id=%u\n", request.id);
        std::fflush(stdout);
        return 0;
      },
      60s, {{"QUOR_LOG_SCREEN", "1"}, {"QUOR_LOG_LEVEL", "1"}});

  ASSERT_TRUE(result.exited && result.exit_code == 0) << result.out << result.err;
  EXPECT_NE(result.out.find("Cannot find service [/srv/peripheral]."), std::string::npos) << result.out;
  const size_t at = result.out.find("request id=");
  ASSERT_NE(at, std::string::npos);
  // 11 is the length of "request id=", so the substring is the id.
  const std::string id = result.out.substr(at + 11, result.out.find('\n', at) - at - 11);
  // The time-out record names the very id the call sent.
  EXPECT_NE(result.out.find("Service[/srv/peripheral] call_req.id: " + id + ", call timeout"), std::string::npos)
      << result.out;
}

TEST(ServiceClientDds, ClientMadeBeforeStartUpIsNotRegisteredAndItsCallsFail) {
  const auto result = runInChild(
      [] {
        // Made before init: the client is still returned, but it is not registered.
        auto sut = quor::serviceClient<PeripheralSrv>("/srv/peripheral");
        CHILD_CHECK(sut != nullptr, 2);
        PeripheralSrvRequest request = lightRequest();
        bool answered = true;
        callOnce(*sut, 0.1, &answered, &request);
        CHILD_CHECK(!answered, 3);
        return 0;
      },
      60s, {{"QUOR_LOG_SCREEN", "1"}, {"QUOR_LOG_LEVEL", "1"}});

  ASSERT_TRUE(result.exited && result.exit_code == 0) << result.out << result.err;
  // The child's output must carry the not-started report.
  EXPECT_NE(result.out.find("QUOR no inited!"), std::string::npos) << result.out;
}

TEST(ServiceClientDds, ClientDestroyedWhileAFloodOfRepliesArrives) {
  const auto result = runInChild(
      [] {
        quor::init("svc_flood", {}, quor::NODE_DDS, "", false);
        svctest::PeripheralTestServer server("/srv/peripheral", [](const PeripheralSrvRequest& r) {
          std::vector<Bytes> replies;
          // 200 identical replies per request, so many are still arriving after the call is
          // answered.
          for (int i = 0; i < 200; ++i) replies.push_back(wireOf(responseOf(r.id, 1, "flood")));
          return replies;
        });
        for (int round = 0; round < 3; ++round) {
          auto sut = quor::serviceClient<PeripheralSrv>("/srv/peripheral");
          PeripheralSrvRequest request = lightRequest();
          bool answered = false;
          callOnce(*sut, 10.0, &answered, &request);
          CHILD_CHECK(answered, 2);
          // The client is destroyed straight after its answer, while the rest of its replies are
          // still arriving.
          sut.reset();
        }
        // The server must have seen all three requests.
        CHILD_CHECK(server.waitForRequests(3, 10s), 3);
        // Leaves time for the remaining replies to arrive after the last client is gone.
        quor::Duration(0.5).wallSleep();
        return 0;
      },
      60s);

  EXPECT_TRUE(result.exited && result.exit_code == 0) << result.out << result.err;
}

}  // namespace
