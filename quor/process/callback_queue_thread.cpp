#include "quor/process/callback_queue_thread.h"

#include <memory>
#include <thread>

#include "platform/process.h"
#include "quor/node/process_node.h"
#include "quor/process/shutdown.h"
#include "quor/runtime/callback_queue.h"
#include "quor/runtime/contain.h"
#include "quor/runtime/time.h"

namespace quor {
namespace detail {

namespace {

void callbackQueueLoop(tf::CallbackQueuePtr queue) {
  platform::setThreadName("quor_cbqueue");
  const Duration pass(0, 200000000);
  double last_statistics = 0.0;
  // One pass: serve the queue, then publish the statistics when due.
  const auto serve = [&queue, &pass, &last_statistics] {
    const Time wall = Time::WallTime();
    const double t = wall.sec + wall.nsec * 1e-9;
    queue->runAvailable(pass);
    if (shutdownStarted()) return;
    // A disabled queue returns at once: rest for a pass instead of turning.
    if (!queue->isEnabled()) pass.wallSleep();
    const double diff = t - last_statistics;
    if (diff >= 3.0 || diff <= -3.0 || last_statistics > t) {
      last_statistics = t;
      nh()->publishTopicStatisticsInfo();
    }
  };
  // A shutdown disables the queue first and takes the node down after:
  // from its start there is nothing left to serve and no statistics of a
  // node that is going down to publish, so the thread ends then.
  while (!shutdownStarted()) {
    // A clock outside its range must not end the process from this thread;
    // the next pass tries again.
    runContained(serve, [&pass](const char*) { pass.wallSleep(); });
  }
}

}  // namespace

void startCallbackQueueThread() {
  auto queue = std::make_shared<tf::CallbackQueue>(true);
  tf::setProcessQueue(queue);
  std::thread(callbackQueueLoop, std::move(queue)).detach();
}

}  // namespace detail
}  // namespace quor
