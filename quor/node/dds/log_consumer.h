#pragma once
// Keeps the DDS library quiet: its entries reach one consumer that drops
// them, so the library never writes to the process's console.
#include <fastdds/dds/log/Log.hpp>

namespace quor {

class QUORLogConsumer : public eprosima::fastdds::dds::LogConsumer {
 public:
  ~QUORLogConsumer() override = default;
  void Consume(const eprosima::fastdds::dds::Log::Entry& entry) override;
};

// Removes the library's consumers (its console output among them), reports
// errors only, and hands every entry to one QUORLogConsumer.
void silenceLibraryLog();

}  // namespace quor
