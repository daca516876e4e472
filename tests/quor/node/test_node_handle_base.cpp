/*
 * Tests the node handle base through FakeNode, a test double that fills in node-specific parts and
 * adds helpers such as putPublisher, putPool and hasSubscriber. The statistics record is one
 * shared object built at construction, with publisher and subscriber lists keyed by the whole
 * topic_name. Edits to it are refused before initNode and for good after exit. Endpoints report to
 * nh() when they are destroyed, so UseNode points nh() at the node under test. Tests that could
 * deadlock or must read log output run in a child process with a timeout, so a hang fails the test
 * instead of stopping the suite.
 */
#include "quor/node/node_handle_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "quor/msgs/quor_msgs/topic_info.h"
#include "quor/msgs/quor_msgs/topic_statistics.h"
#include "quor/msgs/std_msgs/string.h"
#include "quor/node/publisher.h"
#include "quor/node/subscriber.h"
#include "quor/node/subscriber_base.h"
#include "quor/process/init.h"
#include "quor/runtime/thread_pool.h"
#include "tests/support/fake_node.h"
#include "tests/support/child_process.h"

namespace {

using quor::quor_msgs::TopicInfo;
using testsupport::FakeNode;

// Builds an entry whose topic_name is the list key. Keys are compared whole, so tests use either
// the "name|type|md5" form or bare names.
TopicInfo entry(const std::string& key) {
  TopicInfo info;
  info.topic_name = key;
  info.message_type = "std_msgs/String";
  info.md5sum = "992ce8a1687cec8c8bd883ec73ca41d1";
  return info;
}

// Reduces a list to its keys, so one EXPECT_EQ checks both content and order.
std::vector<std::string> keys(const std::vector<TopicInfo>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.topic_name);
  return out;
}

// A bare NodeHandleBase does nothing. Every query returns empty, null, false or zero, initNode
// fails and leaves it uninited, and exit does not mark it exited.
TEST(NodeHandleBase, BaseOperationsAreInert) {
  quor::NodeHandleBase sut;
  const unsigned char bytes[4] = {1, 2, 3, 4};

  EXPECT_FALSE(sut.exited());
  EXPECT_FALSE(sut.inited());
  EXPECT_TRUE(sut.ip_addr().empty());
  EXPECT_TRUE(sut.node_name().empty());
  EXPECT_EQ(sut.node_type(), quor::NODE_DDS);
  EXPECT_EQ(sut.participant(), nullptr);
  EXPECT_FALSE(sut.initNode("n", "1.2.3.4"));
  EXPECT_FALSE(sut.inited());
  EXPECT_TRUE(sut.getTopicList().empty());
  EXPECT_TRUE(sut.getSubscribedTopicList().empty());
  EXPECT_TRUE(sut.getPublishedTopicList().empty());
  EXPECT_TRUE(sut.getServiceList().empty());
  EXPECT_TRUE(sut.getNodeList().empty());
  EXPECT_FALSE(sut.ok());
  EXPECT_EQ(sut.getTransport(), nullptr);
  EXPECT_FALSE(sut.useQosFromXml());
  EXPECT_FALSE(sut.setDiscoverytParticipant(nullptr));
  EXPECT_EQ(sut.spin(), 0);
  EXPECT_EQ(sut.publish(1, bytes, 4, "me"), 0);
  EXPECT_EQ(sut.publish(1, nullptr), 0);
  sut.exit();
  sut.negotiateTopics();
  EXPECT_FALSE(sut.exited());
}

// The record exists before any init. Each call returns the same shared pointer, so callers see
// later edits.
TEST(NodeHandleBase, StatisticsRecordExistsFromConstructionAndIsEmpty) {
  quor::NodeHandleBase sut;

  auto record = sut.getTopicStatistics();

  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->node.empty());
  EXPECT_TRUE(record->publishers.empty());
  EXPECT_TRUE(record->subscribers.empty());
  EXPECT_EQ(sut.getTopicStatistics(), record);  // the same record, not a copy
}

