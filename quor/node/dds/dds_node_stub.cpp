// Stand-in for the DDS node until it exists: a plain node handle that never
// starts (ok() is false). Removed when the real DDS node lands.
#include "quor/node/node_handle_base.h"

namespace quor {

NodeHandleBase* ddsNodeHandle() {
  // Never destroyed: detached threads may still reach it during exit.
  static NodeHandleBase* const handle = new NodeHandleBase();
  return handle;
}

}  // namespace quor
