#pragma once
// Signals the middleware handles, by name. The numbers are the host's own.
#include <csignal>

namespace platform {

// In the order start-up installs its handler for them.
constexpr int kHandledSignals[] = {SIGTERM, SIGSEGV, SIGABRT, SIGILL, SIGFPE, SIGINT};

}  // namespace platform