// A FakeNode that was never inited refuses every statistics operation, and both lists stay empty.
TEST(NodeHandleBase, StatisticsOperationsRefuseBeforeInitNode) {
  FakeNode sut;
  auto info = entry("/a|t|m");

  EXPECT_FALSE(sut.addPublisherTopicStatisticsInfo(info));
  EXPECT_FALSE(sut.addSubscriberTopicStatisticsInfo(info));
  EXPECT_FALSE(sut.delPublisherTopicStatisticsInfo("/a|t|m"));
  EXPECT_FALSE(sut.delSubscriberTopicStatisticsInfo("/a|t|m"));
  EXPECT_FALSE(sut.publishTopicStatisticsInfo());
  EXPECT_TRUE(sut.getTopicStatistics()->publishers.empty());
  EXPECT_TRUE(sut.getTopicStatistics()->subscribers.empty());
}

// After exit, calling initNode again does not enable edits again. The entry added before exit
// stays in the record.
TEST(NodeHandleBase, StatisticsOperationsRefuseAfterExitEvenWhenInitedAgain) {
  FakeNode sut;
  sut.initNode("n", "");
  auto info = entry("/a|t|m");
  ASSERT_TRUE(sut.addPublisherTopicStatisticsInfo(info));
  sut.exit();
  sut.initNode("n", "");

  EXPECT_FALSE(sut.addPublisherTopicStatisticsInfo(info));
  EXPECT_FALSE(sut.addSubscriberTopicStatisticsInfo(info));
  EXPECT_FALSE(sut.delPublisherTopicStatisticsInfo("/a|t|m"));
  EXPECT_FALSE(sut.delSubscriberTopicStatisticsInfo("/a|t|m"));
  EXPECT_FALSE(sut.publishTopicStatisticsInfo());
  EXPECT_EQ(keys(sut.getTopicStatistics()->publishers), std::vector<std::string>{"/a|t|m"});
}

// Publisher and subscriber lists follow the same rules.
struct ListOps {
  const char* label;
  // Member pointers let each list test below run once against publishers and once against
  // subscribers.
  bool (quor::NodeHandleBase::*add)(TopicInfo&);
  bool (quor::NodeHandleBase::*del)(const std::string&);
  std::vector<TopicInfo> quor::quor_msgs::TopicStatistics::*list;
};
const ListOps kLists[] = {
    {"publishers", &quor::NodeHandleBase::addPublisherTopicStatisticsInfo,
     &quor::NodeHandleBase::delPublisherTopicStatisticsInfo, &quor::quor_msgs::TopicStatistics::publishers},
    {"subscribers", &quor::NodeHandleBase::addSubscriberTopicStatisticsInfo,
     &quor::NodeHandleBase::delSubscriberTopicStatisticsInfo, &quor::quor_msgs::TopicStatistics::subscribers},
};

TEST(NodeHandleBase, SameKeyIsListedOnceAndDeletedForAll) {
  for (const auto& ops : kLists) {
    SCOPED_TRACE(ops.label);
    FakeNode sut;
    sut.initNode("n", "");
    auto a = entry("/a|t|m");
    auto a2 = entry("/a|t|m");
    a2.queue_size = 5;
    auto b = entry("/b|t|m");

    EXPECT_TRUE((sut.*ops.add)(a));
    // A second add with the same key returns false. The first entry stays, so queue_size is still
    // 0, not 5.
    EXPECT_FALSE((sut.*ops.add)(a2));
    EXPECT_TRUE((sut.*ops.add)(b));
    const auto& list = (*sut.getTopicStatistics()).*ops.list;
    EXPECT_EQ(keys(list), (std::vector<std::string>{"/a|t|m", "/b|t|m"}));
    EXPECT_EQ(list[0].queue_size, 0);  // the first entry stays

    EXPECT_TRUE((sut.*ops.del)("/a|t|m"));
    EXPECT_EQ(keys((*sut.getTopicStatistics()).*ops.list), std::vector<std::string>{"/b|t|m"});
  }
}

// Deleting a key that is not there still returns true. The match is exact, so neither a prefix nor
// an empty key removes "/a|t|m".
TEST(NodeHandleBase, DeletingAnAbsentKeySucceedsAndChangesNothing) {
  for (const auto& ops : kLists) {
    SCOPED_TRACE(ops.label);
    FakeNode sut;
    sut.initNode("n", "");
    auto a = entry("/a|t|m");
    (sut.*ops.add)(a);

    EXPECT_TRUE((sut.*ops.del)("/zzz|t|m"));
    EXPECT_TRUE((sut.*ops.del)("/a"));  // a prefix is not the key
    EXPECT_TRUE((sut.*ops.del)(""));

    EXPECT_EQ(keys((*sut.getTopicStatistics()).*ops.list), std::vector<std::string>{"/a|t|m"});
  }
}

