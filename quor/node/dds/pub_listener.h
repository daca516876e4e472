#pragma once
// Match counter of one publisher's DDS writer: the library reports readers
// matching and unmatching on its own threads; getNumSubscribers reads the
// count on any thread.
#include <atomic>

#include <fastrtps/publisher/PublisherListener.h>

namespace quor {

class PubListener : public eprosima::fastrtps::PublisherListener {
 public:
  PubListener() = default;
  ~PubListener() override = default;

  void onPublicationMatched(eprosima::fastrtps::Publisher* publisher,
                            eprosima::fastrtps::rtps::MatchingInfo& info) override;

  int matchedCount() const { return matched_count_.load(); }

 private:
  std::atomic<int> matched_count_{0};
};

}  // namespace quor
