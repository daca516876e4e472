#pragma once
// A named pool of detached worker threads running queued tasks.
//
// Each schedule call gives the bound of the queue (1 or more: that bound;
// -1: 10000; 0 or below -1: none); a full queue drops its oldest task to make
// room, so a slow consumer loses stale work instead of blocking producers
// such as the threads of the DDS library. A task may also say how many bytes
// it holds while it waits, and the caller how many may wait in all: a queue
// of large payloads then drops its oldest ones beyond that too, so a flood
// cannot pile up memory. Workers are never joined:
// wait_completed is the only way to wait for them, and a worker that outlives
// its pool object still finds the pool's shared state alive.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quor/runtime/export.h"

namespace quor {

class QUOR_EXPORT ThreadPool {
 public:
  // Starts `threads` detached workers named `name`; none when threads <= 0.
  ThreadPool(int threads, const std::string& name);
  // Stops the pool, drops pending tasks and waits up to 3 s for running ones,
  // unless a shutdown has waited for them already.
  ~ThreadPool();

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Appends `task`, dropping the oldest pending tasks while the queue is at
  // its bound. Does nothing once the pool is stopped.
  void schedule(const std::function<void()>& task, int max_queue);
  // The same for a task that holds `bytes` while it waits: the oldest
  // pending tasks are also dropped while the ones left and this one would
  // hold more than `max_bytes` together (this one is kept, whatever its
  // size). Returns how many were dropped for the bytes: the count bound is
  // the queue working as meant, the byte bound a producer outrunning it.
  size_t schedule(const std::function<void()>& task, int max_queue, size_t bytes, size_t max_bytes);
  // Drops every pending task.
  void clear();
  // Stops the pool for good, drops pending tasks and waits up to `timeout_s`
  // seconds for the tasks in progress.
  void shutdown(int timeout_s);
  // Waits up to `timeout_s` seconds until no worker is busy. A worker counts
  // as busy while it waits for a task too, so on a running pool with workers
  // this waits the whole time and then warns.
  void wait_completed(int timeout_s);
  // Stops every pool of `pools` for good, drops their pending tasks and
  // waits for their tasks in progress within one bound of `timeout_s`
  // seconds for all of them together; each pool still busy then warns as
  // wait_completed does.
  static void shutdownAll(const std::vector<std::shared_ptr<ThreadPool>>& pools, int timeout_s);
  // Lets go of `pool` on its own worker, after the task in progress and the
  // ones queued before: for a caller that must not wait for the task in
  // progress, because that task may itself be waiting for the caller. A pool
  // freed by its own worker does not wait for itself.
  static void releaseOnOwnWorker(std::shared_ptr<ThreadPool> pool);

  // The two warnings of a wait that outlasted `timeout_s` seconds for the
  // pool (or topic) `name`: the WARN record and the console line. Also given
  // by waits that go on after it (a subscriber's teardown).
  static void reportBlocked(const std::string& name, int timeout_s);

  // Number of pending tasks (a snapshot).
  unsigned int size();
  bool empty();

 private:
  // What the workers share with the pool object; it lives as long as the
  // longest of them.
  struct State;

  static std::function<void()> take(State& state);
  // Drops every pending task of `state` and wakes its workers.
  static void clearState(State& state);
  // Stops the pools of `states` for good, drops their pending tasks and
  // waits for their tasks in progress within one bound.
  static void stopAndWait(const std::vector<State*>& states, int timeout_s);
  // Waits up to `timeout_s` seconds until no pool of `states` is busy, then
  // warns for each one still busy.
  static void waitIdle(const std::vector<State*>& states, int timeout_s);
  static void thread_loop(const std::shared_ptr<State>& state, int index);

  std::shared_ptr<State> state_;
};

}  // namespace quor
