// The DDS node: start-up and exit, its participant on the bus (name,
// loopback, domain id, discovery server), its log and diagnostics topics,
// the profiles files and the simulated clock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fastrtps/Domain.h>
#include <fastrtps/attributes/ParticipantAttributes.h>
#include <fastrtps/participant/Participant.h>

#include "platform/adapters.h"
#include "quor/msgs/diagnostic_msgs/diagnostic_value.h"
#include "quor/msgs/quor_msgs/log.h"
#include "quor/msgs/quor_msgs/topic_statistics.h"
#include "quor/msgs/rosgraph_msgs/clock.h"
#include "quor/msgs/std_msgs/string.h"
#include "quor/node/dds/node_handle.h"
#include "quor/node/dds/participant_handle.h"
#include "quor/node/intra_process.h"
#include "quor/node/publisher.h"
#include "quor/runtime/log.h"
#include "quor/runtime/time.h"
#include "tests/quor/node/dds/child_pair.h"
#include "tests/quor/node/dds/discovery_server.h"
#include "tests/quor/node/dds/raw_peer.h"
#include "tests/support/child_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildResult;
using testsupport::kUnset;
using testsupport::runInChild;
using testsupport::waitFor;


// Builds the DDS topic name of a quor topic the way raw peers must name it: the key
// quor::makeTopicKey makes from the topic, message type and MD5, then "@" and the domain id. Two
// domain ids give two names for one topic, so their endpoints never meet.
std::string keyOf(const std::string& topic, const quor::Msg& message, const std::string& domain) {
  return quor::makeTopicKey(topic, message.getType(), message.getMD5()) + "@" + domain;
}

// The node is one per process. A node that has exited cannot start again
// (InitNodeAfterExitIsRefused), so each test that starts it runs in a fresh child process.
quor::NodeHandle* node() { return quor::NodeHandle::getInstance(); }

// Publishes `message` every 10 ms until a reader has come and gone again, or
// `limit` has passed.
void publishUntilReaderLeft(quor::Publisher& sut, const quor::Msg& message,
                            std::chrono::milliseconds limit) {
  // `seen` latches the first reader, so the function returns only after that reader has gone.
  // Until a reader arrives the loop keeps publishing, so a reader that matches late still gets
  // samples. If no reader ever comes, or one never leaves, it returns at `limit`.
  bool seen = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (sut.getNumSubscribers() > 0) {
      seen = true;
    } else if (seen) {
      return;
    }
    sut.publish(message);
    std::this_thread::sleep_for(10ms);
  }
}

