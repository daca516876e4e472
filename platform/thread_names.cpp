#include "platform/thread_names.h"

#include <dirent.h>
#include <pthread.h>

#include <cstdlib>
#include <fstream>

#include "platform/process.h"

namespace platform {

std::string threadName() {
  // The kernel keeps 15 characters and the terminating zero.
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0) return std::string();
  return name;
}

std::vector<std::pair<int, std::string>> processThreadNames() {
  std::vector<std::pair<int, std::string>> threads;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return threads;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    // A thread that ended since the listing has no name left to read.
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (!std::getline(comm, name)) continue;
    threads.emplace_back(std::atoi(entry->d_name), name);
  }
  ::closedir(tasks);
  return threads;
}

ScopedThreadName::ScopedThreadName(const std::string& name) : previous_(threadName()) {
  setThreadName(name);
}

ScopedThreadName::~ScopedThreadName() {
  if (!previous_.empty()) setThreadName(previous_);
}

}  // namespace platform
