#include "quor/node/intra_process.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <thread>

#include "quor/node/publisher.h"
#include "quor/runtime/time.h"

namespace quor {

namespace detail {

namespace {

struct CallSite {
  const void* signal;
  int id;
  bool operator==(const CallSite& other) const {
    return signal == other.signal && id == other.id;
  }
};

struct ThreadCalls {
  // Innermost last; a function may be entered again by the same thread.
  std::vector<CallSite> inside;
  bool waiting = false;
  CallSite waits_for{nullptr, 0};
};

using CallTable = std::map<std::thread::id, ThreadCalls>;

// Guards the table; a leaf lock (a signal's table lock may be held around
// it, nothing is taken inside it).
std::mutex& callMutex() {
  // Never destroyed: deliveries may still run while the process exits.
  static std::mutex* const mutex = new std::mutex();
  return *mutex;
}

CallTable& callTable() {
  static auto* const table = new CallTable();
  return *table;
}

bool isInside(const ThreadCalls& calls, const CallSite& site) {
  return std::find(calls.inside.begin(), calls.inside.end(), site) != calls.inside.end();
}

// Whether `thread`, directly or through the threads it waits for, waits for a
// call `self` is inside. Expects the call mutex.
bool waitsFor(const CallTable& table, std::thread::id thread, std::thread::id self,
              std::set<std::thread::id>& seen) {
  if (!seen.insert(thread).second) return false;
  auto it = table.find(thread);
  if (it == table.end() || !it->second.waiting) return false;
  const CallSite wanted = it->second.waits_for;
  for (const auto& other : table) {
    if (other.first == thread || !isInside(other.second, wanted)) continue;
    if (other.first == self || waitsFor(table, other.first, self, seen)) return true;
  }
  return false;
}

// Whether some thread other than `self` is inside `site` and would leave it
// without `self` going on first. Expects the call mutex.
bool mustWaitFor(const CallTable& table, const CallSite& site, std::thread::id self) {
  for (const auto& other : table) {
    if (other.first == self || !isInside(other.second, site)) continue;
    std::set<std::thread::id> seen;
    if (!waitsFor(table, other.first, self, seen)) return true;
  }
  return false;
}

void forgetIfIdle(CallTable& table, CallTable::iterator it) {
  if (it->second.inside.empty() && !it->second.waiting) table.erase(it);
}

}  // namespace

void enterCall(const void* signal, int id) {
  std::lock_guard<std::mutex> lock(callMutex());
  callTable()[std::this_thread::get_id()].inside.push_back(CallSite{signal, id});
}

void leaveCall(const void* signal, int id) {
  std::lock_guard<std::mutex> lock(callMutex());
  CallTable& table = callTable();
  auto it = table.find(std::this_thread::get_id());
  if (it == table.end()) return;
  auto& inside = it->second.inside;
  auto call = std::find(inside.rbegin(), inside.rend(), CallSite{signal, id});
  if (call != inside.rend()) inside.erase(std::next(call).base());
  forgetIfIdle(table, it);
}

void waitForCalls(const void* signal, int id) {
  const CallSite site{signal, id};
  const std::thread::id self = std::this_thread::get_id();
  const Duration pause(0, 1000000);
  std::unique_lock<std::mutex> lock(callMutex());
  CallTable& table = callTable();
  while (mustWaitFor(table, site, self)) {
    // Marked as waiting in the same hold of the lock as the test, so of two
    // threads about to wait for each other the second sees the first.
    ThreadCalls& mine = table[self];
    mine.waiting = true;
    mine.waits_for = site;
    lock.unlock();
    pause.wallSleep();
    lock.lock();
  }
  auto it = table.find(self);
  if (it != table.end()) {
    it->second.waiting = false;
    forgetIfIdle(table, it);
  }
}

}  // namespace detail

namespace {

quor_msgs::TopicInfo entryInfo(const std::string& key, const std::string& type,
                               const std::string& md5) {
  quor_msgs::TopicInfo info;
  info.topic_name = topicOfKey(key);
  info.message_type = type;
  info.md5sum = md5;
  return info;
}

}  // namespace

NodeIntraProcess::NodeIntraProcess(const quor_msgs::TopicInfo& topic_info)
    : info(topic_info),
      message_signal(std::make_shared<MessageSignal>()),
      raw_signal(std::make_shared<RawSignal>()) {}

bool isServiceKey(const std::string& key) {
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
  if (isServiceKey(key)) return nullptr;
  auto& registry = intraProcessRegistry();
  auto it = registry.find(key);
  if (it != registry.end()) return it->second;
  auto entry = std::make_shared<NodeIntraProcess>(entryInfo(key, type, md5));
  registry.emplace(key, entry);
  return entry;
}

std::shared_ptr<NodeIntraProcess> getOrCreateIntraProcess(const std::string& key,
                                                          const std::string& type,
                                                          const std::string& md5) {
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

void registerIntraProcess(const std::string& key, const std::string& type,
                          const std::string& md5) {
  getOrCreateIntraProcess(key, type, md5);
}

void clearIntraProcess() {
  // The entries die outside the lock: a signal's functions may hold the last
  // reference to something whose teardown takes the registry mutex.
  std::map<std::string, std::shared_ptr<NodeIntraProcess>> old;
  {
    std::lock_guard<std::mutex> lock(intraProcessMutex());
    old.swap(intraProcessRegistry());
  }
}

}  // namespace quor
