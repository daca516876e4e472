#include "quor/node/dds/endpoints.h"

#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <fastrtps/Domain.h>
#include <fastrtps/attributes/PublisherAttributes.h>
#include <fastrtps/attributes/SubscriberAttributes.h>
#include <fastrtps/participant/Participant.h>
#include <fastrtps/publisher/Publisher.h>
#include <fastrtps/subscriber/Subscriber.h>

#include "quor/msgs/quor_msgs/log.h"
#include "quor/node/dds/entity_pool.h"
#include "quor/node/dds/participant_handle.h"
#include "quor/node/dds/pub_listener.h"
#include "quor/node/dds/qos.h"
#include "quor/node/dds/quor_dds_msg.h"
#include "quor/node/dds/sub_listener.h"
#include "quor/node/dds/writer_refusal.h"
#include "quor/node/node_handle_base.h"
#include "quor/node/subscription_state.h"
#include "quor/runtime/caller_id.h"
#include "quor/node/process_node.h"
#include "quor/runtime/log.h"
#include "quor/runtime/time.h"

namespace quor {

namespace {

namespace fr = eprosima::fastrtps;

// Every place this file reports from. The records keep the source name and
// line of the endpoint they speak for (both part of the record's text).
struct Site {
  const char* source;
  int line;
};
constexpr Site kWriterRefused{"src/publisher", 224};
constexpr Site kWriterRemoved{"src/publisher", 84};
constexpr Site kReaderRemoved{"src/subscriber", 184};

// A publishing thread keeps its sample buffer between publishes up to this
// size, so steady publishing allocates nothing; a larger one is given back.
constexpr size_t kKeptSampleCapacity = 1 << 20;

QUORDDSMsg& threadSample() {
  thread_local QUORDDSMsg sample;
  return sample;
}

void releaseLargeSample(QUORDDSMsg& sample) {
  if (sample.data.capacity() > kKeptSampleCapacity) {
    std::vector<uint8_t>().swap(sample.data);
  }
}

// Keeps `listener` for the rest of the process.
void retireListener(std::shared_ptr<SubListener> listener) {
  static std::mutex* const mutex = new std::mutex();
  static auto* const retired = new std::vector<std::shared_ptr<SubListener>>();
  std::lock_guard<std::mutex> lock(*mutex);
  retired->push_back(std::move(listener));
}

}  // namespace

std::unique_ptr<WriterRoad> makeDdsWriterRoad(const std::atomic<bool>& enabled,
                                              const std::atomic<NodeHandleBase*>& node) {
  return std::make_unique<DdsWriterRoad>(enabled, node);
}

std::unique_ptr<ReaderRoad> makeDdsReaderRoad(std::shared_ptr<SubscriptionState> state) {
  return std::make_unique<DdsReaderRoad>(std::move(state));
}

DdsWriterRoad::DdsWriterRoad(const std::atomic<bool>& enabled,
                             const std::atomic<NodeHandleBase*>& node)
    : enabled_(enabled),
      node_(node),
      participant_(makeSharedSlot<fr::Participant>()),
      writer_(makeSharedSlot<fr::Publisher>()),
      failed_(std::make_shared<std::atomic<bool>>(false)),
      listener_(std::make_shared<PubListener>()) {}

bool DdsWriterRoad::attach(NodeHandleBase* nh) {
  if (writer_->load() == nullptr && nh != nullptr) {
    participant_->store(libraryParticipant(nh->participant()));
  }
  return attached();
}

bool DdsWriterRoad::attached() const { return participant_->load() != nullptr; }

void DdsWriterRoad::open(const std::string& dds_topic, const std::string& topic, int queue_size,
                         bool qos_from_xml) {
  fr::PublisherAttributes attributes = writerAttributes(dds_topic, queue_size, qos_from_xml);
  const bool posted = postEntityTask([participant = participant_, writer = writer_,
                                      failed = failed_, attributes, listener = listener_,
                                      topic]() {
    fr::Participant* part = participant->load();
    if (part == nullptr || !listener) return;
    fr::Publisher* created = fr::Domain::createPublisher(part, attributes, listener.get());
    if (created == nullptr) {
      // Said once here; publishes then fail at once instead of each
      // waiting for a writer that never comes.
      failed->store(true);
      mtrace(quor_msgs::Log::ERROR, kWriterRefused.source, kWriterRefused.line,
             "quor::Publisher::advertise", false, "Writer of topic %s could not be created: %s.",
             topic.c_str(), refusalReason(attributes).c_str());
    }
    writer->store(created);
  });
  if (!posted) failed_->store(true);
}

void DdsWriterRoad::detach() { participant_->store(nullptr); }

void DdsWriterRoad::close(const std::string& topic) {
  // The removal runs after any creation this road posted; the task owns the
  // writer cell and the listener, which it frees when it is done (or when a
  // stopped pool drops it unrun, once the library is gone).
  postEntityTask([topic, writer = writer_, listener = listener_]() {
    fr::Publisher* publisher = writer->exchange(nullptr);
    if (publisher != nullptr) {
      fr::Domain::removePublisher(publisher);
    }
    mtrace(quor_msgs::Log::INFO, kWriterRemoved.source, kWriterRemoved.line, "operator()",
           false, "~Publisher Ended topic_name: %s.", topic.c_str());
  });
}

bool DdsWriterRoad::failed() const { return failed_->load(); }

bool DdsWriterRoad::hasWriter() const { return writer_->load() != nullptr; }

void DdsWriterRoad::waitForWriter() const {
  fr::Publisher* writer = writer_->load();
  for (int round = 0;
       writer == nullptr && round < 3000 && enabled_.load() && !failed_->load(); ++round) {
    Duration(0, 1000000).wallSleep();
    writer = writer_->load();
  }
}

unsigned char* DdsWriterRoad::sampleBody(int size, const std::string& caller_id) {
  QUORDDSMsg& sample = threadSample();
  sample.data.resize(static_cast<size_t>(size));
  std::memset(sample.data.data(), 0, kCallerIdBlockSize);
  setCallerId(sample.data.data(), size, caller_id);
  return sample.data.data() + kCallerIdBlockSize;
}

int DdsWriterRoad::writeSample(int size, bool filled) const {
  QUORDDSMsg& sample = threadSample();
  int result = -1;
  if (filled) {
    // Shared hold of the entity lock: the library teardown waits for this
    // write instead of deleting the writer under it.
    std::shared_lock<std::shared_mutex> hold(entityLock());
    NodeHandleBase* node = node_.load();
    fr::Publisher* writer = writer_->load();
    if (enabled_.load() && writer != nullptr && node != nullptr && node->ok()) {
      result = writer->write(&sample) ? size : -1;
    }
  }
  releaseLargeSample(sample);
  return result;
}

int DdsWriterRoad::matchedCount() const { return listener_ ? listener_->matchedCount() : 0; }

DdsReaderRoad::DdsReaderRoad(std::shared_ptr<SubscriptionState> state)
    : participant_(makeSharedSlot<fr::Participant>()),
      reader_(makeSharedSlot<fr::Subscriber>()),
      state_(std::move(state)),
      listener_(std::make_shared<SubListener>(state_)) {}

void DdsReaderRoad::attach(NodeHandleBase* nh) {
  if (participant_->load() == nullptr && nh != nullptr) {
    participant_->store(libraryParticipant(nh->participant()));
  }
}

bool DdsReaderRoad::attached() const { return participant_->load() != nullptr; }

void DdsReaderRoad::detach() { participant_->store(nullptr); }

bool DdsReaderRoad::hasReader() const { return reader_->load() != nullptr; }

int DdsReaderRoad::matchedCount() const { return listener_ ? listener_->matchedCount() : 0; }

void DdsReaderRoad::open(const std::string& key, bool latch, bool reliable, bool qos_from_xml) {
  const fr::SubscriberAttributes attributes = readerAttributes(key, latch, reliable, qos_from_xml);
  postEntityTask([participant = participant_, reader = reader_, attributes,
                  listener = listener_, state = state_]() {
    fr::Subscriber* old = reader->exchange(nullptr);
    if (old != nullptr) fr::Domain::removeSubscriber(old);
    fr::Participant* part = participant->load();
    if (part == nullptr || !listener) return;
    fr::SubscriberAttributes copy = attributes;
    fr::Subscriber* created = fr::Domain::createSubscriber(part, copy, listener.get());
    reader->store(created);
    // A subscriber whose teardown began meanwhile stays not negotiated; its
    // removal task, queued behind this one, removes the reader.
    state->negotiated = created != nullptr && state->active.load();
  });
}

void DdsReaderRoad::stopDeliveries() {
  if (listener_) listener_->stopPool();
}

void DdsReaderRoad::close(const std::string& topic) {
  // The removal runs after any creation this road posted (the entity pool
  // runs its tasks in order). It removes the reader before it lets the
  // listener go, so the library never calls a freed listener.
  std::shared_ptr<SubListener> listener = std::move(listener_);
  postEntityTask([topic, reader = reader_, listener]() mutable {
    fr::Subscriber* dds_reader = reader->exchange(nullptr);
    if (dds_reader != nullptr) {
      if (nh()->participant() != nullptr) {
        fr::Domain::removeSubscriber(dds_reader);
      } else {
        // The node is exiting: the library's own teardown, queued on this
        // pool, deletes (or has deleted) every reader. The reader is not
        // touched here, and its listener must outlive it.
        retireListener(std::move(listener));
      }
    }
    listener.reset();
    mtrace(quor_msgs::Log::INFO, kReaderRemoved.source, kReaderRemoved.line, "operator()",
           false, "~SubscriberBase Ended topic_name: %s.", topic.c_str());
  });
  // Without an entity pool no reader was ever made, and the listener goes
  // with the last reference here.
  listener.reset();
}

}  // namespace quor
