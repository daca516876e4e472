// A thread ended from inside a subscriber's function (pthread_exit, or the
// Python interpreter ending a thread that wants it while it finalises)
// unwinds through the delivery code. The delivery code must let that unwind
// pass: swallowing it aborts the process ("exception not rethrown").
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <memory>
#include <string>

#include "quor/msgs/std_msgs/string.h"
#include "quor/node/intra_process.h"
#include "quor/node/subscriber.h"
#include "tests/quor/node/subscriber_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/process_probe.h"

namespace {

using quor::std_msgs::String;
using testsupport::runOnThreadThatMayEnd;

void endThisThread() { pthread_exit(nullptr); }

TEST(ForcedUnwind, PassesThroughDeliveriesToTheEndOfTheThread) {
  struct Case {
    const char* label;
    std::function<void()> deliver;  // delivers once to a function that ends its thread
  };
  const Case kCases[] = {
      {"subscriber callback",
       [] {
         auto sub = std::make_shared<quor::Subscriber<String, void>>(
             "unwind", [](const std::shared_ptr<const String>&) { endThisThread(); });
         auto state = sub->deliveryState();
         auto payload = subtest::payloadOf(subtest::text("x"), "caller");
         runOnThreadThatMayEnd([&] { quor::deliverPayload(*state, payload.data(), static_cast<int>(payload.size())); });
       }},
      {"in-process signal",
       [] {
         quor::Signals2<int> signal;
         const int id = signal.connect([](int) { endThisThread(); });
         runOnThreadThatMayEnd([&] { signal.emit(1); });
         // The ended call does not count as in progress any more.
         signal.waitForCalls(id);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);

    auto r = testsupport::runInChild(
        [&c] {
          c.deliver();
          return 0;
        },
        std::chrono::seconds(30));

    subtest::expectChildPassed(r);
  }
}

}  // namespace
