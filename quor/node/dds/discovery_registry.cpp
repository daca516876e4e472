/*
 * Keeps four process-wide maps from GUID text to what was discovered, filled and emptied by the
 * add and remove functions and read by the list builders. Every function reaches the same
 * heap-held Registries instance and holds its recursive mutex for the whole access. The add and
 * remove templates choose the map through a pointer to member, so one body serves all four
 * registries. Keys come from guidText, so two GUIDs with equal text share one entry.
 */
#include "quor/node/dds/discovery_registry.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "quor/node/list_text.h"

namespace quor {

namespace {

// The one mutex guards all four maps; no function here calls out while holding it.
struct Registries {
  std::recursive_mutex mutex;
  std::map<std::string, std::string> nodes;
  std::map<std::string, DiscoveredTopic> publishers;
  std::map<std::string, DiscoveredTopic> subscribers;
  std::map<std::string, DiscoveredTopic> services;
};

Registries& registries() {
  // Never destroyed: the library's discovery threads may still report while
  // the process ends.
  static Registries* const instance = new Registries();
  return *instance;
}

// The key is built before the lock is taken; emplace leaves an entry already under the key
// unchanged, so a repeated add keeps the first record.
template <class Value>
void addEntry(std::map<std::string, Value> Registries::*registry, const GUID_t& guid, const Value& value) {
  const std::string key = guidText(guid);
  Registries& r = registries();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  (r.*registry).emplace(key, value);
}

// Erasing an absent key does nothing, so removing an unknown or already removed GUID changes no
// map.
template <class Value>
void removeEntry(std::map<std::string, Value> Registries::*registry, const GUID_t& guid) {
  const std::string key = guidText(guid);
  Registries& r = registries();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  (r.*registry).erase(key);
}

// The set drops duplicate lines and orders them byte-wise, so a topic with several writers gives
// one line.
void collectTopicLines(const std::map<std::string, DiscoveredTopic>& registry, std::set<std::string>& lines) {
  for (const auto& entry : registry) {
    lines.insert(topicListLine(entry.second.topic, entry.second.type, entry.second.md5));
  }
}

}  // namespace

std::string guidText(const GUID_t& guid) {
  std::string text;
  char piece[4];
  // Each prefix byte ends with '.', so the dot between prefix and entity id comes from this loop
  // and the entity loop only puts dots between its own bytes.
  for (const auto byte : guid.guidPrefix.value) {
    // The cast keeps the byte within 0..255, so at most two digits plus the terminator fit the
    // four-byte piece.
    std::snprintf(piece, sizeof(piece), "%02x", static_cast<unsigned>(byte));
    text += piece;
    text += '.';
  }
  for (size_t i = 0; i < sizeof(guid.entityId.value); ++i) {
    if (i > 0) text += '.';
    std::snprintf(piece, sizeof(piece), "%x", static_cast<unsigned>(guid.entityId.value[i]));
    text += piece;
  }
  return text;
}

void addNodeInfo(const GUID_t& guid, const std::string& name) { addEntry(&Registries::nodes, guid, name); }
void addPublisherInfo(const GUID_t& guid, const DiscoveredTopic& record) {
  addEntry(&Registries::publishers, guid, record);
}
void addSubscriberInfo(const GUID_t& guid, const DiscoveredTopic& record) {
  addEntry(&Registries::subscribers, guid, record);
}
void addServiceInfo(const GUID_t& guid, const DiscoveredTopic& record) {
  addEntry(&Registries::services, guid, record);
}

void removeNodeInfo(const GUID_t& guid) { removeEntry(&Registries::nodes, guid); }
void removePublisherInfo(const GUID_t& guid) { removeEntry(&Registries::publishers, guid); }
void removeSubscriberInfo(const GUID_t& guid) { removeEntry(&Registries::subscribers, guid); }
void removeServiceInfo(const GUID_t& guid) { removeEntry(&Registries::services, guid); }

std::string localNodeList() {
  Registries& r = registries();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  std::string lines;
  for (const auto& entry : r.nodes) lines += nodeListLine(entry.second);
  return nodeListHeader(r.nodes.size()) + lines;
}

// Both flags false gives an empty text; a line found among both publishers and subscribers appears
// once, since both go into one set.
std::string localTopicList(bool publishers, bool subscribers) {
  Registries& r = registries();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  std::set<std::string> lines;
  if (publishers) collectTopicLines(r.publishers, lines);
  if (subscribers) collectTopicLines(r.subscribers, lines);
  std::string text;
  for (const std::string& line : lines) text += line;
  return text;
}

std::string localServiceList() {
  Registries& r = registries();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  std::set<std::string> lines;
  for (const auto& entry : r.services) {
    lines.insert(serviceListLine(entry.second.topic, entry.second.type, entry.second.md5));
  }
  // The header counts distinct lines, not entries: two servers of one service with the same type
  // and MD5 count once.
  std::string text = serviceListHeader(lines.size());
  for (const std::string& line : lines) text += line;
  return text;
}

}  // namespace quor
