// Thread names: a thread started under a scoped name inherits it, the
// caller gets its own name back, and the process listing shows both.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/thread_names.h"

namespace {

// Looks the thread up in the process listing by its id; an id that is not listed gives an empty
// name.
std::string nameOfThread(int tid) {
  for (const auto& thread : platform::processThreadNames()) {
    if (thread.first == tid) return thread.second;
  }
  return std::string();
}

// The child is started while the scoped name is in force, but it is inspected only after the scope
// has ended and restored the caller's name.
TEST(ThreadNames, ThreadStartedUnderAScopedNameKeepsItAndTheCallerGetsItsNameBack) {
  platform::setThreadName("test_caller");
  std::atomic<int> child_tid{0};
  std::atomic<bool> release{false};
  std::thread child;

  {
    platform::ScopedThreadName sut("library_call");
    EXPECT_EQ(platform::threadName(), "library_call");
    // The child keeps running until it is released, so it is still present in the listing when its
    // name is checked.
    child = std::thread([&] {
      child_tid = platform::threadId();
      for (int i = 0; i < 10000 && !release.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  // This waits up to about 10 s, in 1 ms steps, for the child to publish its id, because checking
  // before then would look up id 0.
  for (int i = 0; i < 10000 && child_tid.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  EXPECT_EQ(platform::threadName(), "test_caller");
  EXPECT_EQ(nameOfThread(platform::threadId()), "test_caller");
  ASSERT_NE(child_tid.load(), 0);
  EXPECT_EQ(nameOfThread(child_tid.load()), "library_call");
  // The release comes only after every check, since a child that had already exited would no
  // longer be listed.
  release = true;
  child.join();
}

TEST(ThreadNames, OverlongNamesAreCutToWhatTheKernelKeeps) {
  platform::setThreadName("test_caller");
  {
    platform::ScopedThreadName sut("a_name_of_twenty_chars");
    // The requested name is 22 characters long and is cut to its first 15.
    EXPECT_EQ(platform::threadName(), "a_name_of_twent");
  }
  EXPECT_EQ(platform::threadName(), "test_caller");
}

}  // namespace