// An exit before start changes nothing: ok, exited and inited all stay false, and a later start
// still succeeds. After a real exit the participant is gone, and a second exit keeps that state.
TEST(DdsNode, ExitBeforeInitNodeAndASecondExitDoNothing) {
  auto result = runInChild([] {
    node()->exit();
    CHILD_CHECK(!node()->ok() && !node()->exited() && !node()->inited(), 1);
    CHILD_CHECK(testpeer::startNode("once"), 2);
    CHILD_CHECK(node()->ok() && node()->inited() && node()->participant() != nullptr, 3);

    node()->exit();
    node()->exit();

    CHILD_CHECK(!node()->ok() && node()->exited() && node()->participant() == nullptr, 4);
    return 0;
  });

  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

// The library's teardown deleted the writers the node's own endpoints keep;
// a second start would log through them. It is refused, and logging after
// it stays harmless.
TEST(DdsNode, InitNodeAfterExitIsRefused) {
  auto result = runInChild([] {
    CHILD_CHECK(testpeer::startNode("twice"), 1);
    node()->exit();

    CHILD_CHECK(!node()->initNode("twice", ""), 2);
    CHILD_CHECK(!node()->ok() && node()->participant() == nullptr, 3);
    // Twenty error records and a diagnostic follow the refused start. The test asks only that the
    // child then ends normally with code 0.
    for (int i = 0; i < 20; ++i) {
      quor::mtrace(quor::quor_msgs::Log::ERROR, "test", __LINE__, "test", false, "after exit %d", i);
    }
    node()->diag(quor::diagnostic_msgs::DiagnosticValue());
    return 0;
  });

  EXPECT_TRUE(result.exited) << testsupport::describe(result);
  EXPECT_EQ(result.exit_code, 0) << testsupport::describe(result);
}

TEST(DdsNode, UseQosFromXmlFollowsThePresenceOfTheProfilesVariable) {
  struct Case {
    const char* value;
    int want;
  };
  // kUnset removes the variable from the child's environment. Any set value, even an empty one or
  // a missing file, makes useQosFromXml true, so only the variable's presence counts.
  const Case kCases[] = {{kUnset, 0}, {"", 1}, {"/nonexistent.xml", 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value == kUnset ? "unset" : c.value);

    // The child's exit code carries the boolean: 1 for true.
    auto result = runInChild([] { return node()->useQosFromXml() ? 1 : 0; }, 10s,
                             {{"QUOR_FASTRTPS_DEFAULT_PROFILES_FILE", c.value}});

    EXPECT_EQ(result.exit_code, c.want);
  }
}

TEST(DdsNode, AdoptedParticipantIsUsedAndNullIsRefused) {
  auto result = runInChild([] {
    // A null participant is refused. A participant created with default attributes and adopted
    // before start becomes the node's own, and startNode does not replace it.
    CHILD_CHECK(!node()->setDiscoverytParticipant(nullptr), 1);
    eprosima::fastrtps::ParticipantAttributes attributes;
    eprosima::fastrtps::Domain::getDefaultParticipantAttributes(attributes);
    auto* participant = eprosima::fastrtps::Domain::createParticipant(attributes);
    CHILD_CHECK(participant != nullptr, 2);
    CHILD_CHECK(node()->setDiscoverytParticipant(quor::participantHandle(participant)), 3);
    CHILD_CHECK(testpeer::startNode("adopter"), 4);
    CHILD_CHECK(node()->participant() == quor::participantHandle(participant), 5);
    return 0;
  });

  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

TEST(DdsNode, ParticipantIsNamedWithTheDomainIdAndAnnouncesLoopbackOnly) {
  // A random domain id keeps this run apart from others on the host and names the participant
  // "talker@<domain>".
  const std::string domain = testsupport::randomDomainId();
  auto result = runInChild(
      [&] {
        CHILD_CHECK(testpeer::startNode("talker"), 10);
        // This observer runs in the same process on loopback only. It logs each participant it
        // discovers, with both its metatraffic and default unicast addresses.
        testpeer::RawReader peer("/unused", "observer");
        if (!waitFor([&] { return peer.discovery().participants().count("talker@" + domain); },
                     15s)) {
          return 11;
        }
        const auto addresses = peer.discovery().participants().at("talker@" + domain);
        CHILD_CHECK(!addresses.empty(), 12);
        // Any non-loopback address fails the child with 13 and is printed, so it shows in the
        // failure message.
        for (const auto& address : addresses) {
          if (address != "127.0.0.1") {
            std::printf("announced %s\n", address.c_str());
            return 13;
          }
        }
        return 0;
      },
      30s, {{"QUOR_DOMAIN_ID", domain}});

  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

TEST(DdsNode, InterfaceListDecidesTheAnnouncedAddresses) {
  std::string other;
  // The last non-loopback IPv4 address in the list wins; without one the test is skipped.
  for (const auto& address : platform::localIpv4Addresses()) {
    if (address.rfind("127.", 0) != 0) other = address;
  }
  if (other.empty()) GTEST_SKIP() << "no interface besides loopback";
  const std::string domain = testsupport::randomDomainId();
  // QUOR_IP_LIST names that single address, so every address the node announces must be that one,
  // with no loopback among them.
  auto result = runInChild(
      [&] {
        CHILD_CHECK(testpeer::startNode("listed"), 10);
        testpeer::RawReader peer("/unused", "observer");
        if (!waitFor([&] { return peer.discovery().participants().count("listed@" + domain); },
                     15s)) {
          return 11;
        }
        const auto participants = peer.discovery().participants();
        for (const auto& address : participants.at("listed@" + domain)) {
          CHILD_CHECK(address == other, 12);
        }
        return 0;
      },
      30s, {{"QUOR_DOMAIN_ID", domain}, {"QUOR_IP_LIST", other}});

  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

TEST(DdsNode, PeersOfAnotherDomainIdNeverMatch) {
  const std::string mine = testsupport::randomDomainId();
  const std::string theirs = testsupport::randomDomainId();
  quor::std_msgs::String message;
  message.data = "private";
  // Writer child: it gets the domain `mine` from its environment and publishes until the reader
  // process has matched and gone, for at most 30 s.
  auto writer = [&] {
    CHILD_CHECK(testpeer::startNode("writer"), 10);
    quor::Publisher sut("chatter", message);
    CHILD_CHECK(sut.advertise(quor::nh(), false, 10), 11);
    // Keep publishing until the reader process is done with both readers.
    publishUntilReaderLeft(sut, message, 30s);
    return 0;
  };
  auto reader = [&] {
    // A node of the other domain id subscribes "chatter" under its own key.
    testpeer::RawReader other(keyOf("chatter", message, theirs), "other");
    // The raw readers read no domain setting; each one names its DDS topic directly through keyOf.
    testpeer::RawReader same(keyOf("chatter", message, mine), "same");
    // The reader for `mine` must receive a sample. The extra second then gives the other reader
    // time to match; it must end with no sample and no match.
    CHILD_CHECK(same.waitForSamples(1, 20s), 20);
    std::this_thread::sleep_for(1s);
    CHILD_CHECK(other.samples().empty() && other.matched() == 0, 21);
    return 0;
  };

  // Each child gets its own QUOR_DOMAIN_ID; only the writer starts a node, so only `mine` affects
  // a node.
  auto results = testpeer::runTogether(writer, reader, {{"QUOR_DOMAIN_ID", mine}}, {{"QUOR_DOMAIN_ID", theirs}});

  EXPECT_EQ(results.first.exit_code, 0) << results.first.out << results.first.err;
  EXPECT_EQ(results.second.exit_code, 0) << results.second.out << results.second.err;
}

TEST(DdsNode, MatchedReadersAreCountedAndDropBackWhenTheyGo) {
  auto result = runInChild([] {
    CHILD_CHECK(testpeer::startNode("counter"), 10);
    quor::std_msgs::String message;
    quor::Publisher sut("counted", message);
    CHILD_CHECK(sut.advertise(quor::nh(), false, 1), 11);
    {
      // The reader lives only inside this block. Leaving the block removes its participant, and
      // the count must fall from 1 back to 0 within 15 s.
      auto peer = std::make_unique<testpeer::RawReader>(
          keyOf("counted", message, testpeer::domainIdFromEnvironment()), "peer");
      CHILD_CHECK(waitFor([&] { return sut.getNumSubscribers() == 1; }, 15s), 12);
    }
    CHILD_CHECK(waitFor([&] { return sut.getNumSubscribers() == 0; }, 15s), 13);
    return 0;
  });

  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

TEST(DdsNode, InProcessPublisherDeliversOnThePublishingThread) {
  auto result = runInChild([] {
    CHILD_CHECK(testpeer::startNode("intra"), 10);
    quor::std_msgs::String message;
    message.data = "here";
    quor::Publisher sut("local", message);
    // Advertising with true registers an in-process entry under the same key as the DDS topic,
    // which findIntraProcess then finds.
    CHILD_CHECK(sut.advertise(quor::nh(), true, 1), 11);
    auto entry = quor::findIntraProcess(keyOf("local", message, testpeer::domainIdFromEnvironment()));
    CHILD_CHECK(entry, 12);
    std::thread::id delivered_on;
    // The slot records the thread it runs on; delivered_on stays a default id if the slot never
    // runs.
    entry->raw_signal->connect([&](unsigned char*, int) { delivered_on = std::this_thread::get_id(); });

    const int result = sut.publish(message);

    CHILD_CHECK(result == 0, 13);
    // Equal thread ids show that publish ran the slot synchronously before returning 0.
    CHILD_CHECK(delivered_on == std::this_thread::get_id(), 14);
    return 0;
  });

  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

// Log records of this node, read back from "/quorout".
std::vector<quor::quor_msgs::Log> logRecords(testpeer::RawReader& peer) {
  // Each sample carries 32 bytes in front of the message's own serialization, so decoding starts
  // at offset 32. Samples shorter than that, or that fail to decode, are dropped. Worked: the
  // 200000-character string of the shared-memory test arrives as 32 + 4 + 200000 = 200036 bytes.
  std::vector<quor::quor_msgs::Log> records;
  for (const auto& sample : peer.samples()) {
    quor::quor_msgs::Log record;
    if (sample.size() >= 32 &&
        record.deserialize(sample.data() + 32, static_cast<int>(sample.size()) - 32) >= 0) {
      records.push_back(record);
    }
  }
  return records;
}

TEST(DdsNodeLog, RecordsLoggedJustBeforeExitAreAllPublished) {
  auto result = runInChild([] {
    CHILD_CHECK(testpeer::startNode("logger"), 10);
    // The reader is reliable and transient-local. Waiting for the match before logging keeps the
    // first records from going out before the reader is known.
    testpeer::RawReader peer(keyOf("/quorout", quor::quor_msgs::Log(),
                                   testpeer::domainIdFromEnvironment()),
                             "log_reader", true, true);
    CHILD_CHECK(peer.ready(), 11);
    CHILD_CHECK(waitFor([&] { return peer.matched() >= 1; }, 15s), 12);

    for (int i = 0; i < 50; ++i) {
      quor::mtrace(quor::quor_msgs::Log::INFO, "src/test", 7, "logRecords", false, "record %d", i);
    }
    // Exiting right after the last record: all 50 records must still reach the reader.
    node()->exit();

    if (!waitFor([&] {
          int seen = 0;
          // Only records that start with "record " count, so the node's own records on /quorout
          // are ignored.
          for (const auto& r : logRecords(peer)) seen += r.msg.rfind("record ", 0) == 0;
          return seen == 50;
        },
                 15s)) {
      return 13;
    }
    const auto records = logRecords(peer);
    for (int i = 0, at = 0; i < static_cast<int>(records.size()); ++i) {
      if (records[i].msg.rfind("record ", 0) != 0) continue;
      CHILD_CHECK(records[i].msg == "record " + std::to_string(at++), 14);
      if (records[i].name != "logger" || records[i].file != "test" || records[i].line != 7) {
        return 15;
      }
    }
    return 0;
  });

  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

TEST(DdsNodeLog, RecordsWhileExitRunsAreDroppedSafely) {
  auto result = runInChild([] {
    CHILD_CHECK(testpeer::startNode("racer"), 10);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // Four threads log without pause through both mtrace and the node's log method, while the main
    // thread exits the node under them.
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&stop, t] {
        auto record = std::make_shared<quor::quor_msgs::Log>();
        record->msg = "direct";
        while (!stop.load()) {
          quor::mtrace(quor::quor_msgs::Log::WARN, "src/test", t, "racer", false, "thread %d", t);
          node()->log(record);
        }
      });
    }
    std::this_thread::sleep_for(200ms);

    node()->exit();
    // ok is read straight after exit and must already be false; otherwise the child returns 1.
    const bool ok_after = node()->ok();
    // A hundred more records follow the exit while the threads still run. The test passes only if
    // nothing hangs or crashes and the exit code is 0.
    for (int i = 0; i < 100; ++i) node()->log(std::make_shared<quor::quor_msgs::Log>());
    stop = true;
    for (auto& thread : threads) thread.join();

    return ok_after ? 1 : 0;
  },
                           60s);

  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

TEST(DdsNodeLog, ProcessExitsCleanlyWhileThreadsKeepLogging) {
  auto result = runInChild([] {
    CHILD_CHECK(testpeer::startNode("leaver"), 10);
    // These detached threads log forever and are never joined. std::exit runs process-end cleanup
    // while they still log, and the child must end by exit with code 0, not by a signal or a
    // timeout.
    for (int t = 0; t < 4; ++t) {
      std::thread([t] {
        for (;;) {
          quor::mtrace(quor::quor_msgs::Log::INFO, "src/test", t, "leaver", false, "still %d", t);
        }
      }).detach();
    }
    std::this_thread::sleep_for(200ms);
    // Ends the process the normal way: the node's exit runs at process end.
    std::exit(0);
  },
                           60s);

  EXPECT_FALSE(result.timed_out);
  EXPECT_TRUE(result.exited) << "signal " << result.signal << result.err;
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

TEST(DdsNodeDiag, PublishesTheValueAndLogsItByLevel) {
  auto result = runInChild(
      [] {
        // A diagnostic sent before start must be neither published nor printed; the last check
        // below confirms this.
        quor::diagnostic_msgs::DiagnosticValue early;
        early.name = "early";
        node()->diag(early);
        CHILD_CHECK(testpeer::startNode("diag"), 10);
        testpeer::RawReader peer(keyOf("/diagnostics_value",
                                       quor::diagnostic_msgs::DiagnosticValue(),
                                       testpeer::domainIdFromEnvironment()),
                                 "diag_reader", true, true);
        CHILD_CHECK(waitFor([&] { return peer.matched() >= 1; }, 15s), 11);
        // Levels 0 to 3 are sent with codes 40 to 43. The fourth sample, at index 3, is the
        // level-3 value and must decode past its 32-byte prefix.
        for (int level = 0; level <= 3; ++level) {
          quor::diagnostic_msgs::DiagnosticValue value;
          value.level = level;
          value.name = "motor" + std::to_string(level);
          value.code = 40 + level;
          value.message = "text";
          node()->diag(value);
        }
        CHILD_CHECK(peer.waitForSamples(4, 15s), 12);
        quor::diagnostic_msgs::DiagnosticValue back;
        const auto sample = peer.samples()[3];
        if (back.deserialize(sample.data() + 32, static_cast<int>(sample.size()) - 32) < 0) {
          return 13;
        }
        CHILD_CHECK(back.name == "motor3" && back.level == 3 && back.code == 43, 14);
        return 0;
      },
      30s, {{"QUOR_LOG_SCREEN", "1"}});

  // With QUOR_LOG_SCREEN=1 the log goes to stdout. Levels 0, 1 and 2 print as OK, WARN and ERROR
  // lines; level 3 is published but never printed.
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("I/diag"), std::string::npos);
  EXPECT_NE(result.out.find("node_handle(569) clk("), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("DiagnosticValue - (name: motor0, level: OK, code: 40, message: text)"),
            std::string::npos)
      << result.out;
  EXPECT_NE(
      result.out.find("DiagnosticValue - (name: motor1, level: WARN, code: 41, message: text)"),
      std::string::npos);
  EXPECT_NE(
      result.out.find("DiagnosticValue - (name: motor2, level: ERROR, code: 42, message: text)"),
      std::string::npos);
  EXPECT_EQ(result.out.find("name: motor3"), std::string::npos);
  EXPECT_EQ(result.out.find("name: early"), std::string::npos);
}

// Writes `text` to `path`.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
}

// A default participant profile whose only setting is the lease duration. The seconds show which
// file was applied, because the child returns the lease it reads back.
std::string profileWithLease(int seconds) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
         "<profiles xmlns=\"http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles\">\n"
         "  <participant profile_name=\"p" + std::to_string(seconds) + "\" is_default_profile=\"true\">\n"
         "    <rtps><builtin><discovery_config><leaseDuration><sec>" +
         std::to_string(seconds) +
         "</sec></leaseDuration></discovery_config></builtin></rtps>\n"
         "  </participant>\n"
         "</profiles>\n";
}

TEST(DdsNodeProfiles, SystemFilesAreLoadedAndTheLibraryOwnNamesAreNot) {
  // A fresh directory holds three files with leases 77 (the QUOR default name), 55 (the named
  // file) and 33 (the library's own default name).
  char dir_template[] = "/tmp/quor_profiles_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  writeFile(dir + "/QUOR_DEFAULT_FASTRTPS_PROFILES.xml", profileWithLease(77));
  writeFile(dir + "/named.xml", profileWithLease(55));
  writeFile(dir + "/DEFAULT_FASTRTPS_PROFILES.xml", profileWithLease(33));
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool default_file_present;
    int want_lease;
  };
  // 20 is the lease a case expects when none of the files applies. In the fourth case the default
  // file's 77 beats the named file's 55, so the default file is applied after the named one.
  const Case kCases[] = {
      {"default file of the working directory", {}, true, 77},
      {"skipped", {{"QUOR_SKIP_DEFAULT_XML_FILE", "1"}}, true, 20},
      {"named file", {{"QUOR_FASTRTPS_DEFAULT_PROFILES_FILE", dir + "/named.xml"},
                      {"QUOR_SKIP_DEFAULT_XML_FILE", "1"}}, true, 55},
      {"named file, then the default file", {{"QUOR_FASTRTPS_DEFAULT_PROFILES_FILE", dir + "/named.xml"}},
       true, 77},
      {"library's own variable ignored", {{"FASTRTPS_DEFAULT_PROFILES_FILE", dir + "/named.xml"}},
       false, 20},
      {"library's own default file ignored", {}, false, 20},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // All three variables start unset, so nothing from the parent's environment leaks in; each
    // case then sets its own.
    std::map<std::string, std::string> env = {{"QUOR_SKIP_DEFAULT_XML_FILE", kUnset},
                                              {"QUOR_FASTRTPS_DEFAULT_PROFILES_FILE", kUnset},
                                              {"FASTRTPS_DEFAULT_PROFILES_FILE", kUnset}};
    for (const auto& e : c.env) env[e.first] = e.second;
    // Cases without the default file rename it away for the run and restore it afterwards, so
    // later cases find it again.
    if (!c.default_file_present) {
      std::rename((dir + "/QUOR_DEFAULT_FASTRTPS_PROFILES.xml").c_str(), (dir + "/away.xml").c_str());
    }

    auto result = runInChild(
        [&] {
          // The child works in the temporary directory, which is where the working-directory
          // default file is looked for.
          CHILD_CHECK(chdir(dir.c_str()) == 0, 100);
          CHILD_CHECK(testpeer::startNode("profiled"), 101);
          eprosima::fastrtps::ParticipantAttributes attributes;
          eprosima::fastrtps::Domain::getDefaultParticipantAttributes(attributes);
          // The lease in seconds becomes the exit code; all the expected values fit in an exit
          // status.
          return static_cast<int>(attributes.rtps.builtin.discovery_config.leaseDuration.seconds);
        },
        30s, env);

    if (!c.default_file_present) {
      std::rename((dir + "/away.xml").c_str(), (dir + "/QUOR_DEFAULT_FASTRTPS_PROFILES.xml").c_str());
    }
    EXPECT_EQ(result.exit_code, c.want_lease) << result.out << result.err;
  }
}

// A node that names the server in QUOR_DISCOVERY_SERVER becomes its client:
// a raw client of the same server (which hears of nobody else) finds it and
// receives its samples; without the setting the two never meet.
TEST(DdsNodeDiscoveryServer, NodeIsAClientOfTheServerItNames) {
  // One server serves both cases, and each case takes a fresh domain id.
  testpeer::DiscoveryServer server;
  ASSERT_TRUE(server.running());
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "server named" : "no server named");
    const std::string domain = testsupport::randomDomainId();
    quor::std_msgs::String message;
    message.data = "via server";
    auto writer = [&] {
      CHILD_CHECK(testpeer::startNode("client"), 10);
      // The node asks the server for its lists through "/quordiscovery".
      bool asks_server = false;
      // The statistics list the node's publishers. A publisher on the discovery service topic must
      // exist exactly when a server is named.
      const auto statistics = quor::nh()->getTopicStatisticsCopy();
      for (const auto& entry : statistics->publishers) {
        asks_server |= entry.topic_name.rfind("/quordiscovery|svc|quor_msgs/GetDiscoveryInfo|", 0) == 0;
      }
      CHILD_CHECK(asks_server == named, 9);
      quor::Publisher sut("served", message);
      CHILD_CHECK(sut.advertise(quor::nh(), false, 10), 11);
      // Without a named server no reader ever appears, so the writer publishes for the full 6 s,
      // outlasting the reader's 4 s wait.
      publishUntilReaderLeft(sut, message, named ? 30s : 6s);
      return 0;
    };
    auto reader = [&] {
      testpeer::RawReader peer(keyOf("served", message, domain), "raw_client");
      return peer.waitForSamples(1, named ? 20s : 4s) ? 0 : 20;
    };
    std::map<std::string, std::string> writer_env = {{"QUOR_DOMAIN_ID", domain}};
    // kUnset keeps any value in the parent's environment out of the unnamed case.
    writer_env["QUOR_DISCOVERY_SERVER"] = named ? server.address() : kUnset;
    // ROS_DISCOVERY_SERVER is the library's own setting; here it makes the raw reader a client of
    // the same server.
    const std::map<std::string, std::string> reader_env = {
        {"QUOR_DOMAIN_ID", domain}, {"ROS_DISCOVERY_SERVER", server.address()}};

    auto results = testpeer::runTogether(writer, reader, writer_env, reader_env);

    EXPECT_EQ(results.first.exit_code, 0) << results.first.out << results.first.err;
    // Without a named server the reader's wait fails and it returns 20, which is the expected
    // result.
    EXPECT_EQ(results.second.exit_code, named ? 0 : 20) << results.second.out << results.second.err;
  }
}

