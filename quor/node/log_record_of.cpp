/*
 * Fills a fresh quor_msgs::Log from one log line, stamped with the current time, this node's name
 * and the process and thread ids; the header sequence stays 0.
 */
#include "quor/node/log_record_of.h"

#include <cstdint>

#include "platform/process.h"
#include "quor/runtime/caller_id.h"
#include "quor/runtime/time.h"

namespace quor {
namespace detail {

std::shared_ptr<quor_msgs::Log> logRecordOf(const LogLine& line) {
  auto record = std::make_shared<quor_msgs::Log>();
  record->header.seq = 0;
  record->header.stamp = Time::now();
  // Only the level's low byte is kept: 0x104 gives 4.
  record->level = static_cast<int8_t>(static_cast<uint8_t>(line.level & 0xff));
  record->name = getNodeName();
  record->msg = line.text;
  record->file = line.file;
  record->function = line.function;
  record->line = static_cast<uint32_t>(line.line);
  record->pid = static_cast<uint64_t>(platform::processId());
  record->tid = static_cast<uint64_t>(platform::threadId());
  return record;
}

}  // namespace detail
}  // namespace quor
