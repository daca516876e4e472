/*
 * Runs a class's start-up at most once. startOnce sets done_ under the mutex before any work, so a
 * later or racing caller returns false at once. It then puts the address list in the environment,
 * starts the node and runs the caller's attach. startWorker registers a shutdown hook before it
 * starts the detached loop, so the end of the node wakes a worker that is waiting.
 */
#include "kestsdk/robot_start.h"

#include <thread>
#include <utility>

#include "kestsdk/console.h"
#include "kestsdk/latest_sample.h"
#include "platform/env.h"
#include "platform/process.h"
#include "quor/process/init.h"
#include "quor/process/shutdown.h"
#include "quor/runtime/log.h"

namespace kestsdk {

bool RobotStart::startOnce(const std::string& ip_list, const std::function<void()>& attach) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked and set under one lock, so only one caller gets past this line.
    if (done_.load()) return false;
    done_.store(true);
  }
  // Start-up does nothing once the middleware went down (freeing any
  // RobotNative or JoystickNative takes it down): say why nothing will run.
  if (quor::detail::shutdownStarted()) {
    printFormatted(
        "ERROR: %s::init() refused: the middleware of this process was shut down and cannot "
        "start again.\n",
        class_name_);
    return false;
  }
  quor::set_quor_log_level(0);
  platform::setEnv("QUOR_IP_LIST", ip_list);
  quor::init(class_name_, {}, quor::NODE_DDS, "127.0.0.1", true);
  attach();
  return quor::nh()->ok();
}

void RobotStart::reportMissingInit(quor::ThrottledReport* throttle) const {
  if (throttle->due()) {
    printFormatted("ERROR: Please check %s::init() method is called within the main function.\n",
                   class_name_);
  }
}

void RobotStart::startWorker(const char* name, WorkerWake* wake, std::function<void()> step) {
  quor::addShutdownHook([wake] { wake->notify(); });
  std::thread([name, wake, step = std::move(step)] {
    platform::setThreadName(name);
    // ok() is read again after each step, so the loop ends on the first wake after the node stops.
    while (quor::nh()->ok()) {
      wake->wait();
      step();
    }
  }).detach();
}

}  // namespace kestsdk
