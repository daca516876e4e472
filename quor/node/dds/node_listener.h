#pragma once
// The DDS node's participant listener: takes the library's discovery events
// of participants, topic readers and topic writers, keeps those of this
// process's domain id and records them in the discovery registries
// (quor/node/dds/discovery_registry.h).
//
// Participant names and topic keys carry "@" and the domain id when one is
// set; what precedes the first "@" is recorded. Topic keys are taken apart
// at "|": three parts (topic, type, MD5) are a topic's reader or writer;
// four parts whose second is "srv" are a service's response writer. Every
// other event (request topics, readers of response topics, other shapes)
// is dropped. Removals go by GUID alone, whatever the name says now.
//
// The library calls the listener on its own threads, several at a time.
#include <string>

#include <fastdds/rtps/builtin/data/ReaderProxyData.h>
#include <fastdds/rtps/builtin/data/WriterProxyData.h>
#include <fastrtps/participant/ParticipantListener.h>

namespace quor {

// The domain filter: `text` up to its first "@" when what follows that "@"
// equals the process's domain id byte for byte (so with no id set only a
// text ending in its first "@" passes that way), or `text` unchanged when it
// holds no "@" and no domain id is set. False: not of this domain.
bool acceptDomain(const std::string& text, std::string* accepted);

// One reader or writer event: adds (`discovered`) or removes the endpoint
// in the registry its key's shape and `is_reader` select.
void onEndpointDiscovery(const eprosima::fastrtps::rtps::ReaderProxyData& proxy, bool discovered,
                         bool is_reader);
void onEndpointDiscovery(const eprosima::fastrtps::rtps::WriterProxyData& proxy, bool discovered,
                         bool is_reader);

class NodeListener : public eprosima::fastrtps::ParticipantListener {
 public:
  ~NodeListener() override;
  // Discovered: the node enters the nodes registry under its bare name.
  // Removed or dropped (lease out): it leaves it.
  void onParticipantDiscovery(eprosima::fastrtps::Participant* participant,
                              eprosima::fastrtps::rtps::ParticipantDiscoveryInfo&& info) override;
  // A change of quality of service changes nothing; every event other than
  // a discovery removes.
  void onSubscriberDiscovery(eprosima::fastrtps::Participant* participant,
                             eprosima::fastrtps::rtps::ReaderDiscoveryInfo&& info) override;
  void onPublisherDiscovery(eprosima::fastrtps::Participant* participant,
                            eprosima::fastrtps::rtps::WriterDiscoveryInfo&& info) override;
};

// The listener the node gives its participant. Never destroyed: the library
// may report while the process ends.
NodeListener* nodeListener();

}  // namespace quor
