#pragma once
// The DDS road of publishers and subscribers: each endpoint's library writer
// or reader, created and removed by tasks on the entity pool (in posting
// order), and the writes of publishing threads.
//
// The participant, writer and reader cells and the listeners are shared with
// the posted tasks, so a task still queued when its endpoint is gone keeps
// them alive and sees what the endpoint wrote last (a null participant
// cancels a pending creation); a task dropped unrun by a stopped entity pool
// still frees them.
#include <atomic>
#include <memory>
#include <string>

#include "quor/node/bus_road.h"
#include "quor/node/dds/shared_slot.h"

namespace eprosima {
namespace fastrtps {
class Participant;
class Publisher;
class Subscriber;
}  // namespace fastrtps
}  // namespace eprosima

namespace quor {

class PubListener;
class SubListener;

class DdsWriterRoad : public WriterRoad {
 public:
  DdsWriterRoad(const std::atomic<bool>& enabled, const std::atomic<NodeHandleBase*>& node);

  bool attach(NodeHandleBase* nh) override;
  bool attached() const override;
  void open(const std::string& dds_topic, const std::string& topic, int queue_size,
            bool qos_from_xml) override;
  void detach() override;
  void close(const std::string& topic) override;
  bool failed() const override;
  bool hasWriter() const override;
  void waitForWriter() const override;
  unsigned char* sampleBody(int size, const std::string& caller_id) override;
  int writeSample(int size, bool filled) const override;
  int matchedCount() const override;

 private:
  const std::atomic<bool>& enabled_;
  const std::atomic<NodeHandleBase*>& node_;
  SharedSlot<eprosima::fastrtps::Participant> participant_;
  SharedSlot<eprosima::fastrtps::Publisher> writer_;
  // Set by the creation task when the library refused the writer.
  std::shared_ptr<std::atomic<bool>> failed_;
  std::shared_ptr<PubListener> listener_;
};

class DdsReaderRoad : public ReaderRoad {
 public:
  explicit DdsReaderRoad(std::shared_ptr<SubscriptionState> state);

  void attach(NodeHandleBase* nh) override;
  bool attached() const override;
  void detach() override;
  bool hasReader() const override;
  int matchedCount() const override;
  void open(const std::string& key, bool latch, bool reliable, bool qos_from_xml) override;
  void stopDeliveries() override;
  void close(const std::string& topic) override;

 private:
  SharedSlot<eprosima::fastrtps::Participant> participant_;
  SharedSlot<eprosima::fastrtps::Subscriber> reader_;
  std::shared_ptr<SubscriptionState> state_;
  // The removal task lets it go only after the reader is gone.
  std::shared_ptr<SubListener> listener_;
};

}  // namespace quor
