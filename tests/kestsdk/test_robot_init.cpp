// A robot's init (once per process: every case runs in a child) and the
// checks of the publish operations once the node runs.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "kestsdk/point_foot.h"
#include "kestsdk/point_foot_sim.h"
#include "kestsdk/wheellegged.h"
#include "kestsdk/wheellegged_sim.h"
#include "platform/env.h"
#include "quor/process/shutdown.h"
#include "tests/kestsdk/robot_test_support.h"
#include "tests/support/child_process.h"

namespace {

using robottest::commandFor;
using robottest::describe;
using robottest::stateFor;
using testsupport::runInChild;

struct Controller {
  // The name appears in the expected error lines; motors is the vector length that the class
  // checks.
  const char* name;
  kestsdk::ApiBase* (*get)();
  unsigned motors;
};
const Controller kControllers[] = {
    {"PointFoot", [] { return static_cast<kestsdk::ApiBase*>(kestsdk::PointFoot::getInstance()); },
     6},
    {"Wheellegged",
     [] { return static_cast<kestsdk::ApiBase*>(kestsdk::Wheellegged::getInstance()); }, 16},
};
const Controller kSimulators[] = {
    {"PointFootSim",
     [] { return static_cast<kestsdk::ApiBase*>(kestsdk::PointFootSim::getInstance()); }, 6},
    {"WheelleggedSim",
     [] { return static_cast<kestsdk::ApiBase*>(kestsdk::WheelleggedSim::getInstance()); }, 16},
};

// Each controller init prints this line first, before it checks the address, even when it then
// refuses.
std::string infoLine(const std::string& ip) { return "INFO: RobotIPAddress - \"" + ip + "\"\n"; }

TEST(ControllerInit, AnAddressOfTheWrongFormIsRefusedAndNamed) {
  // Each text fails the address form: three octets, empty, a letter, a trailing space, four
  // digits, letters, or a trailing newline.
  const char* const kTexts[] = {"10.192.1",   "",        "192.168.1.X", "192.168.1.2 ",
                                "1234.1.1.1", "a.b.c.d", "127.0.0.1\n"};
  for (const auto& robot : kControllers) {
    for (const char* text : kTexts) {
      SCOPED_TRACE(std::string(robot.name) + " '" + text + "'");
      const auto r = runInChild([&] { return robot.get()->init(text) ? 1 : 0; });

      // Exit code 0 means init returned false.
      EXPECT_TRUE(r.exited && r.exit_code == 0) << describe(r);
      EXPECT_EQ(r.out, infoLine(text) + "ERROR: Invalid robotIPAddress: \"" + text + "\"\n");
    }
  }
}

TEST(ControllerInit, ARobotOutsideTheHostsSubnetsIsRefused) {
  // 203.0.113.0/24 is reserved for documentation; 256.1.1.1 passes the form.
  const char* const kTexts[] = {"203.0.113.7", "256.1.1.1", "127.0.1.1", "127.00.0.1"};
  for (const auto& robot : kControllers) {
    for (const char* text : kTexts) {
      SCOPED_TRACE(std::string(robot.name) + " " + text);
      const auto r = runInChild([&] { return robot.get()->init(text) ? 1 : 0; });

      EXPECT_TRUE(r.exited && r.exit_code == 0) << describe(r);
      EXPECT_EQ(r.out,
                infoLine(text) + "ERROR: The robot(" + text + ") is not in the same subnet\n");
    }
  }
}

TEST(ControllerInit, SucceedsOnceOnLoopbackAndLimitsTheNodeToTheSubnet) {
  struct Case {
    const char* ip;
  };
  // Both addresses succeed, and both leave QUOR_IP_LIST as the address with its last part replaced
  // by x.
  const Case kCases[] = {{"127.0.0.1"}, {"127.0.0.x"}};
  for (const auto& robot : kControllers) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(robot.name) + " " + c.ip);
      const auto r = runInChild([&] {
        auto* sut = robot.get();
        CHILD_CHECK(sut->init(c.ip), 1);
        CHILD_CHECK(platform::getEnvOr("QUOR_IP_LIST") == "127.0.0.x", 2);
        CHILD_CHECK(!sut->init(c.ip), 3);
        // A third call from another thread must not block.
        std::atomic<int> third{-1};
        // If init blocked on another thread, join would never return and the child's time limit
        // would end it.
        std::thread([&] { third = sut->init("127.0.0.1") ? 1 : 0; }).join();
        return third.load() == 0 ? 0 : 4;
      });

