#pragma once
// The DDS library reads its profiles file, its skip switch and its
// discovery-server list from environment names of its own, and its default
// profiles file under its own name. The system's settings are QUOR_ ones:
//   QUOR_FASTRTPS_DEFAULT_PROFILES_FILE  a profiles file to load
//   QUOR_SKIP_DEFAULT_XML_FILE           1: skip the default profiles file
//   QUOR_DISCOVERY_SERVER                discovery servers to be a client of
//   "QUOR_DEFAULT_FASTRTPS_PROFILES.xml" the default profiles file, in the
//                                        working directory
// prepareLibrarySettings carries them over before the library first looks
// (its first default-attribute query or participant), so the library
// behaves as if it read the system's names instead of its own.

namespace quor {

// The library's own names, overwritten (or removed when the system's
// setting is absent).
constexpr const char* kLibraryProfilesVariable = "FASTRTPS_DEFAULT_PROFILES_FILE";
constexpr const char* kLibrarySkipDefaultVariable = "SKIP_DEFAULT_XML_FILE";
constexpr const char* kLibraryDiscoveryServerVariable = "ROS_DISCOVERY_SERVER";
constexpr const char* kDefaultProfilesFile = "QUOR_DEFAULT_FASTRTPS_PROFILES.xml";

// Once per process: carries the settings over and loads the profiles files
// (the named one first, then the default one, whose default profiles win as
// they would in the library). Later calls do nothing.
void prepareLibrarySettings();

}  // namespace quor
