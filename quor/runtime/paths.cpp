#include "quor/runtime/paths.h"

#include "platform/env.h"
#include "platform/process.h"

namespace quor {

namespace package {

std::string getExecPath() {
  const std::string exe = platform::executablePath();
  const size_t last = exe.rfind(platform::kPathSeparator);
  if (last == std::string::npos) return std::string();
  return exe.substr(0, last + 1);
}

std::string getPath(const std::string& name) {
  const std::string folder = getExecPath();
  if (folder.empty()) return std::string();
  return folder + "pkg_" + name + platform::kPathSeparator;
}

}  // namespace package

namespace path {

namespace {

// The override when it is set to something, else the executable's folder
// joined with `suffix`.
std::string overrideOr(const char* variable, const char* suffix) {
  std::string value;
  if (platform::getEnv(variable, &value) && !value.empty()) return value;
  return package::getExecPath() + suffix;
}

}  // namespace

std::string root() { return overrideOr("QUOR_PKG_PATH", ""); }
std::string bin() { return overrideOr("QUOR_BIN_PATH", "/bin"); }
std::string etc() { return overrideOr("QUOR_ETC_PATH", "/etc"); }
std::string lib() { return overrideOr("QUOR_LIB_PATH", "/lib"); }

}  // namespace path

}  // namespace quor
