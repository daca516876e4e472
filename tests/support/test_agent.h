#pragma once
// The other end of an agent node's link, as an agent process behaves: it
// reads the node's frames from an in-memory link, keeps every one, confirms
// announcements on channel 16, answers list requests with the list texts it
// was given, and can answer service requests and send data, noise or split
// frames of its own. Frames are built and found with the node's own frame
// code, whose byte layout its own tests pin down.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quor/msgs/msg.h"
#include "quor/msgs/std_msgs/string.h"
#include "quor/node/agent/frame_parser.h"
#include "tests/support/fake_transport.h"

namespace quor {
class Msg;
}

namespace testsupport {

// One frame the node sent.
struct AgentFrame {
  uint32_t channel = 0;
  std::string caller;
  // The frame's payload, after the caller-id block.
  std::vector<uint8_t> payload;
};

class TestAgent {
 public:
  // Answers a data frame: true with `reply` filled sends `reply` back on
  // the frame's channel.
  using Responder =
      std::function<bool(uint32_t channel, const std::vector<uint8_t>& payload, std::vector<uint8_t>* reply)>;

  // Serves `link` (not owned) until destroyed.
  explicit TestAgent(FakeTransport* link);
  ~TestAgent();
  TestAgent(const TestAgent&) = delete;
  TestAgent& operator=(const TestAgent&) = delete;

  // What channel 6 and 13 requests are answered with ("PUB:" + published,
  // "SUB:" + subscribed, the service list).
  void setLists(const std::string& published, const std::string& subscribed,
                const std::string& services);
  // Whether announcements are confirmed on channel 16 (they are by default).
  void confirmAnnouncements(bool confirm);
  // Whether list requests (channels 6 and 13) are answered (they are by
  // default). With neither, the agent sends the node nothing of its own.
  void answerListRequests(bool answer);
  void setResponder(Responder responder);
  // Sees every frame the node sends, on the agent's thread, before the
  // agent's own answer to it: an announcement is seen before its
  // confirmation goes out.
  using Observer = std::function<void(const AgentFrame& frame)>;
  void setObserver(Observer observer);

  // A whole frame as the agent sends it.
  static std::vector<uint8_t> frame(uint32_t channel, const quor::Msg& message);
  static std::vector<uint8_t> frame(uint32_t channel, const std::vector<uint8_t>& payload);
  // Hands `bytes` to the node as one piece.
  void sendBytes(const std::vector<uint8_t>& bytes);
  void send(uint32_t channel, const quor::Msg& message);

  std::vector<AgentFrame> frames() const;
  std::vector<AgentFrame> framesOn(uint32_t channel) const;
  // Waits at most `bound` for `condition` (tested on the frames so far).
  bool waitFor(const std::function<bool(const std::vector<AgentFrame>&)>& condition,
               std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  // Waits for at least `count` frames on `channel`.
  bool waitForCount(uint32_t channel, size_t count,
                    std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

 private:
  void run();
  void onFrame(uint32_t channel, const uint8_t* body, size_t size);

  FakeTransport* link_;
  quor::agent::FrameParser parser_;
  mutable std::mutex mutex_;
  std::vector<AgentFrame> frames_;
  std::string published_, subscribed_, services_;
  bool confirm_ = true;
  bool answer_lists_ = true;
  Responder responder_;
  Observer observer_;
  bool stop_ = false;
  std::thread thread_;
};

// A String message carrying `data`.
inline quor::std_msgs::String text(const std::string& data) {
  quor::std_msgs::String s;
  s.data = data;
  return s;
}

// A message's wire form, as it travels in a frame's payload.
inline std::vector<uint8_t> wireOf(const quor::Msg& message) {
  std::vector<uint8_t> out(static_cast<size_t>(message.serializedLength()));
  message.serialize(out.data(), static_cast<int>(out.size()));
  return out;
}

// Reads a frame's payload as a message; false when it does not parse.
template <class T>
bool decode(const AgentFrame& frame, T* out) {
  return out->deserialize(frame.payload.data(), static_cast<int>(frame.payload.size())) >= 0;
}

}  // namespace testsupport
