#pragma once
// The check of the statistics other nodes publish on "/quorstatistics":
// a subscriber whose type or MD5 disagrees with a publisher of the same
// topic gets a warning, in this process and in the sending one alike.
#include <memory>

namespace quor {

namespace quor_msgs {
class TopicInfo;
class TopicStatistics;
}  // namespace quor_msgs

// Warns when a publisher entry and a subscriber entry of the same topic
// disagree on type or MD5 ("/tf" and "/tf_static" are exempt).
void checkTopicMatch(const quor_msgs::TopicInfo& sub, const quor_msgs::TopicInfo& pub);

// Checks a node's statistics received on "/quorstatistics" against the local
// subscribers, then the local publishers against them.
void onTopicStatistics(const std::shared_ptr<const quor_msgs::TopicStatistics>& received);

}  // namespace quor