      EXPECT_TRUE(r.exited && r.exit_code == 0) << describe(r);
      // One info line for each of the three calls, including the two refused ones.
      EXPECT_EQ(r.out, infoLine(c.ip) + infoLine(c.ip) + infoLine("127.0.0.1"));
    }
  }
}

// A refused address does not count as a start, so a later call with a good address still succeeds.
TEST(ControllerInit, CanBeRepeatedAfterABadAddress) {
  const auto r = runInChild([] {
    auto* sut = kestsdk::PointFoot::getInstance();
    CHILD_CHECK(!sut->init("10.192.1"), 1);
    CHILD_CHECK(!sut->init("203.0.113.7"), 2);
    return sut->init("127.0.0.1") ? 0 : 3;
  });

  EXPECT_TRUE(r.exited && r.exit_code == 0) << describe(r);
  EXPECT_EQ(r.out, infoLine("10.192.1") + "ERROR: Invalid robotIPAddress: \"10.192.1\"\n" +
                       infoLine("203.0.113.7") +
                       "ERROR: The robot(203.0.113.7) is not in the same subnet\n" +
                       infoLine("127.0.0.1"));
}

TEST(ControllerInit, AValidCommandIsSentOnceInitRan) {
  for (const auto& robot : kControllers) {
    SCOPED_TRACE(robot.name);
    const auto r = runInChild([&] {
      auto* sut = robot.get();
      CHILD_CHECK(sut->init("127.0.0.1"), 1);
      return sut->publishRobotCmd(commandFor(robot.motors, 1500000000ull)) ? 0 : 2;
    });

    EXPECT_TRUE(r.exited && r.exit_code == 0) << describe(r);
    // A command that is sent adds nothing to the output.
    EXPECT_EQ(r.out, infoLine("127.0.0.1"));
  }
}

// One vector of the wrong length at a time, then several: only the first in
// the order mode, tau, q, dq, Kd, Kp is named.
TEST(ControllerInit, ACommandOfTheWrongShapeIsRefusedNamingTheFirstBadVector) {
  struct Case {
    const char* what;
    void (*spoil)(kestsdk::RobotCmd&);
    const char* field;
    size_t size;
  };
  // The expected output is built in this order, so each case's error line must come out in the
  // same place.
  const Case kCases[] = {
      {"mode", [](kestsdk::RobotCmd& c) { c.mode.resize(5); }, "mode", 5},
      {"tau", [](kestsdk::RobotCmd& c) { c.tau.clear(); }, "tau", 0},
      {"q", [](kestsdk::RobotCmd& c) { c.q.resize(40); }, "q", 40},
      {"dq", [](kestsdk::RobotCmd& c) { c.dq.resize(1); }, "dq", 1},
      {"Kd", [](kestsdk::RobotCmd& c) { c.Kd.resize(2); }, "Kd", 2},
      {"Kp", [](kestsdk::RobotCmd& c) { c.Kp.resize(3); }, "Kp", 3},
      {"Kd and Kp",
       [](kestsdk::RobotCmd& c) {
         c.Kd.resize(5);
         c.Kp.resize(4);
       },
       "Kd", 5},
      {"all", [](kestsdk::RobotCmd& c) { c = kestsdk::RobotCmd(); }, "mode", 0},
      {"q and mode",
       [](kestsdk::RobotCmd& c) {
         c.q.resize(1);
         c.mode.resize(2);
       },
       "mode", 2},
  };
  for (const auto& robot : kControllers) {
    SCOPED_TRACE(robot.name);
    const auto r = runInChild([&] {
      auto* sut = robot.get();
      CHILD_CHECK(sut->init("127.0.0.1"), 1);
      for (const auto& c : kCases) {
        kestsdk::RobotCmd cmd = commandFor(robot.motors);
        c.spoil(cmd);
        CHILD_CHECK(!sut->publishRobotCmd(cmd), 2);
      }
      return 0;
    });

    std::string want = infoLine("127.0.0.1");
    for (const auto& c : kCases) {
      // For example, the first case on PointFoot gives "ERROR: RobotCmd mode size(5) !=
      // motorNumber(6)".
      want += "ERROR: RobotCmd " + std::string(c.field) + " size(" + std::to_string(c.size) +
              ") != motorNumber(" + std::to_string(robot.motors) + ")\n";
    }
    EXPECT_TRUE(r.exited && r.exit_code == 0) << describe(r);
    EXPECT_EQ(r.out, want);
  }
}

