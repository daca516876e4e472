#pragma once
// The signal handling start-up installs on request: the handler only posts
// the signal, and a watcher thread ("quor_signal") runs the sequence where
// logging, the user's callback and shutdown are safe to call.
#include <functional>

namespace quor {
namespace detail {

// Installs the handlers for every handled signal and starts the watcher
// (once). `on_signal` runs on the watcher before shutdown; with it, ending
// the process after a signal is the callback's business. Without it, and
// after a fault in any case, the process ends by the signal whatever main
// does meanwhile: spin does not return, and an exit() waits for the
// watcher's work and then ends the process by the signal.
void installSignalHandlers(std::function<void()> on_signal);

}  // namespace detail
}  // namespace quor
