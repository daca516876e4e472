/*
 * Keeps the process-wide in-process registry: a map from topic key to one shared entry with its
 * two signals, guarded by a single mutex, plus a count of clears. Creation and lookup run under
 * that mutex, and getOrCreate hands back the existing entry, so every endpoint of a key shares the
 * same signals. A clear swaps the whole map out under the lock and bumps the count. The mutex, map
 * and counter are heap objects that are never freed.
 */
#include "quor/node/intra_process.h"

#include "quor/node/publisher.h"

namespace quor {

namespace {

// The entry's topic name is what topicOfKey gives for the key, not the key itself.
quor_msgs::TopicInfo entryInfo(const std::string& key, const std::string& type,
                               const std::string& md5) {
  quor_msgs::TopicInfo info;
  info.topic_name = topicOfKey(key);
  info.message_type = type;
  info.md5sum = md5;
  return info;
}

// Counts the clears of the registry; written under the registry mutex.
std::atomic<uint64_t>& generation() {
  // Never freed, like the mutex and the registry, so the count can still be read during process
  // exit.
  static auto* const count = new std::atomic<uint64_t>(0);
  return *count;
}

}  // namespace

NodeIntraProcess::NodeIntraProcess(const quor_msgs::TopicInfo& topic_info)
    : info(topic_info),
      message_signal(std::make_shared<MessageSignal>()),
      raw_signal(std::make_shared<RawSignal>()) {}

bool isServiceKey(const std::string& key) {
  // Matches the marks anywhere in the key, not only at its end.
  return key.find("|svc") != std::string::npos || key.find("|srv") != std::string::npos;
}

std::mutex& intraProcessMutex() {
  // Never destroyed: endpoints torn down during process exit still lock it.
  static std::mutex* const mutex = new std::mutex();
  return *mutex;
}

std::map<std::string, std::shared_ptr<NodeIntraProcess>>& intraProcessRegistry() {
  static auto* const registry = new std::map<std::string, std::shared_ptr<NodeIntraProcess>>();
  return *registry;
}

std::shared_ptr<NodeIntraProcess> getOrCreateIntraProcessLocked(const std::string& key,
                                                                const std::string& type,
                                                                const std::string& md5) {
  // Service keys never get an entry, so the registry holds topic keys only.
  if (isServiceKey(key)) return nullptr;
  auto& registry = intraProcessRegistry();
  auto it = registry.find(key);
  // An existing entry comes back unchanged: type and md5 from later callers are ignored, so the
  // entry keeps its first creator's info.
  if (it != registry.end()) return it->second;
  auto entry = std::make_shared<NodeIntraProcess>(entryInfo(key, type, md5));
  registry.emplace(key, entry);
  return entry;
}

std::shared_ptr<NodeIntraProcess> getOrCreateIntraProcess(const std::string& key,
                                                          const std::string& type,
                                                          const std::string& md5) {
  // Checked again before locking so service keys return null without taking the mutex.
  if (isServiceKey(key)) return nullptr;
  std::lock_guard<std::mutex> lock(intraProcessMutex());
  return getOrCreateIntraProcessLocked(key, type, md5);
}

std::shared_ptr<NodeIntraProcess> findIntraProcess(const std::string& key) {
  std::lock_guard<std::mutex> lock(intraProcessMutex());
  auto& registry = intraProcessRegistry();
  auto it = registry.find(key);
  return it == registry.end() ? nullptr : it->second;
}

std::shared_ptr<NodeIntraProcess> registerIntraProcess(const std::string& key,
                                                       const std::string& type,
                                                       const std::string& md5) {
  return getOrCreateIntraProcess(key, type, md5);
}

void clearIntraProcess() {
  // The entries die outside the lock: a signal's functions may hold the last
  // reference to something whose teardown takes the registry mutex.
  std::map<std::string, std::shared_ptr<NodeIntraProcess>> old;
  {
    std::lock_guard<std::mutex> lock(intraProcessMutex());
    old.swap(intraProcessRegistry());
    // Bumped under the same lock as the swap, so anyone who sees the emptied map under the mutex
    // also sees the new count.
    generation().fetch_add(1);
  }
}

uint64_t intraProcessGeneration() { return generation().load(); }

}  // namespace quor
