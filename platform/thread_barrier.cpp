#include "platform/thread_barrier.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

long membarrier(int command) { return syscall(__NR_membarrier, command, 0, 0); }

// The expedited barrier of this process's own threads: it interrupts only
// the processors running them. It must be registered once before use.
bool registered() {
  static const bool ok = membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
  return ok;
}

}  // namespace

bool barrierOnAllThreads() { return registered() && membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0; }

}  // namespace platform
