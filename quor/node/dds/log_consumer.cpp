/*
 * Silences the library log: its consumers are replaced by one whose Consume discards every entry.
 */
#include "quor/node/dds/log_consumer.h"

#include <memory>

namespace quor {

void QUORLogConsumer::Consume(const eprosima::fastdds::dds::Log::Entry&) {}

void silenceLibraryLog() {
  using eprosima::fastdds::dds::Log;
  // Cleared first, so no earlier consumer still prints.
  Log::ClearConsumers();
  std::unique_ptr<QUORLogConsumer> consumer(new QUORLogConsumer());
  Log::ReportFilenames(true);
  Log::ReportFunctions(true);
  Log::SetVerbosity(Log::Error);
  Log::RegisterConsumer(std::move(consumer));
}

}  // namespace quor
