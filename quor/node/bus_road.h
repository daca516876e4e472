#pragma once
// The bus road of a publisher and of a subscriber: the writer or reader
// that carries their samples over the node's bus, made and removed on the
// bus's own schedule. Publisher and SubscriberBase hold one road each and
// know nothing of the library behind it; the DDS node provides them
// (quor/node/dds/endpoints.h). The in-process road and the agent link stay
// with the endpoints and the node.
#include <atomic>
#include <memory>
#include <string>

#include "quor/runtime/export.h"

namespace quor {

class NodeHandleBase;
struct SubscriptionState;

class QUOR_EXPORT WriterRoad {
 public:
  virtual ~WriterRoad() = default;

  // Takes the bus of `nh` unless a writer is already there; true when the
  // road has a bus afterwards.
  virtual bool attach(NodeHandleBase* nh) = 0;
  virtual bool attached() const = 0;
  // Posts the writer's creation on `dds_topic`; a refusal is reported once,
  // for `topic`, and makes failed() true.
  virtual void open(const std::string& dds_topic, const std::string& topic, int queue_size,
                    bool qos_from_xml) = 0;
  // Lets go of the bus: a creation still queued makes nothing.
  virtual void detach() = 0;
  // Posts the writer's removal; `topic` names it in the closing record.
  virtual void close(const std::string& topic) = 0;

  // True once the bus refused the writer (or there was no bus to ask).
  virtual bool failed() const = 0;
  virtual bool hasWriter() const = 0;
  // Waits up to 3 s for the writer while the publisher is enabled and the
  // bus has not refused it.
  virtual void waitForWriter() const = 0;
  // The calling thread's sample, `size` bytes, beginning with a zeroed
  // caller-id block naming `caller_id`; returns where the message goes,
  // right after the block.
  virtual unsigned char* sampleBody(int size, const std::string& caller_id) = 0;
  // Writes the calling thread's sample when `filled`, the publisher enabled
  // and its node up; `size` or -1. The thread keeps the sample for its next
  // publish either way, unless it grew large.
  virtual int writeSample(int size, bool filled) const = 0;
  // Readers matched with the writer.
  virtual int matchedCount() const = 0;
};

class QUOR_EXPORT ReaderRoad {
 public:
  virtual ~ReaderRoad() = default;

  // Takes the bus of `nh` when the road has none yet.
  virtual void attach(NodeHandleBase* nh) = 0;
  virtual bool attached() const = 0;
  // Lets go of the bus: a creation still queued makes nothing.
  virtual void detach() = 0;
  virtual bool hasReader() const = 0;
  // Writers matched with the reader.
  virtual int matchedCount() const = 0;
  // Posts the making of a reader on `key` (any earlier one goes first).
  virtual void open(const std::string& key, bool latch, bool reliable, bool qos_from_xml) = 0;
  // Stops the road's deliveries: what waits is dropped and a delivery in
  // progress is waited for.
  virtual void stopDeliveries() = 0;
  // Posts the reader's removal; `topic` names it in the closing record.
  virtual void close(const std::string& topic) = 0;
};

// The DDS node's roads. A writer road reads the publisher's `enabled` switch
// and node while it waits and writes; both outlive the road. Defined by the
// DDS node.
QUOR_EXPORT std::unique_ptr<WriterRoad> makeDdsWriterRoad(const std::atomic<bool>& enabled,
                                              const std::atomic<NodeHandleBase*>& node);
QUOR_EXPORT std::unique_ptr<ReaderRoad> makeDdsReaderRoad(std::shared_ptr<SubscriptionState> state);

}  // namespace quor