// Removing "/b" from the middle keeps "/a", "/c", "/d" in insertion order.
TEST(NodeHandleBase, DeleteKeepsTheOrderOfTheOthers) {
  FakeNode sut;
  sut.initNode("n", "");
  for (const char* k : {"/a", "/b", "/c", "/d"}) {
    auto e = entry(k);
    sut.addPublisherTopicStatisticsInfo(e);
  }

  sut.delPublisherTopicStatisticsInfo("/b");

  EXPECT_EQ(keys(sut.getTopicStatistics()->publishers), (std::vector<std::string>{"/a", "/c", "/d"}));
}

// getTopicStatisticsCopy returns a separate record frozen at call time. The later add of "/b" is
// not seen in it.
TEST(NodeHandleBase, CopyIsASnapshot) {
  FakeNode sut;
  sut.initNode("n", "");
  auto a = entry("/a");
  sut.addSubscriberTopicStatisticsInfo(a);

  auto copy = sut.getTopicStatisticsCopy();
  auto b = entry("/b");
  sut.addSubscriberTopicStatisticsInfo(b);

  EXPECT_NE(copy, sut.getTopicStatistics());
  EXPECT_EQ(keys(copy->subscribers), std::vector<std::string>{"/a"});
}

TEST(NodeHandleBase, CopiesNeverSeeHalfChangedListsUnderConcurrentChanges) {
  FakeNode sut;
  sut.initNode("n", "");
  std::atomic<bool> stop{false};
  // The writer adds key i % 50 and deletes key (i + 25) % 50, so the list keeps changing in both
  // directions while copies are taken.
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      auto e = entry("/t" + std::to_string(i % 50));
      sut.addPublisherTopicStatisticsInfo(e);
      sut.delPublisherTopicStatisticsInfo("/t" + std::to_string((i + 25) % 50));
    }
  });

  bool sound = true;
  // Up to 2000 copies are taken, and every entry in each must be one the writer made (name starts
  // with "/t"). The loop stops at the first bad entry.
  for (int i = 0; i < 2000 && sound; ++i) {
    auto copy = sut.getTopicStatisticsCopy();
    for (const auto& p : copy->publishers) sound = sound && p.topic_name.rfind("/t", 0) == 0;
  }
  // stop must be set before join, or the writer loops forever.
  stop = true;
  writer.join();

  EXPECT_TRUE(sound);
}

