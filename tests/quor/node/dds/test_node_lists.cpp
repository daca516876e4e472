// The DDS node's node, topic and service lists on a live bus: two processes
// on loopback listing each other (and one leaving), lists answered by a
// discovery service in its own order, lists of peers met through the
// library's discovery server, and a configured server that is down.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quor/msgs/peripheral/peripheral_srv.h"
#include "quor/msgs/quor_msgs/get_discovery_info.h"
#include "quor/msgs/std_msgs/string.h"
#include "quor/node/dds/node_handle.h"
#include "quor/node/list_text.h"
#include "quor/node/publisher.h"
#include "quor/node/service_client.h"
#include "quor/node/subscriber.h"
#include "quor/node/topic_lists.h"
#include "quor/runtime/time.h"
#include "tests/quor/node/dds/child_pair.h"
#include "tests/quor/node/dds/discovery_server.h"
#include "tests/quor/node/dds/raw_peer.h"
#include "tests/quor/node/service_test_server.h"
#include "tests/support/child_process.h"

namespace {

using namespace std::chrono_literals;
using quor::peripheral::PeripheralSrvResponse;
using quor::quor_msgs::GetDiscoveryInfoRequest;
using quor::quor_msgs::GetDiscoveryInfoResponse;
using testsupport::kUnset;
using testsupport::waitFor;

quor::NodeHandle* node() { return quor::NodeHandle::getInstance(); }

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

const std::string kStringType = quor::std_msgs::String().getType();
const std::string kStringMd5 = quor::std_msgs::String().getMD5();
const std::string kServiceType = PeripheralSrvResponse().getType();
const std::string kServiceMd5 = PeripheralSrvResponse().getMD5();

// What node `name` shows of itself to node `viewer`: its node, its
// publisher, its subscriber (of the viewer's topic) and its service.
struct Footprint {
  std::string node_line;
  std::string published_line;
  std::string subscribed_line;
  std::string service_line;
};

Footprint footprintOf(const std::string& name, const std::string& viewer) {
  return {quor::nodeListLine(name), quor::topicListLine("/from_" + name, kStringType, kStringMd5),
          quor::topicListLine("/from_" + viewer, kStringType, kStringMd5),
          quor::serviceListLine("/srv/" + name, kServiceType, kServiceMd5)};
}

// How many of the footprint's lines the node's lists show now.
int linesShown(const Footprint& f) {
  return contains(node()->getNodeList(), f.node_line) + contains(node()->getPublishedTopicList(), f.published_line) +
         contains(node()->getSubscribedTopicList(), f.subscribed_line) +
         contains(node()->getServiceList(), f.service_line);
}

void printLists(const char* when) {
  std::printf("-- %s\n%s%s%s%s", when, node()->getNodeList().c_str(), node()->getTopicList().c_str(),
              node()->getServiceList().c_str(), "--\n");
  std::fflush(stdout);
}

// Endpoints that make a node visible in every list: a publisher, a
// subscriber of the peer's topic, the response writer a server of a service
// would have, and a client of the peer's service. Each has its counterpart
// in the peer, so a discovery server passes them on too.
struct Endpoints {
  Endpoints(const std::string& name, const std::string& peer)
      : published("/from_" + name, quor::std_msgs::String()),
        service("/srv/" + name + "|srv", PeripheralSrvResponse()) {
    ok = quor::nh()->advertise(published, false, 10) && quor::nh()->advertise(service, false, 10);
    subscribed = quor::subscribe<quor::std_msgs::String>(
        "/from_" + peer, [](const std::shared_ptr<const quor::std_msgs::String>&) {}, false, false, -1);
    client = quor::serviceClient<quor::peripheral::PeripheralSrv>("/srv/" + peer);
  }
  quor::Publisher published;
  quor::Publisher service;
  std::shared_ptr<quor::Subscriber<quor::std_msgs::String, void>> subscribed;
  std::shared_ptr<quor::ServiceClient<quor::peripheral::PeripheralSrv>> client;
  bool ok = false;
};

// One side of the two-process scenario. Both wait until they see all of the
// other; the side that stays then tells so by advertising "/seen_<peer>",
// and the side that leaves goes once it has seen that.
int lister(const std::string& me, const std::string& peer, bool leaves) {
  CHILD_CHECK(testpeer::startNode(me), 10);
  Endpoints mine(me, peer);
  CHILD_CHECK(mine.ok, 11);
  const Footprint theirs = footprintOf(peer, me);
  // The stayer's signal (below) and its reader here.
  auto signal_reader = quor::subscribe<quor::std_msgs::String>(
      "/seen_" + me, [](const std::shared_ptr<const quor::std_msgs::String>&) {}, false, false, -1);

  const bool seen = waitFor([&] { return linesShown(theirs) == 4; }, 30s);
  printLists("seen");
  CHILD_CHECK(seen, 12);
  const std::string nodes = node()->getNodeList();
  CHILD_CHECK(contains(nodes, "Node list (2): \r\n"), 13);
  CHILD_CHECK(contains(nodes, quor::nodeListLine(me)), 14);

  // The same, read as records.
  std::vector<quor::ShapeTopicInfo> published;
  CHILD_CHECK(quor::getPublishedTopics(published, 1), 15);
  bool record_found = false;
  for (const auto& r : published) record_found |= r.name == "/from_" + peer && r.type == kStringType && r.md5 == kStringMd5;
  CHILD_CHECK(record_found, 16);
  std::vector<quor::ShapeTopicInfo> services;
  CHILD_CHECK(quor::getServiceList(services), 17);
  record_found = false;
  for (const auto& r : services) record_found |= r.name == "/srv/" + peer && r.md5 == kServiceMd5;
  CHILD_CHECK(record_found, 18);

  if (leaves) {
    const std::string signal = quor::topicListLine("/seen_" + me, kStringType, kStringMd5);
    CHILD_CHECK(waitFor([&] { return contains(node()->getPublishedTopicList(), signal); }, 30s), 19);
    node()->exit();
    return 0;
  }
  quor::Publisher signal("/seen_" + peer, quor::std_msgs::String());
  CHILD_CHECK(quor::nh()->advertise(signal, false, 10), 20);
  // A clean exit is normally reported at once; on a loaded machine its
  // notice can be missed, and the 20 s lease then removes the peer.
  const bool gone = waitFor([&] { return linesShown(theirs) == 0; }, 30s);
  printLists("after the peer left");
  CHILD_CHECK(gone, 21);
  CHILD_CHECK(node()->getNodeList() == "Node list (1): \r\n" + quor::nodeListLine(me), 22);
  return 0;
}

TEST(DdsNodeLists, TwoProcessesListEachOtherAndOneThatLeavesCleanlyDisappears) {
  const auto results = testsupport::runPair([] { return lister("stays", "leaves", false); },
                                            [] { return lister("leaves", "stays", true); }, 90s);

  EXPECT_EQ(results.first.exit_code, 0) << testsupport::describe(results.first);
  EXPECT_EQ(results.second.exit_code, 0) << testsupport::describe(results.second);
}

TEST(DdsNodeLists, StartedNodeListsItselfUnderItsBareName) {
  const auto result = testsupport::runInChild([] {
    CHILD_CHECK(testpeer::startNode("alone"), 10);
    CHILD_CHECK(node()->getNodeList() == "Node list (1): \r\n * alone\r\n", 11);
    CHILD_CHECK(contains(node()->getServiceList(), "Service list ("), 12);
    return 0;
  });

  EXPECT_EQ(result.exit_code, 0) << testsupport::describe(result);
}

// A server of the service under another MD5 is listed; the client sees the
// mismatch in the list and sends at once instead of waiting for a server
// that can never match.
TEST(DdsNodeLists, ServiceClientWarnsOfAServiceListedUnderAnotherMd5) {
  const std::string other_md5(32, 'f');
  auto server = [&] {
    CHILD_CHECK(testpeer::startNode("md5_server"), 10);
    quor::Publisher responses("/srv/peripheral|srv", kServiceType, other_md5, "");
    CHILD_CHECK(quor::nh()->advertise(responses, false, 10), 11);
    const std::string client_line = quor::nodeListLine("md5_client");
    CHILD_CHECK(waitFor([&] { return contains(node()->getNodeList(), client_line); }, 30s), 12);
    CHILD_CHECK(waitFor([&] { return !contains(node()->getNodeList(), client_line); }, 30s), 13);
    return 0;
  };
  auto client = [&] {
    CHILD_CHECK(testpeer::startNode("md5_client"), 20);
    const std::string listed = quor::serviceListLine("/srv/peripheral", kServiceType, other_md5);
    CHILD_CHECK(waitFor([&] { return contains(node()->getServiceList(), listed); }, 30s), 21);
    auto sut = quor::serviceClient<quor::peripheral::PeripheralSrv>("/srv/peripheral");
    quor::peripheral::PeripheralSrv call;
    CHILD_CHECK(!sut->call(call, 0.2), 22);
    node()->exit();
    return 0;
  };

  const auto results = testsupport::runPair(server, client, 90s, {{"QUOR_LOG_SCREEN", "1"}});

  EXPECT_EQ(results.first.exit_code, 0) << testsupport::describe(results.first);
  ASSERT_EQ(results.second.exit_code, 0) << testsupport::describe(results.second);
  EXPECT_TRUE(contains(results.second.out, "Service MD5 does not match [srv: " + other_md5 + ", svc: " + kServiceMd5 +
                                               "]."))
      << results.second.out;
  EXPECT_FALSE(contains(results.second.out, "Cannot find service")) << results.second.out;
}

// --- through a discovery service ---

quor::quor_msgs::TopicInfo topicInfo(const std::string& topic, const std::string& type, const std::string& md5) {
  quor::quor_msgs::TopicInfo info;
  info.topic_name = topic;
  info.message_type = type;
  info.md5sum = md5;
  info.node = "ignored";
  info.definition = "ignored";
  return info;
}

// What the test's discovery service knows: out of byte order, with
// duplicates, a topic both published and subscribed.
GetDiscoveryInfoResponse scriptedDiscovery() {
  GetDiscoveryInfoResponse response;
  for (const char* name : {"zulu", "alpha", "alpha"}) {
    quor::quor_msgs::NodeInfo node_info;
    node_info.node_name = name;
    response.nodes.push_back(node_info);
  }
  response.publishers = {topicInfo("/z", "t/Z", "mz"), topicInfo("/a", "t/A", "ma"), topicInfo("/a", "t/A", "ma")};
  response.subscribers = {topicInfo("/z", "t/Z", "mz"), topicInfo("/b", "t/B", "mb")};
  response.services = {topicInfo("/srv/y", "s/Y", "my"), topicInfo("/srv/x", "s/X", "mx"),
                       topicInfo("/srv/y", "s/Y", "my")};
  return response;
}

const char* const kServiceNodes = "Node list (3): \r\n * zulu\r\n * alpha\r\n * alpha\r\n";
const char* const kServicePublished =
    "/z [type:t/Z, md5:mz], def:\r\n/a [type:t/A, md5:ma], def:\r\n/a [type:t/A, md5:ma], def:\r\n";
const char* const kServiceSubscribed = "/z [type:t/Z, md5:mz], def:\r\n/b [type:t/B, md5:mb], def:\r\n";
const char* const kServiceServices =
    "Service list (3): \r\n * /srv/y [type:s/Y, md5:my]\r\n * /srv/x [type:s/X, md5:mx]\r\n"
    " * /srv/y [type:s/Y, md5:my]\r\n";

using DiscoveryTestServer = svctest::ServiceTestServer<GetDiscoveryInfoRequest, GetDiscoveryInfoResponse>;

TEST(DdsNodeListsService, ListsComeFromTheDiscoveryServiceInItsOrder) {
  testpeer::DiscoveryServer library_server;
  ASSERT_TRUE(library_server.running());
  const auto result = testsupport::runInChild(
      [] {
        svctest::ServerProcess discovery_service([] {
          CHILD_CHECK(testpeer::startNode("discovery_service"), 30);
          DiscoveryTestServer server("/quordiscovery", [](const GetDiscoveryInfoRequest& request) {
            GetDiscoveryInfoResponse response = scriptedDiscovery();
            response.id = request.id;
            return std::vector<svctest::Bytes>{svctest::wireOf(response)};
          }, "discovery_service");
          quor::Duration(80.0).wallSleep();
          return 0;
        });
        CHILD_CHECK(discovery_service.started(), 9);
        CHILD_CHECK(testpeer::startNode("asker"), 10);
        // Until the service is matched a list falls back on the registries.
        const bool answered = waitFor([] { return node()->getNodeList() == kServiceNodes; }, 40s);
        printLists("asker");
        CHILD_CHECK(answered, 11);

        CHILD_CHECK(node()->getPublishedTopicList() == kServicePublished, 12);
        CHILD_CHECK(node()->getSubscribedTopicList() == kServiceSubscribed, 13);
        CHILD_CHECK(node()->getTopicList() == std::string(kServicePublished) + kServiceSubscribed, 14);
        CHILD_CHECK(node()->getServiceList() == kServiceServices, 15);

        std::vector<quor::ShapeTopicInfo> services;
        CHILD_CHECK(quor::getServiceList(services), 16);
        CHILD_CHECK(services.size() == 3 && services[0].name == "/srv/y" && services[1].name == "/srv/x", 17);
        std::vector<quor::ShapeTopicInfo> topics;
        CHILD_CHECK(quor::getTopics(topics, 1) && topics.size() == 5 && topics[4].name == "/b", 18);
        return 0;
      },
      120s, {{"QUOR_DISCOVERY_SERVER", library_server.address()}});

  EXPECT_EQ(result.exit_code, 0) << testsupport::describe(result);
}

// The library's discovery server answers no "/quordiscovery": the lists are
// the node's own, of the peers it met through that server.
TEST(DdsNodeListsService, PeersMetThroughTheLibrarysDiscoveryServerAreListed) {
  testpeer::DiscoveryServer library_server;
  ASSERT_TRUE(library_server.running());
  const std::map<std::string, std::string> env = {{"QUOR_DISCOVERY_SERVER", library_server.address()}};

  const auto results = testsupport::runPair([] { return lister("stays", "leaves", false); },
                                            [] { return lister("leaves", "stays", true); }, 90s, env);

  EXPECT_EQ(results.first.exit_code, 0) << testsupport::describe(results.first);
  EXPECT_EQ(results.second.exit_code, 0) << testsupport::describe(results.second);
}

// Every list asks the discovery client, whose call would look up the
// service list, which asks the discovery client again: none of that may
// recurse or wait long.
TEST(DdsNodeListsService, ConfiguredServerThatIsDownGivesTheLocalListsWithinTheCallsTimeout) {
  const auto result = testsupport::runInChild(
      [] {
        CHILD_CHECK(testpeer::startNode("unserved"), 10);
        const std::vector<std::pair<const char*, std::function<std::string()>>> lists = {
            {"nodes", [] { return node()->getNodeList(); }},
            {"topics", [] { return node()->getTopicList(); }},
            {"published", [] { return node()->getPublishedTopicList(); }},
            {"subscribed", [] { return node()->getSubscribedTopicList(); }},
            {"services", [] { return node()->getServiceList(); }},
        };
        for (const auto& list : lists) {
          const auto start = std::chrono::steady_clock::now();
          const std::string text = list.second();
          const auto took = std::chrono::steady_clock::now() - start;
          std::printf("%s took %lld ms\n", list.first,
                      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
          // Far below the 3 s a search for the server would take.
          CHILD_CHECK(took < 2500ms, 11);
          if (std::string(list.first) == "nodes") CHILD_CHECK(text == "Node list (1): \r\n * unserved\r\n", 12);
        }
        std::vector<quor::ShapeTopicInfo> services;
        CHILD_CHECK(quor::getServiceList(services), 13);
        // A service client still looks its service up through the lists.
        auto client = quor::serviceClient<quor::peripheral::PeripheralSrv>("/srv/peripheral");
        quor::peripheral::PeripheralSrv call;
        CHILD_CHECK(!client->call(call, 0.1), 14);
        // Exit leaves the registries as they were, and no request can go out.
        node()->exit();
        const auto start = std::chrono::steady_clock::now();
        CHILD_CHECK(node()->getNodeList() == "Node list (1): \r\n * unserved\r\n", 15);
        CHILD_CHECK(std::chrono::steady_clock::now() - start < 1500ms, 16);
        return 0;
      },
      60s, {{"QUOR_DISCOVERY_SERVER", testpeer::randomDiscoveryAddress()}, {"QUOR_LOG_SCREEN", "1"}});

  EXPECT_EQ(result.exit_code, 0) << testsupport::describe(result);
  EXPECT_TRUE(contains(result.out, "Cannot find service [/srv/peripheral].")) << result.out;
}

}  // namespace
