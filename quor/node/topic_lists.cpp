/*
 * Asks the node handle for a topic, subscription, publication or service list and parses the text
 * it returns into the caller's vector. The three topic lists are polled until the text is
 * non-empty or the timeout runs out. The service list is asked for once, and its names are
 * stripped of '*' and spaces.
 */
#include "quor/node/topic_lists.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "quor/node/node_handle_base.h"
#include "quor/node/process_node.h"
#include "quor/runtime/time.h"

namespace quor {

namespace {

// 250 ms between polls; a timeout of 1 s allows four polls.
constexpr int64_t kPollMicros = 250000;

using ListCall = std::string (NodeHandleBase::*)();

bool pollList(ListCall list, std::vector<ShapeTopicInfo>& out, int timeout_s) {
  // In 64 bits: a large timeout must not wrap into a negative budget.
  int64_t budget = static_cast<int64_t>(timeout_s) * 1000000;
  // A timeout of zero or below polls nothing and returns false.
  while (budget > 0) {
    const std::string text = (nh()->*list)();
    // The sleep comes before the emptiness check, so even a first-poll success costs 250 ms.
    Duration(kPollMicros / 1e6).wallSleep();
    budget -= kPollMicros;
    if (!text.empty()) {
      parseTopicList(text, out);
      return true;
    }
  }
  return false;
}

}  // namespace

bool getTopics(std::vector<ShapeTopicInfo>& out, int timeout_s) {
  return pollList(&NodeHandleBase::getTopicList, out, timeout_s);
}

bool getSubscribedTopics(std::vector<ShapeTopicInfo>& out, int timeout_s) {
  return pollList(&NodeHandleBase::getSubscribedTopicList, out, timeout_s);
}

bool getPublishedTopics(std::vector<ShapeTopicInfo>& out, int timeout_s) {
  return pollList(&NodeHandleBase::getPublishedTopicList, out, timeout_s);
}

bool getServiceList(std::vector<ShapeTopicInfo>& out) {
  const std::string text = nh()->getServiceList();
  if (text.empty()) return false;
  parseTopicList(text, out);
  for (ShapeTopicInfo& entry : out) {
    // Drops every '*' and space anywhere in the name, so "/srv *" becomes "/srv".
    entry.name.erase(std::remove_if(entry.name.begin(), entry.name.end(),
                                    [](char c) { return c == '*' || c == ' '; }),
                     entry.name.end());
  }
  return true;
}

}  // namespace quor
