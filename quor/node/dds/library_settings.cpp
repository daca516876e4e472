#include "quor/node/dds/library_settings.h"

#include <mutex>
#include <string>

#include <fastrtps/Domain.h>

#include "platform/env.h"
#include "platform/thread_names.h"
#include "quor/node/dds/entity_pool.h"

namespace quor {

namespace {

void carryOver(const char* system_name, const char* library_name) {
  std::string value;
  if (platform::getEnv(system_name, &value) && !value.empty()) {
    platform::setEnv(library_name, value);
  } else {
    platform::unsetEnv(library_name);
  }
}

}  // namespace

void prepareLibrarySettings() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Loading profiles may start the library's log thread.
    platform::ScopedThreadName library(kLibraryThreadName);
    carryOver("QUOR_FASTRTPS_DEFAULT_PROFILES_FILE", kLibraryProfilesVariable);
    carryOver("QUOR_DISCOVERY_SERVER", kLibraryDiscoveryServerVariable);
    // The library's own default file is never read; the system's default
    // file is loaded below in its place.
    platform::setEnv(kLibrarySkipDefaultVariable, "1");
    // The first query loads the named file (the library reads it under its
    // own name now); the default file follows, so its default profiles win
    // as the library's own default file would.
    eprosima::fastrtps::ParticipantAttributes attributes;
    eprosima::fastrtps::Domain::getDefaultParticipantAttributes(attributes);
    std::string skip;
    const bool skip_default = platform::getEnv("QUOR_SKIP_DEFAULT_XML_FILE", &skip) && skip == "1";
    if (!skip_default) {
      // A missing default file is not an error.
      eprosima::fastrtps::Domain::loadXMLProfilesFile(kDefaultProfilesFile);
    }
  });
}

}  // namespace quor
