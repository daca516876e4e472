/*
 * Counts the readers matched to one writer: a MATCHED_MATCHING event adds one, every other
 * matching status subtracts one.
 */
#include "quor/node/dds/pub_listener.h"

namespace quor {

void PubListener::onPublicationMatched(eprosima::fastrtps::Publisher*,
                                       eprosima::fastrtps::rtps::MatchingInfo& info) {
  // Any status other than a match counts as an unmatch, so a status reported twice moves the count
  // twice.
  if (info.status == eprosima::fastrtps::rtps::MATCHED_MATCHING) {
    matched_count_.fetch_add(1);
  } else {
    matched_count_.fetch_sub(1);
  }
}

}  // namespace quor
