#include "platform/env.h"

#include <cstdlib>
#include <mutex>

namespace platform {

namespace {
std::mutex& envMutex() {
  // Never destroyed: detached threads may still read the environment while
  // static objects are torn down at exit.
  static std::mutex* m = new std::mutex;
  return *m;
}
}  // namespace

bool getEnv(const std::string& name, std::string* value) {
  std::lock_guard<std::mutex> lock(envMutex());
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return false;
  if (value != nullptr) *value = v;
  return true;
}

std::string getEnvOr(const std::string& name, const std::string& fallback) {
  std::string v;
  return getEnv(name, &v) ? v : fallback;
}

bool setEnv(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(envMutex());
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

bool unsetEnv(const std::string& name) {
  std::lock_guard<std::mutex> lock(envMutex());
  return ::unsetenv(name.c_str()) == 0;
}

}  // namespace platform
