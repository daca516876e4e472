#pragma once
// The node's participant crosses quor/node as an opaque ParticipantHandle;
// only the DDS node turns it back into the library's participant.
#include "quor/node/node_handle_base.h"

namespace eprosima {
namespace fastrtps {
class Participant;
}  // namespace fastrtps
}  // namespace eprosima

namespace quor {

inline eprosima::fastrtps::Participant* libraryParticipant(ParticipantHandle* handle) {
  return reinterpret_cast<eprosima::fastrtps::Participant*>(handle);
}

inline ParticipantHandle* participantHandle(eprosima::fastrtps::Participant* participant) {
  return reinterpret_cast<ParticipantHandle*>(participant);
}

}  // namespace quor