TEST(NodeHandleBase, QuoragentNeverPublishesStatistics) {
  struct Case {
    const char* name;
    bool want;
  };
  // Only the exact name "quoragent" is refused. Names that merely contain it still publish.
  const Case kCases[] = {{"quoragent", false}, {"quoragent2", true}, {"xquoragent", true}, {"node", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeNode sut;
    sut.initNode(c.name, "");

    EXPECT_EQ(sut.publishTopicStatisticsInfo(), c.want);
  }
}

TEST(NodeHandleBase, StatisticsNodeFieldNamesTheKindOfNode) {
  struct Case {
    quor::NodeType type;
    const char* pattern;
  };
  // The node field is the node name, then "(quoragent)" for both agent types, then "@" and digits.
  // The second publish keeps the same digits.
  const Case kCases[] = {
      {quor::NODE_DDS, "^robot@[0-9]+$"},
      {quor::NODE_AGENT_TCP, "^robot\\(quoragent\\)@[0-9]+$"},
      {quor::NODE_AGENT_UDP, "^robot\\(quoragent\\)@[0-9]+$"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    FakeNode sut(c.type);
    sut.initNode("robot", "");

    ASSERT_TRUE(sut.publishTopicStatisticsInfo());
    const std::string first = sut.getTopicStatistics()->node;
    ASSERT_TRUE(sut.publishTopicStatisticsInfo());

    EXPECT_TRUE(std::regex_match(first, std::regex(c.pattern))) << first;
    EXPECT_EQ(sut.getTopicStatistics()->node, first);  // the number stays
  }
}

TEST(NodeHandleBase, RemovePublisherForgetsOnlyThatId) {
  FakeNode sut;
  // Null publishers are enough here, since only the id table is checked. Removing the unknown id
  // 77 does nothing.
  sut.putPublisher(1, nullptr);
  sut.putPublisher(2, nullptr);

  sut.removePublisher(1);
  sut.removePublisher(77);

  EXPECT_FALSE(sut.hasPublisher(1));
  EXPECT_TRUE(sut.hasPublisher(2));
}

// Points nh() at a node for the life of a test, so endpoints that report to
// nh() when destroyed reach the node under test.
struct UseNode {
  explicit UseNode(quor::NodeHandleBase* node) { quor::detail::setTestNodeHandle(node); }
  // Clears nh() when it goes out of scope. Declared after sut, UseNode is destroyed first, so nh()
  // never points at a destroyed node.
  ~UseNode() { quor::detail::setTestNodeHandle(nullptr); }
};

// The smallest concrete subscriber. The callback ignores data, and the tests only read its enabled
// flag.
class TestSubscriber : public quor::SubscriberBase {
 public:
  void callback(unsigned char*, int) override {}
};

// Pool 5 has no subscriber 5, so removal touches nothing. The pool stays, and subscriber 6 stays
// listed and enabled.
TEST(NodeHandleBase, RemoveSubscriberOfUnknownIdLeavesEverything) {
  FakeNode sut;
  UseNode use(&sut);
  TestSubscriber other;
  auto pool = std::make_shared<quor::ThreadPool>(1, "test_pool");
  sut.putPool(5, pool);
  sut.putSubscriber(6, &other);

  sut.removeSubscriber(5);

  EXPECT_TRUE(sut.hasPool(5));
  EXPECT_TRUE(sut.hasSubscriber(6));
  EXPECT_TRUE(other.getEnabled());
}

// Subscriber 5 has no pool: it is disabled and forgotten. Subscriber 6 and its pool are left as
// they were.
TEST(NodeHandleBase, RemoveSubscriberWithoutPoolForgetsTheSubscriberOnly) {
  FakeNode sut;
  UseNode use(&sut);
  TestSubscriber removed, other;
  sut.putSubscriber(5, &removed);
  sut.putSubscriber(6, &other);
  auto pool = std::make_shared<quor::ThreadPool>(1, "test_pool");
  sut.putPool(6, pool);

  sut.removeSubscriber(5);

  EXPECT_FALSE(removed.getEnabled());
  EXPECT_TRUE(other.getEnabled());
  EXPECT_FALSE(sut.hasSubscriber(5));
  EXPECT_TRUE(sut.hasSubscriber(6));
  EXPECT_TRUE(sut.hasPool(6));
}

TEST(NodeHandleBase, RemoveSubscriberStopsItsPoolAfterTheRunningTask) {
  FakeNode sut;
  UseNode use(&sut);
  TestSubscriber subscriber;
  auto pool = std::make_shared<quor::ThreadPool>(1, "test_pool");
  sut.putSubscriber(5, &subscriber);
  sut.putPool(5, pool);
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> late_ran{false};
  // The pool has one thread, so the 100 ms task runs first and the next task waits in the queue
  // behind it.
  pool->schedule(
      [&] {
        started = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        finished = true;
      },
      -1);
  pool->schedule([&] { late_ran = true; }, -1);
  // Waits until the first task is running, so removal happens in the middle of a task.
  ASSERT_TRUE(testsupport::waitFor([&] { return started.load(); }));

  // removeSubscriber returns only after the running task finishes, then drops the pool. The test
  // expects the queued task and a task scheduled after removal not to have run.
  sut.removeSubscriber(5);

  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(subscriber.getEnabled());
  EXPECT_FALSE(sut.hasSubscriber(5));
  EXPECT_FALSE(sut.hasPool(5));
  pool->schedule([&] { late_ran = true; }, -1);
  EXPECT_FALSE(late_ran.load());
}

// A delivery task that needs the node lock while removeSubscriber waits for
// it: the wait must not hold the lock.
TEST(NodeHandleBase, RemoveSubscriberWaitsWithoutTheNodeLock) {
  // Runs in a child with a 20 s limit, so a deadlock shows up as a timeout.
  auto r = testsupport::runInChild(
      [] {
        auto* sut = new FakeNode();
        quor::detail::setTestNodeHandle(sut);
        auto* subscriber = new TestSubscriber();
        auto pool = std::make_shared<quor::ThreadPool>(1, "test_pool");
        sut->putSubscriber(5, subscriber);
        sut->putPool(5, pool);
        std::atomic<bool> started{false};
        std::atomic<bool> got_lock{false};
        pool->schedule(
            [&] {
              started = true;
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
              // The task takes the node lock only after removeSubscriber has started waiting for
              // it. If the wait held that lock, each side would wait on the other.
              std::lock_guard<std::recursive_mutex> lock(sut->nodeLock());
              got_lock = true;
            },
            -1);
        // The two exit codes 2 and 3 tell apart "the task never started" and "the task never got
        // the lock".
        CHILD_CHECK(testsupport::waitFor([&] { return started.load(); }), 2);
        sut->removeSubscriber(5);
        return got_lock.load() ? 0 : 3;
      },
      std::chrono::seconds(20));

  // exited is false when the child was stopped at the time limit.
  ASSERT_TRUE(r.exited) << "timed out " << r.timed_out;
  EXPECT_EQ(r.exit_code, 0);
}

// The first publication adds the statistics topic's own publisher to the record. The second
// publication does not add another one.
TEST(NodeHandleBase, FirstPublicationAnnouncesTheStatisticsTopicItself) {
  FakeNode sut;
  UseNode use(&sut);
  sut.initNode("robot", "");

  ASSERT_TRUE(sut.publishTopicStatisticsInfo());
  ASSERT_TRUE(sut.publishTopicStatisticsInfo());

  const auto record = sut.getTopicStatisticsCopy();
  ASSERT_EQ(record->publishers.size(), 1u);
  EXPECT_EQ(record->publishers[0].topic_name.rfind("/quorstatistics|quor_msgs/TopicStatistics|", 0), 0u)
      << record->publishers[0].topic_name;
}

// An agent node whose link takes nothing: a frame handed to it waits until
// the test lets it go, as a send to a stalled agent does.
class StalledLinkNode : public FakeNode {
 public:
  // An agent node type, so the statistics send goes through the overridden publish.
  StalledLinkNode() : FakeNode(quor::NODE_AGENT_TCP) {}
  // Signals that a send has begun, then blocks until release() is called.
  int publish(unsigned int, const quor::Msg*) override {
    std::unique_lock<std::mutex> lock(link_mutex_);
    sending_ = true;
    link_cv_.notify_all();
    link_cv_.wait(lock, [this] { return released_; });
    return -3;
  }
  // Waits up to 10 s for a send to begin. Returns false if none does.
  bool waitSending() {
    std::unique_lock<std::mutex> lock(link_mutex_);
    return link_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return sending_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(link_mutex_);
    released_ = true;
    link_cv_.notify_all();
  }

 private:
  std::mutex link_mutex_;
  std::condition_variable link_cv_;
  bool sending_ = false;
  bool released_ = false;
};

// The statistics go out on the link like any message; while that send is
// stalled, endpoints still come and go and the record follows them.
TEST(NodeHandleBase, AStalledStatisticsPublicationHoldsUpNoEndpoint) {
  using StringSub = quor::Subscriber<quor::std_msgs::String, void>;
  const auto ignore = [](const std::shared_ptr<const quor::std_msgs::String>&) {};
  StalledLinkNode sut;
  UseNode use(&sut);
  sut.initNode("robot", "");
  auto old_publisher = std::make_unique<quor::Publisher>("old", quor::std_msgs::String());
  ASSERT_TRUE(sut.advertise(*old_publisher, false, 1));
  auto old_subscriber = std::make_unique<StringSub>("/old", ignore);
  ASSERT_TRUE(sut.subscribe<quor::std_msgs::String>(old_subscriber.get(), false, false, 1));
  quor::Publisher new_publisher("new", quor::std_msgs::String());
  StringSub new_subscriber("/new", ignore);

  // The publication runs on its own thread. waitSending makes sure it is stuck in publish before
  // any endpoint change starts.
  auto publication = std::async(std::launch::async, [&] { return sut.publishTopicStatisticsInfo(); });
  ASSERT_TRUE(sut.waitSending());
  struct Case {
    const char* name;
    std::function<void()> act;
  };
  const Case kCases[] = {
      {"advertise", [&] { sut.advertise(new_publisher, false, 1); }},
      {"subscribe", [&] { sut.subscribe<quor::std_msgs::String>(&new_subscriber, false, false, 1); }},
      {"publisher destroyed", [&] { old_publisher.reset(); }},
      {"subscriber destroyed", [&] { old_subscriber.reset(); }},
  };
  std::vector<std::future<void>> acts;
  for (const Case& c : kCases) acts.push_back(std::async(std::launch::async, c.act));
  // All changes share one 10 s deadline. Each result is recorded before release, so a change that
  // waited for the link is recorded as not done.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<bool> done;
  for (auto& a : acts) done.push_back(a.wait_until(deadline) == std::future_status::ready);
  // Release comes before get(), so a change blocked on the link can finish instead of blocking
  // get() forever.
  sut.release();
  for (auto& a : acts) a.get();
  EXPECT_TRUE(publication.get());

  for (size_t i = 0; i < done.size(); ++i) EXPECT_TRUE(done[i]) << kCases[i].name << " waited for the link";
  const auto record = sut.getTopicStatisticsCopy();
  // Matches on the topic followed by "|", so "/new" would not match a key like "/newer|...". The
  // checks expect endpoints created as "old" and "new" to be listed under "/old" and "/new".
  const auto listed = [](const std::vector<TopicInfo>& list, const std::string& topic) {
    for (const auto& e : list) {
      if (e.topic_name.rfind(topic + "|", 0) == 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(listed(record->publishers, "/new"));
  EXPECT_FALSE(listed(record->publishers, "/old"));
  EXPECT_TRUE(listed(record->subscribers, "/new"));
  EXPECT_FALSE(listed(record->subscribers, "/old"));
}

TEST(NodeHandleBase, AgentNodesNumberTheirPublishers) {
  // On both agent types, advertise gives the publisher an id other than 0xFFFFFFFF and stores it
  // in the table. On UDP the publisher is also marked negotiated.
  for (quor::NodeType type : {quor::NODE_AGENT_TCP, quor::NODE_AGENT_UDP}) {
    SCOPED_TRACE(static_cast<int>(type));
    FakeNode sut(type);
    UseNode use(&sut);
    sut.initNode("robot", "");
    auto publisher = std::make_unique<quor::Publisher>("chatter", quor::std_msgs::String());

    ASSERT_TRUE(sut.advertise(*publisher, false, 1));

    const unsigned int id = publisher->getTopicId();
    EXPECT_NE(id, 0xFFFFFFFFu);
    EXPECT_TRUE(sut.hasPublisher(id));
    if (type == quor::NODE_AGENT_UDP) {
      EXPECT_TRUE(publisher->negotiated());
    }
    EXPECT_EQ(sut.getTopicStatisticsCopy()->publishers.size(), 1u);
    publisher.reset();  // its destructor takes it out of the table and the record
    EXPECT_FALSE(sut.hasPublisher(id));
    EXPECT_TRUE(sut.getTopicStatisticsCopy()->publishers.empty());
  }
}

TEST(NodeHandleBase, UnknownNodeTypeAdvertisesNothing) {
  // A node type value that advertise does not handle makes it return false and record nothing.
  FakeNode sut(static_cast<quor::NodeType>(7));
  UseNode use(&sut);
  sut.initNode("robot", "");
  quor::Publisher publisher("chatter", quor::std_msgs::String());

  EXPECT_FALSE(sut.advertise(publisher, false, 1));
  EXPECT_TRUE(sut.getTopicStatisticsCopy()->publishers.empty());
}

TEST(NodeHandleBase, AdvertiseBeforeInitNodeIsRefused) {
  // QUOR_LOG_SCREEN=1 sends log output to the child's captured output, so the refusal message can
  // be checked. The child exits 1 if it advertised or recorded anything.
  auto r = testsupport::runInChild(
      [] {
        FakeNode sut;
        quor::detail::setTestNodeHandle(&sut);
        quor::Publisher publisher("chatter", quor::std_msgs::String());
        const bool advertised = sut.advertise(publisher, false, 1);
        return advertised || !sut.getTopicStatisticsCopy()->publishers.empty() ? 1 : 0;
      },
      std::chrono::seconds(20), {{"QUOR_LOG_SCREEN", "1"}});

  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("QUOR no inited!"), std::string::npos) << r.out;
}

// Each call returns the same non-null instance.
TEST(NodeHandleBase, DdsNodeHandleIsOneProcessWideInstance) {
  EXPECT_NE(quor::ddsNodeHandle(), nullptr);
  EXPECT_EQ(quor::ddsNodeHandle(), quor::ddsNodeHandle());
}

}  // namespace
