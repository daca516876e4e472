#pragma once
// Runs a piece of code with log lines shown on the console and returns what
// it printed, so a test can look for the system's log texts.
#include <gtest/gtest.h>

#include <string>

#include "platform/env.h"
#include "quor/runtime/log.h"

namespace agenttest {

template <typename Fn>
std::string screenLog(Fn&& fn) {
  // Through the library, whose log reads the variable again after a
  // change it made.
  platform::setEnv("QUOR_LOG_SCREEN", "1");
  quor::set_quor_log_level(1);
  testing::internal::CaptureStdout();
  fn();
  const std::string out = testing::internal::GetCapturedStdout();
  platform::unsetEnv("QUOR_LOG_SCREEN");
  return out;
}

}  // namespace agenttest
