// Topic and service records for programs: how often the node is asked, what
// each function reads, that nothing is cleared, and the service names'
// clean-up.
#include "quor/node/topic_lists.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "quor/process/init.h"
#include "tests/support/fake_node.h"

namespace {

using quor::ShapeTopicInfo;

// A node whose lists answer empty until the `answer_from`th question of a
// list (counted from 1, 0: never), then with the text given; questions are
// counted per list.
class ListingNode : public testsupport::FakeNode {
 public:
  // Installs this node as the handle the quor list functions ask, so each test's node must be
  // built before those calls; the destructor clears it again.
  ListingNode() { quor::detail::setTestNodeHandle(this); }
  ~ListingNode() override { quor::detail::setTestNodeHandle(nullptr); }

  std::string getTopicList() override { return answer(topics_asked, "all"); }
  std::string getSubscribedTopicList() override { return answer(subscribed_asked, "subscribed"); }
  std::string getPublishedTopicList() override { return answer(published_asked, "published"); }
  std::string getServiceList() override {
    services_asked.fetch_add(1);
    return services;
  }

  // 0 means every list answers empty forever; otherwise the n-th question of a list is answered
  // once n reaches this value.
  int answer_from = 0;
  std::string services;
  std::atomic<int> topics_asked{0};
  std::atomic<int> subscribed_asked{0};
  std::atomic<int> published_asked{0};
  std::atomic<int> services_asked{0};

 private:
  // Counts the question before judging it, so with answer_from 3 the first two calls return an
  // empty text and the third returns "/all [type:t/T, md5:m], def:\r\n" for the topic list.
  std::string answer(std::atomic<int>& asked, const std::string& which) {
    const int n = asked.fetch_add(1) + 1;
    if (answer_from == 0 || n < answer_from) return std::string();
    return "/" + which + " [type:t/T, md5:m], def:\r\n";
  }
};

// Ties a list function to the counter it must raise and the name its answer yields; the
// pointer-to-member lets one table serve a fresh node in every loop pass.
struct Poller {
  const char* name;
  std::function<bool(std::vector<ShapeTopicInfo>&, int)> poll;
  std::atomic<int> ListingNode::*asked;
  const char* want_topic;
};

const Poller kPollers[] = {
    {"getTopics", quor::getTopics, &ListingNode::topics_asked, "/all"},
    {"getSubscribedTopics", quor::getSubscribedTopics, &ListingNode::subscribed_asked, "/subscribed"},
    {"getPublishedTopics", quor::getPublishedTopics, &ListingNode::published_asked, "/published"},
};

TEST(TopicLists, EachFunctionReadsItsOwnListAndAppends) {
  for (const auto& p : kPollers) {
    SCOPED_TRACE(p.name);
    ListingNode node;
    node.answer_from = 1;
    // The entry placed here beforehand shows that polling appends and leaves earlier entries
    // alone.
    std::vector<ShapeTopicInfo> out = {{"earlier", "", "", ""}};

    EXPECT_TRUE(p.poll(out, 1));

    // With answer_from 1 the first question succeeds, so exactly one question is asked.
    EXPECT_EQ(node.*(p.asked), 1);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].name, "earlier");
    EXPECT_EQ(out[1].name, p.want_topic);
    EXPECT_EQ(out[1].type, "t/T");
    EXPECT_EQ(out[1].md5, "m");
  }
}

TEST(TopicLists, PollingAsksFourTimesASecondUntilATextComes) {
  struct Case {
    int timeout_s;
    int answer_from;
    bool want;
    int want_asked;
  };
  // Four questions fit a one-second budget, so answer_from 5 comes too late; a two-second budget
  // allows up to eight, so 6 succeeds; zero or negative budgets ask nothing.
  const Case kCases[] = {
      {1, 0, false, 4},   // never answers: four questions, about 1 s
      {1, 3, true, 3},    // the third question is answered
      {2, 6, true, 6},    // within the second second
      {1, 5, false, 4},   // would answer, but only after the budget
      {0, 1, false, 0},   // no budget: not asked at all
      {-1, 1, false, 0},
      {INT_MIN, 1, false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.timeout_s << " s, answer from " << c.answer_from);
    ListingNode node;
    node.answer_from = c.answer_from;
    std::vector<ShapeTopicInfo> out;

    EXPECT_EQ(quor::getTopics(out, c.timeout_s), c.want);

    EXPECT_EQ(node.topics_asked.load(), c.want_asked);
    // A failed poll adds nothing; a successful one adds the single parsed entry.
    EXPECT_EQ(out.size(), c.want ? 1u : 0u);
  }
}

TEST(TopicLists, ServiceListIsAskedOnceAndEveryNameLosesItsMarksAndBlanks) {
  ListingNode node;
  // A header line, then entries marked with " * " and carrying inner blanks; "/a b*" must come out
  // as "/ab".
  node.services = "Service list (2): \r\n * /srv/peripheral [type:peripheral/PeripheralSrv, md5:m1]\r\n"
                  " *  /a b* [type:t/T, md5:m2]\r\n";
  std::vector<ShapeTopicInfo> sut = {{" * /earlier * one", "e", "e", ""}};

  // The pre-filled name is cleaned too, so the clean-up runs over the whole vector, not only new
  // entries.
  EXPECT_TRUE(quor::getServiceList(sut));

  // The service list is asked once, with no polling.
  EXPECT_EQ(node.services_asked.load(), 1);
  ASSERT_EQ(sut.size(), 3u);
  EXPECT_EQ(sut[0].name, "/earlierone");
  EXPECT_EQ(sut[1].name, "/srv/peripheral");
  EXPECT_EQ(sut[1].type, "peripheral/PeripheralSrv");
  EXPECT_EQ(sut[1].md5, "m1");
  EXPECT_EQ(sut[2].name, "/ab");
  EXPECT_EQ(sut[2].md5, "m2");
}

TEST(TopicLists, EmptyServiceListIsNoAnswerAndTouchesNothing) {
  ListingNode node;
  std::vector<ShapeTopicInfo> sut = {{" * kept", "", "", ""}};

  // An empty text is no answer: false, and even the uncleaned name stays as it was.
  EXPECT_FALSE(quor::getServiceList(sut));

  ASSERT_EQ(sut.size(), 1u);
  EXPECT_EQ(sut[0].name, " * kept");
}

TEST(TopicLists, ServiceListWithOnlyItsHeaderIsAnAnswerWithNoEntries) {
  ListingNode node;
  node.services = "Service list (0): \r\n";
  std::vector<ShapeTopicInfo> sut;

  // A header alone still counts as an answer, with no entries added.
  EXPECT_TRUE(quor::getServiceList(sut));

  EXPECT_TRUE(sut.empty());
}

}  // namespace