TEST(DdsNodeSharedMemory, SamplesFlowWithSharedMemoryAndWithARefusedSegment) {
  // One 1 MiB segment and one 1024-byte segment, which the test name calls refused. In both, the
  // 200000-byte string must arrive whole.
  for (const char* segment : {"1048576", "1024"}) {
    SCOPED_TRACE(segment);
    const std::string domain = testsupport::randomDomainId();
    const std::map<std::string, std::string> env = {
        {"QUOR_DOMAIN_ID", domain}, {"QUOR_SHM_ENABLE", "1"}, {"QUOR_SHM_BUFFER", segment}};
    quor::std_msgs::String message;
    message.data.assign(200000, 's');
    auto writer = [&] {
      CHILD_CHECK(testpeer::startNode("shm_writer"), 10);
      quor::Publisher sut("shm", message);
      CHILD_CHECK(sut.advertise(quor::nh(), false, 10), 11);
      // The writer publishes once, only after a subscriber has matched. It then waits for that
      // subscriber to leave, so the writer process outlives the delivery.
      CHILD_CHECK(waitFor([&] { return sut.getNumSubscribers() >= 1; }, 20s), 12);
      sut.publish(message);
      waitFor([&] { return sut.getNumSubscribers() == 0; }, 20s);
      return 0;
    };
    auto reader = [&] {
      CHILD_CHECK(testpeer::startNode("shm_reader"), 20);
      testpeer::RawReader peer(keyOf("shm", message, domain), "shm_peer");
      CHILD_CHECK(peer.waitForSamples(1, 20s), 21);
      // The sample is the 32-byte prefix, 4 more bytes, then the 200000 characters.
      return peer.samples()[0].size() == 32u + 4u + 200000u ? 0 : 22;
    };

    auto results = testpeer::runTogether(writer, reader, env, env);

    EXPECT_EQ(results.first.exit_code, 0) << results.first.out << results.first.err;
    EXPECT_EQ(results.second.exit_code, 0) << results.second.out << results.second.err;
  }
}