TEST(ControllerInit, ACommandOfTheOtherRobotsSizeIsRefused) {
  const auto r = runInChild([] {
    auto* sut = kestsdk::Wheellegged::getInstance();
    CHILD_CHECK(sut->init("127.0.0.1"), 1);
    // Wheellegged expects 16 motors, so a 6-motor command is refused at mode.
    return sut->publishRobotCmd(commandFor(6)) ? 2 : 0;
  });

  EXPECT_TRUE(r.exited && r.exit_code == 0) << describe(r);
  EXPECT_EQ(r.out, infoLine("127.0.0.1") + "ERROR: RobotCmd mode size(6) != motorNumber(16)\n");
}

// The node runs, but this class never had its own init: its command is
// refused and reported, not silently accepted.
TEST(ControllerInit, PublishingWithoutOwnInitIsRefusedEvenWhenTheNodeRuns) {
  const auto r = runInChild([] {
    CHILD_CHECK(kestsdk::PointFootSim::getInstance()->init("127.0.0.1"), 1);
    auto* sut = kestsdk::PointFoot::getInstance();
    // Ten refused commands must produce a single error line, as the expected output shows.
    for (int i = 0; i < 10; ++i) {
      CHILD_CHECK(!sut->publishRobotCmd(commandFor(6)), 2);
    }
    return 0;
  });

  EXPECT_TRUE(r.exited && r.exit_code == 0) << describe(r);
  EXPECT_EQ(r.out,
            "ERROR: Please check PointFoot::init() method is called within the main function.\n");
}

TEST(ControllerInit, BothControllerClassesCanStartInOneProcess) {
  const auto r = runInChild([] {
    CHILD_CHECK(kestsdk::PointFoot::getInstance()->init("127.0.0.1"), 1);
    CHILD_CHECK(kestsdk::Wheellegged::getInstance()->init("127.0.0.1"), 2);
    // Each controller accepts a command of its own size in the same process.
    CHILD_CHECK(kestsdk::Wheellegged::getInstance()->publishRobotCmd(commandFor(16)), 3);
    return kestsdk::PointFoot::getInstance()->publishRobotCmd(commandFor(6)) ? 0 : 4;
  });

  EXPECT_TRUE(r.exited && r.exit_code == 0) << describe(r);
}

TEST(SimulatorInit, SucceedsOnceSilentlyAndUsesTheAddressListUnchanged) {
  for (const auto& robot : kSimulators) {
    SCOPED_TRACE(robot.name);
    const auto r = runInChild([&] {
      auto* sut = robot.get();
      CHILD_CHECK(sut->init("127.0.0.1"), 1);
      // The simulator leaves the address list exactly as given, where the controllers replace the
      // last part.
      CHILD_CHECK(platform::getEnvOr("QUOR_IP_LIST") == "127.0.0.1", 2);
      CHILD_CHECK(!sut->init("127.0.0.1"), 3);
      CHILD_CHECK(sut->publishRobotStateForSim(stateFor(robot.motors, 5)), 4);
      // A default ImuData is accepted; only the state is checked for shape.
      return sut->publishImuDataForSim(kestsdk::ImuData()) ? 0 : 5;
    });

    EXPECT_TRUE(r.exited && r.exit_code == 0) << describe(r);
    EXPECT_EQ(r.out, "");
  }
}

TEST(SimulatorInit, AStateOfTheWrongShapeIsRefusedNamingTheFirstBadVector) {
  struct Case {
    void (*spoil)(kestsdk::RobotState&);
    const char* field;
    size_t size;
  };
  // States are checked in the order tau, q, dq, so tau and q both wrong names tau, and an empty
  // state names tau with size 0.
  const Case kCases[] = {
      {[](kestsdk::RobotState& s) { s.q.resize(5); }, "q", 5},
      {[](kestsdk::RobotState& s) {
         s.tau.resize(5);
         s.q.resize(5);
       },
       "tau", 5},
      {[](kestsdk::RobotState& s) { s.dq.resize(17); }, "dq", 17},
      {[](kestsdk::RobotState& s) { s = kestsdk::RobotState(); }, "tau", 0},
  };
  for (const auto& robot : kSimulators) {
    SCOPED_TRACE(robot.name);
    const auto r = runInChild([&] {
      auto* sut = robot.get();
      CHILD_CHECK(sut->init("127.0.0.1"), 1);
      for (const auto& c : kCases) {
        kestsdk::RobotState state = stateFor(robot.motors);
        c.spoil(state);
        CHILD_CHECK(!sut->publishRobotStateForSim(state), 2);
      }
      return 0;
    });

    std::string want;
    for (const auto& c : kCases) {
      want += "ERROR: RobotState " + std::string(c.field) + " size(" + std::to_string(c.size) +
              ") != motorNumber(" + std::to_string(robot.motors) + ")\n";
    }
    EXPECT_TRUE(r.exited && r.exit_code == 0) << describe(r);
    EXPECT_EQ(r.out, want);
  }
}

