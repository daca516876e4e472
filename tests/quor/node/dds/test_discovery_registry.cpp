// Discovery registries and the node listener, fed with discovery events
// built by hand: the GUID text, the domain filter, the shapes of topic keys,
// first record wins, removals, the exact local list texts, and listener
// events racing list calls.
#include "quor/node/dds/discovery_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fastdds/rtps/attributes/RTPSParticipantAllocationAttributes.hpp>
#include <fastdds/rtps/builtin/data/ParticipantProxyData.h>

#include "quor/node/dds/node_listener.h"
#include "quor/node/list_text.h"
#include "quor/runtime/caller_id.h"

namespace {

namespace rtps = eprosima::fastrtps::rtps;
using quor::GUID_t;

// Domain id used by the filter tests; the cases show its match is exact, so the same text in upper
// case counts as another domain.
const std::string kDomain = "0a:1b:2c:3d:4e:5f";

// Every prefix byte is prefix_fill except the first, and the entity id is 0.0.1.last_entity_byte,
// so GUIDs differ only by `first` and `last_entity_byte`; for example guidOf(0xab, 0xc1) prints as
// "ab.10.10.10.10.10.10.10.10.10.10.10.0.0.1.c1".
GUID_t guidOf(uint8_t first, uint8_t last_entity_byte, uint8_t prefix_fill = 0x10) {
  GUID_t guid;
  for (auto& byte : guid.guidPrefix.value) byte = prefix_fill;
  guid.guidPrefix.value[0] = first;
  guid.entityId.value[0] = 0;
  guid.entityId.value[1] = 0;
  guid.entityId.value[2] = 1;
  guid.entityId.value[3] = last_entity_byte;
  return guid;
}

// Each test starts from empty registries and the empty domain id, and
// leaves them so: everything a test enters goes through these helpers.
class DiscoveryRegistry : public testing::Test {
 protected:
  // The registries and the domain id outlive a test, so each GUID a test entered is removed from
  // all four registries and the domain is reset to empty; otherwise entries and a set domain would
  // leak into the next test's list texts and filter results.
  void TearDown() override {
    for (const GUID_t& guid : used_) {
      quor::removeNodeInfo(guid);
      quor::removePublisherInfo(guid);
      quor::removeSubscriberInfo(guid);
      quor::removeServiceInfo(guid);
    }
    quor::detail::setDomainID("");
  }

  // Locked because the race test calls the helpers from several threads at once; it returns the
  // GUID so callers can register it inline while filling event data.
  GUID_t use(const GUID_t& guid) {
    std::lock_guard<std::mutex> lock(used_mutex_);
    used_.push_back(guid);
    return guid;
  }

  // Builds a participant discovery event with the given GUID, name and status and hands it to the
  // node listener the way the library would, with no participant object.
  void participant(const GUID_t& guid, const std::string& name,
                   rtps::ParticipantDiscoveryInfo::DISCOVERY_STATUS status) {
    rtps::ParticipantProxyData data{rtps::RTPSParticipantAllocationAttributes()};
    data.m_guid = use(guid);
    data.m_participantName = name;
    rtps::ParticipantDiscoveryInfo info(data);
    info.status = status;
    quor::nodeListener()->onParticipantDiscovery(nullptr, std::move(info));
  }

  // Feeds the listener a reader discovery event whose topic name carries the raw key, so the
  // listener's parsing of the key decides which registry, if any, records it.
  void reader(const GUID_t& guid, const std::string& key, rtps::ReaderDiscoveryInfo::DISCOVERY_STATUS status) {
    rtps::ReaderProxyData data(4, 4);
    data.guid(use(guid));
    data.topicName(key);
    rtps::ReaderDiscoveryInfo info(data);
    info.status = status;
    quor::nodeListener()->onSubscriberDiscovery(nullptr, std::move(info));
  }

  // Same as reader, but writers are the only source of service entries, so response and request
  // keys behave differently here.
  void writer(const GUID_t& guid, const std::string& key, rtps::WriterDiscoveryInfo::DISCOVERY_STATUS status) {
    rtps::WriterProxyData data(4, 4);
    data.guid(use(guid));
    data.topicName(key);
    rtps::WriterDiscoveryInfo info(data);
    info.status = status;
    quor::nodeListener()->onPublisherDiscovery(nullptr, std::move(info));
  }

  // Node and service lists always start with a counted header, while topic lists have no header
  // and are empty when nothing matches.
  static std::string nodes() { return quor::localNodeList(); }
  static std::string published() { return quor::localTopicList(true, false); }
  static std::string subscribed() { return quor::localTopicList(false, true); }
  static std::string services() { return quor::localServiceList(); }

