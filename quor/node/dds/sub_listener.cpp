#include "quor/node/dds/sub_listener.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <utility>

#include <fastrtps/subscriber/SampleInfo.h>
#include <fastrtps/subscriber/Subscriber.h>

#include "platform/env.h"
#include "quor/msgs/quor_msgs/log.h"
#include "quor/node/dds/quor_dds_msg.h"
#include "quor/runtime/log.h"
#include "quor/runtime/thread_pool.h"

namespace quor {

namespace {

namespace fr = eprosima::fastrtps;

// The shared delivery pool "quor_one_taker": made by the first listener
// that asks for it, never destroyed (detached workers and late deliveries
// may reach it while the process exits).
std::mutex& oneTakerMutex() {
  static std::mutex* const mutex = new std::mutex();
  return *mutex;
}

std::shared_ptr<ThreadPool>& oneTakerPool() {
  static auto* const pool = new std::shared_ptr<ThreadPool>();
  return *pool;
}

std::shared_ptr<ThreadPool> sharedPool() {
  std::lock_guard<std::mutex> lock(oneTakerMutex());
  if (!oneTakerPool()) oneTakerPool() = std::make_shared<ThreadPool>(1, "quor_one_taker");
  return oneTakerPool();
}

size_t boundOf(int queue_size) {
  if (queue_size >= 1) return static_cast<size_t>(queue_size);
  if (queue_size == -1) return 10000;
  return 0;  // no bound
}

// QUOR_ONE_TAKER as a whole decimal int: leading blanks and a sign allowed,
// text after the digits ignored. False without digits or beyond int range.
bool parseInt(const std::string& text, int* value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(begin, &end, 10);
  if (end == begin || errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) return false;
  *value = static_cast<int>(parsed);
  return true;
}

void drain(const std::shared_ptr<SubscriptionState>& state);

void scheduleDrain(const std::shared_ptr<ThreadPool>& pool,
                   const std::shared_ptr<SubscriptionState>& state) {
  // The pool's own bound stays off: each subscription keeps at most one
  // task in it and bounds its own samples.
  pool->schedule([state] { drain(state); }, 0);
}

// One delivery task: the oldest waiting sample of the subscription goes to
// its callback; when more wait, the subscription queues itself again, behind
// whatever other subscriptions queued meanwhile.
void drain(const std::shared_ptr<SubscriptionState>& state) {
  SubscriptionState& s = *state;
  std::shared_ptr<QUORDDSMsg> sample;
  {
    std::lock_guard<std::mutex> lock(s.queue_mutex);
    if (s.pending.empty()) {
      s.scheduled = false;
      return;
    }
    sample = std::move(s.pending.front());
    s.pending.pop_front();
  }
  deliverPayload(s, sample->data.data(), static_cast<int>(sample->data.size()));
  sample.reset();
  std::shared_ptr<ThreadPool> again;
  {
    std::lock_guard<std::mutex> lock(s.queue_mutex);
    if (s.pending.empty() || !s.pool) {
      s.scheduled = false;
    } else {
      again = s.pool;
    }
  }
  if (again) scheduleDrain(again, state);
}

}  // namespace

SubListener::SubListener(std::shared_ptr<SubscriptionState> state) : state_(std::move(state)) {
  std::string value;
  if (!platform::getEnv("QUOR_ONE_TAKER", &value)) return;
  int number = 0;
  if (!parseInt(value, &number)) {
    mtrace(quor_msgs::Log::ERROR, "src/subscriber", 45, "quor::SubListener::SubListener", false,
           "Invalid QUOR_ONE_TAKER: %s", value.c_str());
    return;
  }
  if (number != 1) return;
  sharedPool();
  one_taker_ = true;
}

SubListener::~SubListener() {
  std::shared_ptr<ThreadPool> pool;
  {
    std::lock_guard<std::mutex> lock(state_->queue_mutex);
    if (!one_taker_) pool = std::move(state_->pool);
    state_->pool.reset();
    state_->pending.clear();
  }
  // The pool is stopped here; a drain task still running keeps its own
  // share of the pool until it ends.
  if (pool) pool->shutdown(3);
}

void SubListener::onNewDataMessage(fr::Subscriber* reader) {
  SubscriptionState& s = *state_;
  if (!s.active.load() || !s.enabled.load()) return;
  auto sample = std::make_shared<QUORDDSMsg>();
  fr::SampleInfo_t info;
  if (!reader->takeNextData(sample.get(), &info)) return;
  if (info.sampleKind != fr::rtps::ALIVE) return;
  enqueue(std::move(sample));
}

void SubListener::onSubscriptionMatched(fr::Subscriber*, fr::rtps::MatchingInfo& info) {
  if (info.status == fr::rtps::MATCHED_MATCHING) {
    matched_count_.fetch_add(1);
  } else {
    matched_count_.fetch_sub(1);
  }
}

void SubListener::enqueue(std::shared_ptr<QUORDDSMsg> sample) {
  SubscriptionState& s = *state_;
  std::shared_ptr<ThreadPool> post_on;
  std::shared_ptr<QUORDDSMsg> dropped;
  {
    std::lock_guard<std::mutex> lock(s.queue_mutex);
    if (!s.pool) {
      s.pool = one_taker_ ? sharedPool() : std::make_shared<ThreadPool>(1, s.topic);
    }
    const size_t bound = boundOf(s.queue_size.load(std::memory_order_relaxed));
    while (bound != 0 && s.pending.size() >= bound) {
      dropped = std::move(s.pending.front());
      s.pending.pop_front();
    }
    s.pending.push_back(std::move(sample));
    if (!s.scheduled) {
      s.scheduled = true;
      post_on = s.pool;
    }
  }
  if (post_on) scheduleDrain(post_on, state_);
}

void SubListener::stopPool() {
  std::shared_ptr<ThreadPool> pool;
  {
    std::lock_guard<std::mutex> lock(state_->queue_mutex);
    state_->pending.clear();
    if (!one_taker_) pool = state_->pool;
  }
  if (pool) pool->shutdown(3);
}

}  // namespace quor