TEST(SimulatorInit, ASecondInitDoesNotBlockTheVisualisationSubscription) {
  const auto r = runInChild([] {
    auto* sut = kestsdk::PointFootSim::getInstance();
    CHILD_CHECK(sut->init("127.0.0.1"), 1);
    CHILD_CHECK(!sut->init("127.0.0.1"), 2);
    // Subscribing from another thread after a refused second init must return; otherwise join
    // hangs and the child's time limit ends it.
    std::thread([sut] {
      sut->subscribeRobotStateForVis([](const std::shared_ptr<const kestsdk::RobotState>&) {});
    }).join();
    return 0;
  });

  EXPECT_TRUE(r.exited && r.exit_code == 0) << describe(r);
  EXPECT_EQ(r.out, "");
}

// A shutdown ends the middleware for the rest of the process (freeing any
// RobotNative or JoystickNative runs one): every robot's first init after it
// says so in one line; a second init is refused as always, silently.
TEST(RobotInitAfterShutdown, IsRefusedWithOneLineNamingTheCause) {
  struct Case {
    const Controller* robot;
    bool controller;
    bool other_started_first;
  };
  // The last case shuts down after PointFootSim has started, then tries PointFoot.
  const Case kCases[] = {
      {&kControllers[0], true, false}, {&kControllers[1], true, false},
      {&kSimulators[0], false, false}, {&kSimulators[1], false, false},
      {&kControllers[0], true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.robot->name << (c.other_started_first ? " after a sim" : ""));
    const auto r = runInChild([&] {
      if (c.other_started_first) CHILD_CHECK(kestsdk::PointFootSim::getInstance()->init("127.0.0.1"), 1);
      quor::shutdown();
      auto* sut = c.robot->get();
      CHILD_CHECK(!sut->init("127.0.0.1"), 2);
      CHILD_CHECK(!sut->init("127.0.0.1"), 3);
      return 0;
    });

    // Controllers print the info line before each init and simulators print nothing; only the
    // first init after the shutdown adds an error line.
    const std::string info = c.controller ? infoLine("127.0.0.1") : "";
    EXPECT_TRUE(r.exited && r.exit_code == 0) << describe(r);
    EXPECT_EQ(r.out, info + "ERROR: " + c.robot->name +
                         "::init() refused: the middleware of this process was shut down and "
                         "cannot start again.\n" +
                         info);
  }
}

// A start-up that throws passes the exception on to the caller of init; the
// class then counts as started. No thread can be started by a user whose
// process limit is zero, which makes the start-up throw for certain.
TEST(RobotInitFailure, WhatTheStartUpThrowsReachesTheCaller) {
  // Changing to another user needs root.
  if (geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
  struct Case {
    const Controller* robot;
    bool controller;
  };
  const Case kCases[] = {{&kControllers[0], true},
                         {&kControllers[1], true},
                         {&kSimulators[0], false},
                         {&kSimulators[1], false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.robot->name);
    const auto r = runInChild([&] {
      // The group is changed first, because once the user is no longer root the group can no
      // longer be changed.
      CHILD_CHECK(setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0, 1);
      rlimit threads{};
      CHILD_CHECK(getrlimit(RLIMIT_NPROC, &threads) == 0, 2);
      const rlimit none{0, threads.rlim_max};
      CHILD_CHECK(setrlimit(RLIMIT_NPROC, &none) == 0, 3);
      auto* sut = c.robot->get();
      bool threw = false;
      try {
        sut->init("127.0.0.1");
      } catch (const std::system_error&) {
        threw = true;
      }
      // Threads again, for a second call and for the end of the process.
      CHILD_CHECK(setrlimit(RLIMIT_NPROC, &threads) == 0, 4);
      CHILD_CHECK(threw, 5);
      // The class already counts as started, so a second init must return false.
      return sut->init("127.0.0.1") ? 6 : 0;
    });

    const std::string info = c.controller ? infoLine("127.0.0.1") : "";
    EXPECT_TRUE(r.exited && r.exit_code == 0) << describe(r);
    // The exception adds no output: only the info lines of the two calls appear.
    EXPECT_EQ(r.out, info + info);
  }
}

}  // namespace
