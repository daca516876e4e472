#include "quor/node/dds/entity_pool.h"

#include <mutex>

#include "platform/thread_names.h"
#include "quor/runtime/thread_pool.h"

namespace quor {

namespace {

// Guards the pool pointer only; never held while a task is scheduled.
std::mutex& poolMutex() {
  static std::mutex* const mutex = new std::mutex();
  return *mutex;
}

std::shared_ptr<ThreadPool>& currentPool() {
  // Never destroyed: endpoints torn down during process exit still post here.
  static auto* const pool = new std::shared_ptr<ThreadPool>();
  return *pool;
}

}  // namespace

std::shared_ptr<ThreadPool> entityPool() {
  std::lock_guard<std::mutex> lock(poolMutex());
  return currentPool();
}

void setEntityPool(const std::shared_ptr<ThreadPool>& pool) {
  std::shared_ptr<ThreadPool> old;
  {
    std::lock_guard<std::mutex> lock(poolMutex());
    old = currentPool();
    currentPool() = pool;
  }
  // `old` is released here, outside the lock; its destructor waits for its
  // running task.
}

bool postEntityTask(const std::function<void()>& task) {
  std::shared_ptr<ThreadPool> pool = entityPool();
  if (!pool) return false;
  pool->schedule(
      [task] {
        platform::ScopedThreadName library(kLibraryThreadName);
        task();
      },
      0);
  return true;
}

std::shared_mutex& entityLock() {
  static std::shared_mutex* const lock = new std::shared_mutex();
  return *lock;
}

}  // namespace quor
