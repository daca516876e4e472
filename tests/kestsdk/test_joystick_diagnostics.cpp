// Joystick and diagnostics delivery between two processes: the start-up
// replay of diagnostics, and who owns the process-wide subscriptions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestsdk/point_foot.h"
#include "kestsdk/point_foot_sim.h"
#include "kestsdk/wheellegged.h"
#include "quor/msgs/diagnostic_msgs/diagnostic_value.h"
#include "quor/msgs/sensor_msgs/joy.h"
#include "quor/node/publisher.h"
#include "quor/process/init.h"
#include "tests/kestsdk/robot_test_support.h"
#include "tests/support/child_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using robottest::commandFor;
using robottest::describe;
using robottest::stateFor;

void diag(const std::string& name, int32_t code) {
  quor::diagnostic_msgs::DiagnosticValue v;
  v.level = quor::diagnostic_msgs::DiagnosticValue::WARN;
  v.name = name;
  v.code = code;
  quor::nh()->diag(v);
}

// Phases the controller asks for through the first mode byte of its
// commands; the simulator answers each once.
constexpr uint8_t kPhaseWithinWindow = 1;
constexpr uint8_t kPhaseAfterReplay = 2;
constexpr uint8_t kPhaseDone = 3;

// Values sent a few times, starting half a second after the request: the
// test is about the SDK's cache, not about samples the transport may lose
// while a new subscription is still being matched.
void diagRepeated(const std::vector<std::pair<std::string, int32_t>>& values) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int round = 0; round < 5; ++round) {
    for (const auto& v : values) diag(v.first, v.second);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Publishes diagnostics before the controller subscribes (motor twice,
// battery; its init adds calibration), more within the controller's window
// when asked, and one after the replay when asked.
int diagnosticsPublisher() {
  auto* sut = kestsdk::PointFootSim::getInstance();
  std::atomic<int> phase{0};
  // Written by the command callback only; joined once it is taken back.
  std::vector<std::thread> senders;
  sut->subscribeRobotCmdForSim([&](const std::shared_ptr<const kestsdk::RobotCmd>& c) {
    const int asked = c->mode.empty() ? 0 : c->mode[0];
    if (asked == kPhaseWithinWindow && phase == 0) {
      phase = 1;
      senders.emplace_back([] { diagRepeated({{"motor", 3}, {"alpha", 4}}); });
    } else if (asked == kPhaseAfterReplay && phase == 1) {
      phase = 2;
      senders.emplace_back([] { diagRepeated({{"zlate", 5}}); });
    } else if (asked == kPhaseDone) {
      phase = 3;
    }
  });
  if (!sut->init("127.0.0.1")) {
    sut->subscribeRobotCmdForSim(nullptr);
    return 10;
  }
  diag("motor", 1);
  diag("battery", 2);
  diag("motor", 2);
  const auto deadline = Clock::now() + std::chrono::seconds(40);
  for (uint64_t n = 1; phase != 3 && Clock::now() < deadline; ++n) {
    sut->publishRobotStateForSim(stateFor(6, n));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  sut->subscribeRobotCmdForSim(nullptr);
  for (auto& t : senders) t.join();
  return phase == 3 ? 0 : 11;
}

int diagnosticsController() {
  auto* sut = kestsdk::PointFoot::getInstance();
  std::atomic<long> states{0};
  std::mutex mutex;
  std::vector<std::string> got;
  robottest::CallbacksTakenBack taken_back(sut);
  sut->subscribeRobotState([&](const std::shared_ptr<const kestsdk::RobotState>&) { ++states; });
  CHILD_CHECK(sut->init("127.0.0.1"), 10);
  auto count = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return got.size();
  };
  auto sendUntil = [&](uint8_t phase, const std::function<bool()>& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(12);
    while (!done() && Clock::now() < deadline) {  // commands may be lost: repeat
      auto cmd = commandFor(6);
      cmd.mode[0] = phase;
      sut->publishRobotCmd(cmd);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  };

  // A state from the simulator means its first diagnostics are out: they
  // were published before this subscription.
  CHILD_CHECK(testsupport::waitFor([&] { return states > 0; }, std::chrono::seconds(20)), 11);
  taken_back.diagnosticsToo();
  sut->subscribeDiagnosticValue([&](const std::shared_ptr<const kestsdk::DiagnosticValue>& d) {
    std::lock_guard<std::mutex> lock(mutex);
    got.push_back(d->name + ":" + std::to_string(d->code));
  });
  // More within the window, then the replay: newest per name, name order.
  int failure = 0;
  if (!sendUntil(kPhaseWithinWindow, [&] { return count() >= 4; })) {
    failure = 12;
  } else if (!sendUntil(kPhaseAfterReplay, [&] { return count() >= 5; })) {
    failure = 13;
  } else {
    // Half a second of the last phase, so the simulator hears it.
    const auto until = Clock::now() + std::chrono::milliseconds(500);
    sendUntil(kPhaseDone, [&] { return Clock::now() >= until; });
  }
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& g : got) std::printf("diag %s\n", g.c_str());
  if (failure != 0) return failure;
  // The replay once, then only the value sent after it (as often as sent).
  const std::vector<std::string> replay{"alpha:4", "battery:2", "calibration:0", "motor:3"};
  CHILD_CHECK(std::equal(replay.begin(), replay.end(), got.begin()), 14);
  for (size_t i = replay.size(); i < got.size(); ++i) {
    CHILD_CHECK(got[i] == "zlate:5", 15);
  }
  return 0;
}

TEST(DiagnosticsDelivery, EarlyValuesArriveOnceNewestPerNameInNameOrderThenLaterOnesDirectly) {
  const auto results =
      robottest::runPair(diagnosticsPublisher, diagnosticsController, std::chrono::seconds(60));

  EXPECT_TRUE(results.first.exited && results.first.exit_code == 0) << describe(results.first);
  EXPECT_TRUE(results.second.exited && results.second.exit_code == 0) << describe(results.second);
}

// Joystick readings go to the object that first subscribed; a later
// subscription through another robot object only fills that object's slot.
int joystickPublisher() {
  CHILD_CHECK(kestsdk::PointFootSim::getInstance()->init("127.0.0.1"), 10);
  auto joystick = quor::advertise<quor::sensor_msgs::Joy>("/joystick", false, 50);
  const auto deadline = Clock::now() + std::chrono::seconds(8);
  while (Clock::now() < deadline) {
    quor::sensor_msgs::Joy joy;
    joy.header.stamp = quor::Time(1, 2);
    joy.axes.assign(8, 0.0f);
    joy.buttons.assign(11, 1);
    joystick->publish(joy);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

int joystickOwners() {
  std::atomic<long> first{0}, second{0}, bare{0};
  CHILD_CHECK(kestsdk::PointFoot::getInstance()->init("127.0.0.1"), 10);
  robottest::CallbacksTakenBack first_taken_back(kestsdk::PointFoot::getInstance());
  robottest::CallbacksTakenBack second_taken_back(kestsdk::Wheellegged::getInstance());
  first_taken_back.joystickToo();
  second_taken_back.joystickToo();
  {
    // An object that owns the subscription and goes away stops receiving;
    // deliveries after that must not reach it.
    kestsdk::ApiBase owner;
    owner.subscribeSensorJoy([&](const std::shared_ptr<const kestsdk::SensorJoy>&) { ++bare; });
    CHILD_CHECK(testsupport::waitFor([&] { return bare > 0; }, std::chrono::seconds(20)), 11);
  }
  kestsdk::PointFoot::getInstance()->subscribeSensorJoy(
      [&](const std::shared_ptr<const kestsdk::SensorJoy>&) { ++first; });
  kestsdk::Wheellegged::getInstance()->subscribeSensorJoy(
      [&](const std::shared_ptr<const kestsdk::SensorJoy>&) { ++second; });
  // Deliveries continue (no crash) but go nowhere now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::printf("bare=%ld first=%ld second=%ld\n", bare.load(), first.load(), second.load());
  return (first == 0 && second == 0) ? 0 : 12;
}

TEST(JoystickDelivery, GoesToTheOwningObjectOnlyAndStopsWhenItIsGone) {
  const auto results =
      robottest::runPair(joystickPublisher, joystickOwners, std::chrono::seconds(60));

  EXPECT_TRUE(results.second.exited && results.second.exit_code == 0) << describe(results.second);
}

}  // namespace