  std::mutex used_mutex_;
  std::vector<GUID_t> used_;
};

// Short names for the statuses that add an entry; the other statuses are spelled out where a test
// removes one.
constexpr auto kFound = rtps::ParticipantDiscoveryInfo::DISCOVERED_PARTICIPANT;
constexpr auto kReaderFound = rtps::ReaderDiscoveryInfo::DISCOVERED_READER;
constexpr auto kWriterFound = rtps::WriterDiscoveryInfo::DISCOVERED_WRITER;

// Prefix bytes print as two lowercase hex digits and entity bytes without padding, so entity byte
// 0x0a prints as "a" and 0x03 as "3", while prefix byte 0x0a prints as "0a".
TEST_F(DiscoveryRegistry, GuidTextHasTwoDigitPrefixBytesAndBareEntityBytes) {
  struct Case {
    GUID_t guid;
    const char* want;
  };
  GUID_t counting;
  for (uint8_t i = 0; i < 12; ++i) counting.guidPrefix.value[i] = i;
  counting.entityId.value[0] = 0x12;
  counting.entityId.value[1] = 0x0a;
  counting.entityId.value[2] = 0xff;
  counting.entityId.value[3] = 0x03;
  GUID_t zero;
  for (auto& b : zero.guidPrefix.value) b = 0;
  for (auto& b : zero.entityId.value) b = 0;
  const Case kCases[] = {
      {guidOf(0xab, 0xc1), "ab.10.10.10.10.10.10.10.10.10.10.10.0.0.1.c1"},
      {counting, "00.01.02.03.04.05.06.07.08.09.0a.0b.12.a.ff.3"},
      {zero, "00.00.00.00.00.00.00.00.00.00.00.00.0.0.0.0"},
      {guidOf(0xff, 0xff, 0xff), "ff.ff.ff.ff.ff.ff.ff.ff.ff.ff.ff.ff.0.0.1.ff"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quor::guidText(c.guid), c.want);
  }
}

// With no domain set, only text with no '@' or a single trailing '@' is accepted ("node@" gives
// "node", "a@b@" is refused). With a domain set, exactly "@" plus that domain must follow the
// first '@', so a repeated suffix or a bare '@' is refused.
TEST_F(DiscoveryRegistry, DomainFilterKeepsWhatPrecedesTheFirstAtOfItsOwnDomain) {
  struct Case {
    std::string domain;
    std::string text;
    bool want_accepted;
    std::string want;
  };
  const Case kCases[] = {
      {"", "node", true, "node"},
      {"", "node@" + kDomain, false, ""},
      {"", "node@", true, "node"},
      {"", "a@b@", false, ""},
      {"", "", true, ""},
      {kDomain, "node", false, ""},
      {kDomain, "node@" + kDomain, true, "node"},
      {kDomain, "node@0a:1b:2c:3d:4e:50", false, ""},
      {kDomain, "node@0A:1B:2C:3D:4E:5F", false, ""},
      {kDomain, "node@" + kDomain + "@" + kDomain, false, ""},
      {kDomain, "node@", false, ""},
      {kDomain, "@" + kDomain, true, ""},
      {kDomain, "/t|x/Y|m@" + kDomain, true, "/t|x/Y|m"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "domain '" << c.domain << "', text '" << c.text << "'");
    quor::detail::setDomainID(c.domain);
    // The sentinel shows that a refused text leaves the output untouched.
    std::string accepted = "untouched";

    EXPECT_EQ(quor::acceptDomain(c.text, &accepted), c.want_accepted);

    EXPECT_EQ(accepted, c.want_accepted ? c.want : "untouched");
  }
}

// Only the name carrying this domain's suffix passes; the bare name and the other domain's name
// are dropped, and the list shows "mine" without its suffix.
TEST_F(DiscoveryRegistry, ParticipantsOfTheDomainAreRecordedUnderTheirBareName) {
  quor::detail::setDomainID(kDomain);

  participant(guidOf(1, 0xc1), "mine@" + kDomain, kFound);
  participant(guidOf(2, 0xc1), "bare", kFound);
  participant(guidOf(3, 0xc1), "other@0a:1b:2c:3d:4e:50", kFound);

  EXPECT_EQ(nodes(), "Node list (1): \r\n * mine\r\n");
}

TEST_F(DiscoveryRegistry, ParticipantEventsByStatus) {
  struct Case {
    const char* what;
    rtps::ParticipantDiscoveryInfo::DISCOVERY_STATUS status;
    const char* want;
  };
  const Case kCases[] = {
      {"changed quality of service", rtps::ParticipantDiscoveryInfo::CHANGED_QOS_PARTICIPANT,
       "Node list (1): \r\n * first\r\n"},
      {"removed", rtps::ParticipantDiscoveryInfo::REMOVED_PARTICIPANT, "Node list (0): \r\n"},
      {"dropped", rtps::ParticipantDiscoveryInfo::DROPPED_PARTICIPANT, "Node list (0): \r\n"},
      {"discovered again under another name", kFound, "Node list (1): \r\n * first\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    participant(guidOf(1, 0xc1), "first", kFound);

    // Another name, even one of another domain: removals go by GUID alone.
    participant(guidOf(1, 0xc1), "second@" + kDomain, c.status);

    EXPECT_EQ(nodes(), c.want);
    quor::removeNodeInfo(guidOf(1, 0xc1));
  }
}

// Three parts make a topic; four parts with "srv" second make a service, but only from a writer.
// "svc" keys and any other part count are recorded nowhere. A single trailing separator is cut
// first, so "/chatter|t|m|" still has three parts while "/a|t|" drops to two and is refused.
TEST_F(DiscoveryRegistry, KeyShapesDecideTheRegistry) {
  struct Case {
    const char* what;
    bool is_reader;
    std::string key;
    std::string want_published;
    std::string want_subscribed;
    std::string want_services;
  };
  const std::string none;
  const std::string no_services = "Service list (0): \r\n";
  const Case kCases[] = {
      {"topic writer", false, "/chatter|std_msgs/String|m1", quor::topicListLine("/chatter", "std_msgs/String", "m1"),
       none, no_services},
      {"topic reader", true, "/chatter|std_msgs/String|m1", none,
       quor::topicListLine("/chatter", "std_msgs/String", "m1"), no_services},
      {"response writer", false, "/srv/p|srv|peripheral/PeripheralSrv|m2", none, none,
       "Service list (1): \r\n" + quor::serviceListLine("/srv/p", "peripheral/PeripheralSrv", "m2")},
      {"response reader", true, "/srv/p|srv|peripheral/PeripheralSrv|m2", none, none, no_services},
      {"request writer", false, "/srv/p|svc|peripheral/PeripheralSrv|m2", none, none, no_services},
      {"request reader", true, "/srv/p|svc|peripheral/PeripheralSrv|m2", none, none, no_services},
      {"four parts, second not a mark", false, "/srv/p|SRV|t|m", none, none, no_services},
      {"in-process writer", false, "/__intra__/chatter|std_msgs/String|m1",
       quor::topicListLine("/__intra__/chatter", "std_msgs/String", "m1"), none, no_services},
      {"empty parts", false, "||m", quor::topicListLine("", "", "m"), none, no_services},
      {"empty last part, cut as a trailing separator", false, "/a|t|", none, none, no_services},
      {"two parts", false, "/chatter|std_msgs/String", none, none, no_services},
      {"five parts", false, "/a|srv|t|m|x", none, none, no_services},
      {"trailing separator", false, "/chatter|t|m|", quor::topicListLine("/chatter", "t", "m"), none, no_services},
      {"empty key", false, "", none, none, no_services},
      {"another domain", false, "/chatter|std_msgs/String|m1@" + kDomain, none, none, no_services},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // One GUID for every case; the removal below keeps the cases independent.
    const GUID_t guid = guidOf(9, 0x03);
    if (c.is_reader) {
      reader(guid, c.key, kReaderFound);
    } else {
      writer(guid, c.key, kWriterFound);
    }

    EXPECT_EQ(published(), c.want_published);
    EXPECT_EQ(subscribed(), c.want_subscribed);
    EXPECT_EQ(services(), c.want_services);

    if (c.is_reader) {
      reader(guid, c.key, rtps::ReaderDiscoveryInfo::REMOVED_READER);
    } else {
      writer(guid, c.key, rtps::WriterDiscoveryInfo::REMOVED_WRITER);
    }
    // After removal both topic lists are empty strings and the service list is its bare header, so
    // the concatenation equals that header alone.
    EXPECT_EQ(published() + subscribed() + services(), no_services);
  }
}

// With the domain set, the suffix is stripped before the key is split, and the reader's unsuffixed
// key is refused, so nothing is subscribed.
TEST_F(DiscoveryRegistry, KeysOfTheDomainAreRecordedWithoutTheirSuffix) {
  quor::detail::setDomainID(kDomain);

  writer(guidOf(1, 0x03), "/chatter|std_msgs/String|m1@" + kDomain, kWriterFound);
  writer(guidOf(2, 0x03), "/srv/p|srv|t|m2@" + kDomain, kWriterFound);
  reader(guidOf(3, 0x04), "/bare|t|m", kReaderFound);

  EXPECT_EQ(published(), quor::topicListLine("/chatter", "std_msgs/String", "m1"));
  EXPECT_EQ(services(), "Service list (1): \r\n" + quor::serviceListLine("/srv/p", "t", "m2"));
  EXPECT_EQ(subscribed(), "");
}

// A second discovery of the same GUID with another key, and a quality-of-service change, both keep
// the first record, "/first".
TEST_F(DiscoveryRegistry, FirstRecordOfAGuidStaysAndQosChangesChangeNothing) {
  writer(guidOf(1, 0x03), "/first|t|m", kWriterFound);
  writer(guidOf(1, 0x03), "/second|t|m", kWriterFound);
  writer(guidOf(1, 0x03), "/second|t|m", rtps::WriterDiscoveryInfo::CHANGED_QOS_WRITER);
  reader(guidOf(1, 0x04), "/first|t|m", kReaderFound);
  reader(guidOf(1, 0x04), "/first|t|m", rtps::ReaderDiscoveryInfo::CHANGED_QOS_READER);

  EXPECT_EQ(published(), quor::topicListLine("/first", "t", "m"));
  EXPECT_EQ(subscribed(), quor::topicListLine("/first", "t", "m"));
}

// guidOf(2, 0x04) was never recorded, and the writer removal targets a GUID known only to the
// reader registry, so the reader survives both.
TEST_F(DiscoveryRegistry, RemovalOfAnUnknownGuidChangesNothing) {
  reader(guidOf(1, 0x04), "/kept|t|m", kReaderFound);

  reader(guidOf(2, 0x04), "/kept|t|m", rtps::ReaderDiscoveryInfo::REMOVED_READER);
  writer(guidOf(1, 0x04), "/kept|t|m", rtps::WriterDiscoveryInfo::REMOVED_WRITER);
  // A status the library may add later counts as a removal too.
  reader(guidOf(3, 0x04), "/kept|t|m", static_cast<rtps::ReaderDiscoveryInfo::DISCOVERY_STATUS>(3));

  EXPECT_EQ(subscribed(), quor::topicListLine("/kept", "t", "m"));
  // The unnamed status 3 does remove the entry once it names the recorded GUID.
  reader(guidOf(1, 0x04), "/kept|t|m", static_cast<rtps::ReaderDiscoveryInfo::DISCOVERY_STATUS>(3));
  EXPECT_EQ(subscribed(), "");
}

// Byte-wise order puts "/B" before "/a" because upper case sorts lower. A topic from two writers
// shows once, and the combined list shows "/a" once although it is both written and read. The
// service count is 2 for three writers because /srv/z has two servers.
TEST_F(DiscoveryRegistry, LocalTextsAreOrderedByteWiseAndShowEachTopicOnce) {
  // Nodes in GUID-text order, equal names kept.
  participant(guidOf(0xb0, 0xc1), "zeta", kFound);
  // In GUID-text order "0a..." and "1f..." come before "b0...", so the two betas lead and both
  // stay in the list.
  participant(guidOf(0x0a, 0xc1), "beta", kFound);
  participant(guidOf(0x1f, 0xc1), "beta", kFound);
  // The same topic from two writers, and a topic both written and read.
  writer(guidOf(1, 0x03), "/b|t/T|m", kWriterFound);
  writer(guidOf(2, 0x03), "/b|t/T|m", kWriterFound);
  writer(guidOf(3, 0x03), "/B|t/T|m", kWriterFound);
  writer(guidOf(4, 0x03), "/a|t/T|m", kWriterFound);
  reader(guidOf(5, 0x04), "/a|t/T|m", kReaderFound);
  reader(guidOf(6, 0x04), "/c|t/T|m", kReaderFound);
  // Two servers of one service, and one more.
  writer(guidOf(7, 0x03), "/srv/z|srv|s/S|m", kWriterFound);
  writer(guidOf(8, 0x03), "/srv/z|srv|s/S|m", kWriterFound);
  writer(guidOf(9, 0x03), "/srv/a|srv|s/S|m", kWriterFound);

  EXPECT_EQ(nodes(), "Node list (3): \r\n * beta\r\n * beta\r\n * zeta\r\n");
  EXPECT_EQ(published(),
            "/B [type:t/T, md5:m], def:\r\n"
            "/a [type:t/T, md5:m], def:\r\n"
            "/b [type:t/T, md5:m], def:\r\n");
  EXPECT_EQ(subscribed(),
            "/a [type:t/T, md5:m], def:\r\n"
            "/c [type:t/T, md5:m], def:\r\n");
  EXPECT_EQ(quor::localTopicList(true, true),
            "/B [type:t/T, md5:m], def:\r\n"
            "/a [type:t/T, md5:m], def:\r\n"
            "/b [type:t/T, md5:m], def:\r\n"
            "/c [type:t/T, md5:m], def:\r\n");
  EXPECT_EQ(services(),
            "Service list (2): \r\n"
            " * /srv/a [type:s/S, md5:m]\r\n"
            " * /srv/z [type:s/S, md5:m]\r\n");
}

// Even with nothing recorded, the node and service texts keep their counted headers.
TEST_F(DiscoveryRegistry, EmptyRegistriesGiveBareHeadersAndEmptyTopicLists) {
  EXPECT_EQ(nodes(), "Node list (0): \r\n");
  EXPECT_EQ(quor::localTopicList(true, true), "");
  EXPECT_EQ(published(), "");
  EXPECT_EQ(subscribed(), "");
  EXPECT_EQ(services(), "Service list (0): \r\n");
}

// The library reports on several threads at once while programs list.
TEST_F(DiscoveryRegistry, EventsOnManyThreadsRaceListCallsSafely) {
  constexpr int kThreads = 4;
  // 200 fits in one byte, so each (thread, round) pair gives its own GUID.
  constexpr int kRounds = 200;  // distinct in one byte of the GUID
  for (int t = 0; t < kThreads; ++t) {
    // Registered up front so TearDown removes every GUID even if a reporter thread stops early.
    for (int i = 0; i < kRounds; ++i) use(guidOf(static_cast<uint8_t>(t), static_cast<uint8_t>(i), 0x20));
  }
  std::atomic<bool> done{false};
  std::vector<std::thread> reporters;
  for (int t = 0; t < kThreads; ++t) {
    // Each round puts one GUID into all four registries; even rounds then remove the topic writer
    // and the participant, but never the reader or the service writer.
    reporters.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const GUID_t guid = guidOf(static_cast<uint8_t>(t), static_cast<uint8_t>(i), 0x20);
        const std::string key = "/t" + std::to_string(t) + "|x/Y|m";
        writer(guid, key, kWriterFound);
        reader(guid, key, kReaderFound);
        writer(guid, "/srv/s|srv|x/Y|m", kWriterFound);
        participant(guid, "n" + std::to_string(t), kFound);
        if (i % 2 == 0) {
          writer(guid, key, rtps::WriterDiscoveryInfo::REMOVED_WRITER);
          participant(guid, "", rtps::ParticipantDiscoveryInfo::REMOVED_PARTICIPANT);
        }
      }
    });
  }
  // The lister pauses between rounds as a program does: the registry lock is
  // not fair, and a lister that takes it again the moment it lets it go
  // starves the reporters for minutes on two loaded CPUs under TSan.
  size_t longest = 0;
  std::thread lister([&] {
    while (!done.load()) {
      // Every node and service text has its header, so any completed read makes longest non-zero;
      // the check below shows the lister ran at least once.
      longest = std::max(longest, nodes().size() + quor::localTopicList(true, true).size() + services().size());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (auto& r : reporters) r.join();
  done = true;
  lister.join();

  EXPECT_GT(longest, 0u);
  // Only odd rounds keep their participant: 4 threads × 200 rounds / 2 = 400 nodes.
  EXPECT_EQ(nodes().find("Node list (" + std::to_string(kThreads * kRounds / 2) + "): \r\n"), 0u);
  std::string want_topics;
  // Each thread's topic stays published through its odd rounds and stays subscribed because
  // readers are never removed; the one shared service key shows once.
  for (int t = 0; t < kThreads; ++t) want_topics += quor::topicListLine("/t" + std::to_string(t), "x/Y", "m");
  EXPECT_EQ(published(), want_topics);
  EXPECT_EQ(subscribed(), want_topics);
  EXPECT_EQ(services(), "Service list (1): \r\n" + quor::serviceListLine("/srv/s", "x/Y", "m"));
}

}  // namespace