// A segment below the largest message loses larger messages to readers on
// this host without a word from the library: start-up says so, once.
TEST(DdsNodeSharedMemory, ASegmentBelowTheLargestMessageIsWarnedOfOnceAtStartUp) {
  struct Case {
    const char* enable;
    const char* segment;
    bool want_warning;
  };
  // A warning is due only with QUOR_SHM_ENABLE=1 and a segment below 8388672 bytes: 8388671 warns
  // and 8388672 does not. An unset size, enabling set to 0 or unset, and 1024 (the segment refused
  // in the test above) all give none.
  const Case kCases[] = {
      {"1", "65536", true},    {"1", "262144", true},      {"1", "8388671", true},
      {"1", "8388672", false}, {"1", "16777216", false},   {"1", kUnset, false},
      {"0", "65536", false},   {kUnset, "65536", false},   {"1", "1024", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.enable << " " << c.segment);
    // QUOR_LOG_SCREEN is unset, yet the warning must still reach stdout.
    const auto result = runInChild([] { return testpeer::startNode("shm_segment") ? 0 : 2; }, 30s,
                                   {{"QUOR_SHM_ENABLE", c.enable}, {"QUOR_SHM_BUFFER", c.segment},
                                    {"QUOR_LOG_SCREEN", kUnset}});

    ASSERT_EQ(result.exit_code, 0) << testsupport::describe(result);
    const std::string line = std::string("QUOR_SHM_BUFFER: the shared-memory segment of ") +
                             c.segment +
                             " bytes is smaller than the largest message of 8388672 bytes: larger "
                             "messages to readers on this host can be lost\n";
    size_t lines = 0;
    // Counting every "larger messages" occurrence checks that the warning appears exactly once.
    for (size_t at = result.out.find("larger messages"); at != std::string::npos;
         at = result.out.find("larger messages", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, c.want_warning ? 1u : 0u) << result.out;
    if (c.want_warning) {
      const size_t at = result.out.find(line);
      ASSERT_NE(at, std::string::npos) << result.out;
      const size_t begin = result.out.rfind('\n', at) + 1;  // npos + 1: the first line
      // The text before the warning on its line must contain " W/", which marks it as a
      // warning-level record.
      EXPECT_NE(result.out.substr(begin, at - begin).find(" W/"), std::string::npos) << result.out;
    }
  }
}

TEST(DdsNodeClock, SimulatedTimeFollowsTheClockTopic) {
  const std::string domain = testsupport::randomDomainId();
  auto follower = [&] {
    // Simulated time is chosen before start, so the node follows /clock; now() must come to equal
    // exactly Time(1234, 5678).
    quor::Time::setType(quor::SIM_TIME);
    CHILD_CHECK(testpeer::startNode("follower"), 10);
    const bool followed = waitFor([] { return quor::Time::now() == quor::Time(1234, 5678); }, 30s);
    // Taking the node down lets the clock's publisher see its reader go.
    node()->exit();
    return followed ? 0 : 11;
  };
  auto clock = [&] {
    CHILD_CHECK(testpeer::startNode("clock"), 20);
    quor::rosgraph_msgs::Clock message;
    message.clock = quor::Time(1234, 5678);
    quor::Publisher sut("/clock", message);
    CHILD_CHECK(sut.advertise(quor::nh(), false, 1), 21);
    // The clock publishes until the follower's reader leaves, for at most 40 s, which is longer
    // than the follower's 30 s wait.
    publishUntilReaderLeft(sut, message, 40s);
    return 0;
  };

  auto results = testpeer::runTogether(follower, clock, {{"QUOR_DOMAIN_ID", domain}}, {{"QUOR_DOMAIN_ID", domain}});

  EXPECT_EQ(results.first.exit_code, 0) << results.first.out << results.first.err;
  EXPECT_EQ(results.second.exit_code, 0) << results.second.out << results.second.err;
}

}  // namespace
