#include "quor/node/dds/library_objects.h"

#include <fastdds/dds/log/Log.hpp>

namespace quor {

void createLibraryObjects() {
  // The library's log: its thread starts with the first entry (the node's
  // start logs some), and tearing it down waits for that thread. Asking for
  // the verbosity makes the object and starts nothing.
  (void)eprosima::fastdds::dds::Log::GetVerbosity();
}

}  // namespace quor
