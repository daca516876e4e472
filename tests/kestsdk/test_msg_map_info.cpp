#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kestsdk/msg_map_info.h"
#include "tests/support/child_process.h"

namespace {

using quor::diagnostic_msgs::DiagnosticValue;

std::shared_ptr<const DiagnosticValue> value(const std::string& name, int32_t code) {
  auto msg = std::make_shared<DiagnosticValue>();
  msg->name = name;
  msg->code = code;
  return msg;
}

// A cache whose replay the test runs by hand instead of after 3 s.
struct Fixture {
  std::vector<std::string> delivered;  // "name:code"
  std::vector<std::shared_ptr<kestsdk::MsgMapInfo>> replays;
  std::shared_ptr<kestsdk::MsgMapInfo> sut;

  explicit Fixture(double start) {
    sut = std::make_shared<kestsdk::MsgMapInfo>(
        start,
        [this](const DiagnosticValue& v) {
          delivered.push_back(v.name + ":" + std::to_string(v.code));
        },
        [this](const std::shared_ptr<kestsdk::MsgMapInfo>& info) { replays.push_back(info); });
  }
  void offer(const std::string& name, int32_t code, double now) {
    sut->onValue(sut, value(name, code), now);
  }
};

TEST(MsgMapInfo, ValuesWithinTheWindowWaitForTheReplayAndComeNewestPerNameInNameOrder) {
  Fixture f(100.0);

  f.offer("motor", 1, 100.1);
  f.offer("battery", 2, 100.2);
  f.offer("motor", 3, 100.5);
  f.offer("calibration", 4, 100.9);

  EXPECT_TRUE(f.delivered.empty());
  ASSERT_EQ(f.replays.size(), 1u);
  EXPECT_EQ(f.sut->cachedCount(), 3u);

  f.replays[0]->replay();

  EXPECT_EQ(f.delivered, (std::vector<std::string>{"battery:2", "calibration:4", "motor:3"}));
  EXPECT_EQ(f.sut->cachedCount(), 0u);
}

TEST(MsgMapInfo, AValueAfterTheWindowJoinsACacheThatWasNotReplayedYet) {
  Fixture f(0.0);

  f.offer("b", 1, 0.5);
  f.offer("a", 2, 3.5);

  EXPECT_TRUE(f.delivered.empty());
  f.replays.at(0)->replay();
  EXPECT_EQ(f.delivered, (std::vector<std::string>{"a:2", "b:1"}));
}

TEST(MsgMapInfo, AfterTheReplayValuesGoStraightOnInArrivalOrder) {
  Fixture f(0.0);
  f.offer("x", 1, 0.1);
  f.replays.at(0)->replay();
  f.delivered.clear();

  f.offer("z", 2, 3.2);
  f.offer("a", 3, 3.3);
  f.offer("z", 4, 3.4);

  EXPECT_EQ(f.delivered, (std::vector<std::string>{"z:2", "a:3", "z:4"}));
  EXPECT_EQ(f.replays.size(), 1u);
}

TEST(MsgMapInfo, WithNothingInTheWindowThereIsNoReplayAndValuesGoStraightOn) {
  Fixture f(10.0);

  f.offer("late", 1, 15.0);

  EXPECT_EQ(f.delivered, std::vector<std::string>{"late:1"});
  EXPECT_TRUE(f.replays.empty());
  EXPECT_FALSE(f.sut->replayStarted());
}

TEST(MsgMapInfo, TheReplayStartsOnceForTheFirstValueInTheWindow) {
  Fixture f(0.0);

  f.offer("a", 1, 0.1);
  f.offer("b", 2, 0.2);
  f.offer("c", 3, 2.9);

  EXPECT_EQ(f.replays.size(), 1u);
  EXPECT_TRUE(f.sut->replayStarted());
}

TEST(MsgMapInfo, NamesAreOrderedBytewise) {
  Fixture f(0.0);

  f.offer("b", 1, 0.1);
  f.offer("B", 2, 0.1);
  f.offer("\xc3\xa9", 3, 0.1);  // a non-ASCII name sorts after ASCII
  f.offer("", 4, 0.1);
  f.replays.at(0)->replay();

  EXPECT_EQ(f.delivered, (std::vector<std::string>{":4", "B:2", "b:1", "\xc3\xa9:3"}));
}

TEST(MsgMapInfo, ANullMessageIsIgnored) {
  Fixture f(0.0);

  f.sut->onValue(f.sut, nullptr, 0.1);

  EXPECT_TRUE(f.replays.empty());
  EXPECT_EQ(f.sut->cachedCount(), 0u);
}

TEST(MsgMapInfo, TheDefaultReplayRunsOnItsOwnThreadAfterTheWindow) {
  std::mutex mutex;
  std::vector<std::string> delivered;
  auto sut = std::make_shared<kestsdk::MsgMapInfo>(0.0, [&](const DiagnosticValue& v) {
    std::lock_guard<std::mutex> lock(mutex);
    delivered.push_back(v.name);
  });

  sut->onValue(sut, value("one", 1), 0.5);

  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !delivered.empty();
      },
      std::chrono::seconds(10)));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(delivered, std::vector<std::string>{"one"});
}

}  // namespace
