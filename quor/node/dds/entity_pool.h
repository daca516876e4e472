#pragma once
// The entity pool "quor_gpool": the one thread on which every library writer
// and reader of the process is created and removed, in posting order, and on
// which the final teardown of the library runs last. The DDS node makes a new
// pool on every initNode; endpoints reach the current one through here.
#include <functional>
#include <memory>
#include <shared_mutex>

namespace quor {

class ThreadPool;

// Name of the threads the DDS library starts (event, receive, asynchronous
// writer threads): they inherit the name of the thread that calls into the
// library, so every such call runs under this name.
constexpr const char* kLibraryThreadName = "quor_dds";

// The current entity pool, or null before the DDS node started.
std::shared_ptr<ThreadPool> entityPool();

// Replaces the current entity pool (the DDS node's initNode).
void setEntityPool(const std::shared_ptr<ThreadPool>& pool);

// Posts `task` on the current entity pool, where it runs under the library
// threads' name (the worker is "quor_gpool" again after it). Entity tasks are never dropped to
// bound the queue: a lost removal would leak a writer, a lost creation would
// leave an endpoint without one. False when there is no pool; a stopped pool
// accepts the call and runs nothing.
bool postEntityTask(const std::function<void()>& task);

// Held shared while a library writer or reader is used outside the entity
// pool (a write), and exclusively by the teardown that deletes every
// participant, so the teardown never deletes an entity in use. Never taken
// around user code.
std::shared_mutex& entityLock();

}  // namespace quor
