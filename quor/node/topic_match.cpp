/*
 * Checks topic entries from a node's statistics message against this process's own subscribers and
 * logs a warning for each same-named topic whose publisher and subscriber differ in message type
 * or MD5 sum. onTopicStatistics pairs the received publishers, then the local publishers, with
 * every local subscriber and passes each pair to checkTopicMatch.
 */
#include "quor/node/topic_match.h"

#include <string>

#include "quor/msgs/quor_msgs/topic_info.h"
#include "quor/msgs/quor_msgs/topic_statistics.h"
#include "quor/node/process_node.h"
#include "quor/runtime/log.h"

namespace quor {

namespace {

constexpr const char* kSource = "src/quor";

}  // namespace

void checkTopicMatch(const quor_msgs::TopicInfo& sub, const quor_msgs::TopicInfo& pub) {
  // Only the text before the first '|' is compared; with no '|', find returns npos and substr
  // keeps the whole name, so "/a|x" and "/a|y" both compare as "/a".
  const std::string sub_name = sub.topic_name.substr(0, sub.topic_name.find('|'));
  const std::string pub_name = pub.topic_name.substr(0, pub.topic_name.find('|'));
  if (sub_name != pub_name) return;
  if (sub_name == "/tf" || sub_name == "/tf_static") return;
  if (sub.message_type != pub.message_type) {
    mtrace(4, kSource, 446, "operator ()", true, "Cannot subscribe \"%s\" with type <%s> - Expected type is <%s>",
           sub_name.c_str(), pub.message_type.c_str(), sub.message_type.c_str());
  } else if (sub.md5sum != pub.md5sum) {
    mtrace(4, kSource, 449, "operator ()", true,
           "Cannot subscribe \"%s\" with md5sum <%s> - Expected md5sum is <%s>", sub_name.c_str(),
           pub.md5sum.c_str(), sub.md5sum.c_str());
  }
}

void onTopicStatistics(const std::shared_ptr<const quor_msgs::TopicStatistics>& received) {
  if (!received) return;
  const std::shared_ptr<const quor_msgs::TopicStatistics> local = nh()->getTopicStatisticsCopy();
  if (!local || local->subscribers.empty()) return;
  for (const auto& pub : received->publishers) {
    for (const auto& sub : local->subscribers) checkTopicMatch(sub, pub);
  }
  for (const auto& pub : local->publishers) {
    for (const auto& sub : local->subscribers) checkTopicMatch(sub, pub);
  }
}

}  // namespace quor
