#pragma once
// The thread that drains the process-wide callback queue ("quor_cbqueue")
// and publishes the node's topic statistics every 3 s; it ends when shutdown
// begins.
namespace quor {
namespace detail {

// Creates the process queue, publishes it to the runtime and starts the
// thread. Once per process.
void startCallbackQueueThread();

}  // namespace detail
}  // namespace quor
