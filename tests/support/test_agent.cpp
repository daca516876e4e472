/*
 * A scripted agent behind a FakeTransport. Its thread reads what the node has written to the link,
 * parses it into frames, and passes each one to onFrame. onFrame records the frame, hands it to
 * the observer, and then answers it. Announcements are confirmed, topic and service list requests
 * are answered, and everything else goes to the responder. Settings are copied under mutex_ and
 * used outside it. Replies are encoded by frame() and fed back into the link toward the node.
 */
#include "tests/support/test_agent.h"

#include "quor/msgs/quor_msgs/topic_info.h"
#include "quor/msgs/std_msgs/string.h"
#include "quor/node/agent/agent_frame.h"
#include "quor/runtime/caller_id.h"

namespace testsupport {

namespace {

using quor_info = quor::quor_msgs::TopicInfo;

constexpr size_t kRoom = quor::agent::kMaxFrameSize;

// The channels that carry TopicInfo announcements of endpoints.
bool isAnnouncement(uint32_t channel) { return channel == 0 || channel == 1 || channel == 4 || channel == 5; }

}  // namespace

// The thread starts in the body, after link_ and parser_ are fully built.
TestAgent::TestAgent(FakeTransport* link)
    : link_(link), parser_([this](uint32_t channel, const uint8_t* body, size_t size) {
        onFrame(channel, body, size);
      }) {
  thread_ = std::thread([this] { run(); });
}

// stop_ is set under the same lock run() checks it with. Because run() waits only a bounded 20 ms
// per pass, the join does not hang.
TestAgent::~TestAgent() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  thread_.join();
}

void TestAgent::setLists(const std::string& published, const std::string& subscribed,
                         const std::string& services) {
  std::lock_guard<std::mutex> lock(mutex_);
  published_ = published;
  subscribed_ = subscribed;
  services_ = services;
}

void TestAgent::confirmAnnouncements(bool confirm) {
  std::lock_guard<std::mutex> lock(mutex_);
  confirm_ = confirm;
}

void TestAgent::answerListRequests(bool answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_lists_ = answer;
}

void TestAgent::setResponder(Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  responder_ = std::move(responder);
}

void TestAgent::setObserver(Observer observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

// A negative serialized length is treated as an empty payload.
std::vector<uint8_t> TestAgent::frame(uint32_t channel, const quor::Msg& message) {
  const int length = message.serializedLength();
  std::vector<uint8_t> payload(static_cast<size_t>(length < 0 ? 0 : length));
  if (length > 0) message.serialize(payload.data(), length);
  return frame(channel, payload);
}

std::vector<uint8_t> TestAgent::frame(uint32_t channel, const std::vector<uint8_t>& payload) {
  // The buffer is the payload plus kPayloadOffset plus one spare byte. A negative result from
  // encodeFrame yields an empty vector.
  std::vector<uint8_t> out(payload.size() + quor::agent::kPayloadOffset + 1);
  const int size = quor::agent::encodeFrame(out.data(), out.size(), channel, payload.data(),
                                            static_cast<int64_t>(payload.size()), "agent", 0);
  out.resize(size < 0 ? 0 : static_cast<size_t>(size));
  return out;
}

// Bytes fed into the link travel toward the node, the opposite way from written().
void TestAgent::sendBytes(const std::vector<uint8_t>& bytes) { link_->feed(bytes); }

void TestAgent::send(uint32_t channel, const quor::Msg& message) { sendBytes(frame(channel, message)); }

std::vector<AgentFrame> TestAgent::frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

std::vector<AgentFrame> TestAgent::framesOn(uint32_t channel) const {
  std::vector<AgentFrame> out;
  for (const AgentFrame& f : frames()) {
    if (f.channel == channel) out.push_back(f);
  }
  return out;
}

// The condition is checked before the deadline, so even a zero bound tests it once; after that it
// polls every 5 ms.
bool TestAgent::waitFor(const std::function<bool(const std::vector<AgentFrame>&)>& condition,
                        std::chrono::milliseconds bound) const {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (condition(frames())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool TestAgent::waitForCount(uint32_t channel, size_t count, std::chrono::milliseconds bound) const {
  return waitFor(
      [&](const std::vector<AgentFrame>& all) {
        size_t n = 0;
        for (const AgentFrame& f : all) n += f.channel == channel ? 1 : 0;
        return n >= count;
      },
      bound);
}

void TestAgent::run() {
  // consumed counts bytes already handed to the parser, so each pass feeds only the new tail of
  // written().
  size_t consumed = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
    }
    // A bounded wait, so stop_ is looked at again even when the node writes nothing.
    link_->waitForWritten(consumed + 1, std::chrono::milliseconds(20));
    const std::vector<uint8_t> all = link_->written();
    if (all.size() > consumed) {
      parser_.feed(all.data() + consumed, all.size() - consumed);
      consumed = all.size();
    }
  }
}

void TestAgent::onFrame(uint32_t channel, const uint8_t* body, size_t size) {
  AgentFrame f;
  f.channel = channel;
  // The body begins with the caller id block; the payload is everything after kCallerIdBlockSize
  // bytes.
  f.caller = quor::getCallerId(body, static_cast<int>(size));
  f.payload.assign(body + quor::kCallerIdBlockSize, body + size);
  bool confirm = false;
  bool answer_lists = false;
  std::string published, subscribed, services;
  Responder responder;
  Observer observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The frame is recorded before the observer and the automatic replies run, so waitFor can see
    // it before any answer goes out.
    frames_.push_back(f);
    confirm = confirm_;
    answer_lists = answer_lists_;
    published = published_;
    subscribed = subscribed_;
    services = services_;
    responder = responder_;
    observer = observer_;
  }
  if (observer) observer(f);
  if (isAnnouncement(channel)) {
    quor_info info;
    // Only an announcement that deserializes is confirmed; it is echoed back on ID_NEGOTIATED with
    // negotiated set.
    if (confirm && info.deserialize(f.payload.data(), static_cast<int>(f.payload.size())) >= 0) {
      info.negotiated = true;
      send(quor_info::ID_NEGOTIATED, info);
    }
    return;
  }
  if (channel == quor_info::ID_QUORTOPIC_REQUEST) {
    // Two replies on the request's channel: after setLists("a", "b", "c") they are "PUB:a" and
    // then "SUB:b".
    if (!answer_lists) return;
    quor::std_msgs::String text;
    text.data = "PUB:" + published;
    send(channel, text);
    text.data = "SUB:" + subscribed;
    send(channel, text);
    return;
  }
  if (channel == quor_info::ID_QUORSERVICE_REQUEST) {
    if (!answer_lists) return;
    quor::std_msgs::String text;
    text.data = services;
    send(channel, text);
    return;
  }
  std::vector<uint8_t> reply;
  // The responder fills reply and returns true to have it framed and sent on the request's
  // channel; false sends nothing.
  if (responder && responder(channel, f.payload, &reply)) sendBytes(frame(channel, reply));
}

}  // namespace testsupport
