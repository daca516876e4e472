#pragma once
// The topics and services the process's node knows, as records for
// programs: the node handle's list texts (quor/node/list_text.h) read back.
//
// None of these clears `out`: entries accumulate over calls.
#include <vector>

#include "quor/node/list_text.h"
#include "quor/runtime/export.h"

namespace quor {

// Asks nh()->getTopicList() every 0.25 s (wall clock), at most 4 x
// `timeout_s` times, until the text is not empty; each answer is followed by
// the pause, so a successful call takes at least 0.25 s. True once a text
// was parsed into `out`; false when every answer was empty or `timeout_s`
// is 0 or less (the node is not asked then).
QUOR_EXPORT bool getTopics(std::vector<ShapeTopicInfo>& out, int timeout_s);
// The same with nh()->getSubscribedTopicList().
QUOR_EXPORT bool getSubscribedTopics(std::vector<ShapeTopicInfo>& out, int timeout_s);
// The same with nh()->getPublishedTopicList().
QUOR_EXPORT bool getPublishedTopics(std::vector<ShapeTopicInfo>& out, int timeout_s);

// Asks nh()->getServiceList() once. False for an empty text. Otherwise the
// entries are appended to `out` and then every name in `out`, earlier ones
// included, loses its '*' and ' ' characters; true.
QUOR_EXPORT bool getServiceList(std::vector<ShapeTopicInfo>& out);

}  // namespace quor
