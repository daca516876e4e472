#include "platform/env.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/process.h"

namespace platform {

namespace {

// Constant-initialized, and never destroyed (its destructor does nothing):
// a line logged by a detached thread while static objects are torn down at
// exit still finds it, and no thread can be caught half-way through making
// it when the process forks.
std::mutex g_env_mutex;
std::atomic<uint64_t> g_version{0};

// A fork waits until no thread is inside the lock, and both processes go on
// with it free: a forked child, which has only the forking thread, never
// waits for good on a lock a thread of its parent held at the fork, and
// never reads an environment half changed. The child's readings are then
// its own: it may change its environment before its first log line.
void holdAcrossFork() { g_env_mutex.lock(); }
void freeInParent() { g_env_mutex.unlock(); }
void freeInChild() {
  g_env_mutex.unlock();
  g_version.fetch_add(1, std::memory_order_release);
}

// Registered while the library loads, before it can have a second thread.
const bool g_fork_handlers = aroundEveryFork(holdAcrossFork, freeInParent, freeInChild);

std::mutex& envMutex() {
  (void)g_fork_handlers;
  return g_env_mutex;
}

}  // namespace

bool getEnv(const std::string& name, std::string* value) {
  std::lock_guard<std::mutex> lock(envMutex());
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return false;
  if (value != nullptr) *value = v;
  return true;
}

std::string getEnvOr(const std::string& name, const std::string& fallback) {
  std::string v;
  return getEnv(name, &v) ? v : fallback;
}

bool setEnv(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(envMutex());
  const bool done = ::setenv(name.c_str(), value.c_str(), 1) == 0;
  g_version.fetch_add(1, std::memory_order_release);
  return done;
}

bool unsetEnv(const std::string& name) {
  std::lock_guard<std::mutex> lock(envMutex());
  const bool done = ::unsetenv(name.c_str()) == 0;
  g_version.fetch_add(1, std::memory_order_release);
  return done;
}

std::unique_lock<std::mutex> lockEnvironment() { return std::unique_lock<std::mutex>(envMutex()); }

uint64_t environmentVersion() { return g_version.load(std::memory_order_acquire); }

}  // namespace platform
