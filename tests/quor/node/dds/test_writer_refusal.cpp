// The reason given for a writer the library refuses: each case is put to the
// library itself (it must refuse, or accept, the writer) and the reason must
// name the limit that case breaks.
#include "quor/node/dds/writer_refusal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include <fastrtps/Domain.h>
#include <fastrtps/attributes/PublisherAttributes.h>
#include <fastrtps/participant/Participant.h>
#include <fastrtps/publisher/Publisher.h>

#include "quor/node/dds/node_handle.h"
#include "quor/node/dds/participant_handle.h"
#include "quor/node/dds/qos.h"
#include "tests/quor/node/dds/raw_peer.h"
#include "tests/support/child_process.h"

namespace {

namespace fr = eprosima::fastrtps;
using testsupport::runInChild;

// One expectation: `change` edits the attributes the node would use for a writer, `want_refused`
// is whether the library must refuse them, and `want_reason` is text the reason must contain (it
// is not checked when the writer is accepted).
struct Case {
  const char* name;
  std::function<void(fr::PublisherAttributes&)> change;
  bool want_refused;
  const char* want_reason;
};

// Always sets KEEP_LAST, so a case that needs another history kind must override it after this
// call.
void limits(fr::PublisherAttributes& a, int32_t depth, int32_t max_samples, int32_t allocated) {
  a.topic.historyQos.kind = fr::KEEP_LAST_HISTORY_QOS;
  a.topic.historyQos.depth = depth;
  a.topic.resourceLimitsQos.max_samples = max_samples;
  a.topic.resourceLimitsQos.allocated_samples = allocated;
}

void lease(fr::PublisherAttributes& a, fr::LivelinessQosPolicyKind kind, double lease_s,
           double announce_s) {
  a.qos.m_liveliness.kind = kind;
  a.qos.m_liveliness.lease_duration = fr::Duration_t(lease_s);
  // An announce_s of 0 or less leaves the announcement period as writerAttributes set it; the
  // "announcements never" case depends on that value.
  if (announce_s > 0) a.qos.m_liveliness.announcement_period = fr::Duration_t(announce_s);
}

// Each case gets its own topic, "/refusal" plus its index, so no accepted writer shares a topic
// with a later case.
const Case kCases[] = {
    {"node defaults", [](fr::PublisherAttributes&) {}, false, ""},
    {"depth within max_samples, none allocated beyond it",
     [](fr::PublisherAttributes& a) { limits(a, 10, 10, 10); }, false, ""},
    {"max_samples below the allocated samples",
     [](fr::PublisherAttributes& a) { limits(a, 10, 10, 100); }, true,
     "its resource limits allocate more samples than they allow (allocated_samples 100 > "
     "max_samples 10)"},
    {"keep all, max_samples below the allocated samples",
     [](fr::PublisherAttributes& a) {
       limits(a, 1, 10, 100);
       // Must come after limits(), which would otherwise put the kind back to KEEP_LAST.
       a.topic.historyQos.kind = fr::KEEP_ALL_HISTORY_QOS;
     },
     true, "allocated_samples 100 > max_samples 10"},
    {"depth beyond max_samples", [](fr::PublisherAttributes& a) { limits(a, 6000, 5000, 100); },
     true, "its history (depth 6000) does not fit its resource limits (max_samples 5000)"},
    {"depth beyond max_samples of 10", [](fr::PublisherAttributes& a) { limits(a, 11, 10, 10); },
     true, "its history (depth 11) does not fit its resource limits (max_samples 10)"},
    {"no sample limit", [](fr::PublisherAttributes& a) { limits(a, 6000, 0, 100); }, false, ""},
    {"depth zero", [](fr::PublisherAttributes& a) { limits(a, 0, 5000, 100); }, true,
     "its history (depth 0) keeps no sample"},
    {"depth negative", [](fr::PublisherAttributes& a) { limits(a, -3, 5000, 100); }, true,
     "its history (depth -3) keeps no sample"},
    {"keyed topic",
     [](fr::PublisherAttributes& a) { a.topic.topicKind = fr::rtps::WITH_KEY; }, true,
     "its topic is keyed (WITH_KEY), but the message type has no key"},
    {"persistent durability",
     [](fr::PublisherAttributes& a) { a.qos.m_durability.kind = fr::PERSISTENT_DURABILITY_QOS; },
     true, "its durability PERSISTENT is not supported by the library"},
    {"destination order by source",
     [](fr::PublisherAttributes& a) {
       a.qos.m_destinationOrder.kind = fr::BY_SOURCE_TIMESTAMP_DESTINATIONORDER_QOS;
     },
     true, "its destination order BY_SOURCE_TIMESTAMP is not supported by the library"},
    {"lease equal to its announcement period",
     [](fr::PublisherAttributes& a) { lease(a, fr::AUTOMATIC_LIVELINESS_QOS, 1.0, 1.0); }, true,
     "its liveliness lease (1 s) is not longer than its announcement period (1 s)"},
    {"finite lease, announcements never",
     [](fr::PublisherAttributes& a) {
       lease(a, fr::MANUAL_BY_PARTICIPANT_LIVELINESS_QOS, 2.5, 0);
     },
     true, "its liveliness lease (2.5 s) is not longer than its announcement period (infinite)"},
    {"lease longer than its announcement period",
     [](fr::PublisherAttributes& a) { lease(a, fr::AUTOMATIC_LIVELINESS_QOS, 2.0, 1.0); }, false,
     ""},
    {"lease by topic is not compared",
     [](fr::PublisherAttributes& a) { lease(a, fr::MANUAL_BY_TOPIC_LIVELINESS_QOS, 1.0, 2.0); },
     false, ""},
};

TEST(WriterRefusal, TheReasonNamesTheLimitTheLibraryFoundBroken) {
  // The node and the library participant live only in this child; the parent reads the child's
  // printed lines, and the child is bounded to 60 s.
  const auto result = runInChild(
      [] {
        CHILD_CHECK(testpeer::startNode("refusals"), 2);
        fr::Participant* participant =
            quor::libraryParticipant(quor::NodeHandle::getInstance()->participant());
        CHILD_CHECK(participant != nullptr, 3);
        int n = 0;
        for (const auto& c : kCases) {
          fr::PublisherAttributes attributes =
              quor::writerAttributes("/refusal" + std::to_string(n), 10, false);
          c.change(attributes);
          // The library's own decision is the reference. The reason is computed from the same
          // edited attributes, so the two can be compared.
          fr::Publisher* writer = fr::Domain::createPublisher(participant, attributes, nullptr);
          // An accepted writer is removed at once, so writers do not pile up on the participant
          // across cases.
          if (writer != nullptr) fr::Domain::removePublisher(writer);
          // One line per case, "@@index|refused|reason", where refused is 1 exactly when the
          // library returned no writer. For example, case 2 prints "@@2|1|its resource limits
          // allocate …".
          std::printf("@@%d|%d|%s\n", n, writer == nullptr ? 1 : 0,
                      quor::refusalReason(attributes).c_str());
          ++n;
        }
        // Makes sure every printed line is written out before the child returns.
        std::fflush(stdout);
        return 0;
      },
      std::chrono::seconds(60));

  ASSERT_EQ(result.exit_code, 0) << testsupport::describe(result);
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The trailing "|" keeps "@@1|" from matching the line of case 10 or later.
    const std::string tag = "@@" + std::to_string(n++) + "|";
    const size_t at = result.out.find(tag);
    ASSERT_NE(at, std::string::npos) << result.out;
    const size_t end = result.out.find('\n', at);
    // If no newline follows, end is npos and substr stops at the end of the output.
    const std::string line = result.out.substr(at + tag.size(), end - at - tag.size());
    // The first character after the tag is the refused flag printed by the child.
    EXPECT_EQ(line[0] == '1', c.want_refused) << line;
    if (c.want_refused) {
      // This is a substring match, so a case may list only the part of the reason that names the
      // broken limit.
      EXPECT_NE(line.find(c.want_reason), std::string::npos) << line;
    }
  }
}

}  // namespace
