/*
 * Tests the package and folder helpers, which resolve against the running executable's folder
 * unless a QUOR_*_PATH variable overrides them. EnvScope sets or clears one variable and restores
 * its earlier state on exit, so the cases do not leak into each other.
 */
#include "quor/runtime/paths.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/env.h"
#include "platform/process.h"

namespace {

// Sets or clears an environment variable for the scope of a test.
class EnvScope {
 public:
  EnvScope(const std::string& name, const std::string* value) : name_(name) {
    // Remembers whether the variable existed, so the destructor can tell an absent variable from
    // an empty one.
    had_ = platform::getEnv(name_, &saved_);
    if (value != nullptr) {
      platform::setEnv(name_, *value);
    } else {
      platform::unsetEnv(name_);
    }
  }
  ~EnvScope() {
    if (had_) {
      platform::setEnv(name_, saved_);
    } else {
      platform::unsetEnv(name_);
    }
  }

 private:
  std::string name_;
  std::string saved_;
  bool had_ = false;
};

std::string executableFolder() {
  const std::string exe = platform::executablePath();
  // Keeps the trailing '/'. A path with no '/' makes rfind return npos, and npos + 1 wraps to 0,
  // giving an empty string.
  return exe.substr(0, exe.rfind('/') + 1);
}

TEST(PathsTest, ExecPathIsTheExecutablesFolder) {
  const std::string sut = quor::package::getExecPath();
  ASSERT_FALSE(sut.empty());
  EXPECT_EQ(sut, executableFolder());
  EXPECT_EQ(sut.back(), '/');
  // The result is the folder only and never includes the executable's own name.
  EXPECT_EQ(sut.find("test_quor_runtime"), std::string::npos);
}

TEST(PathsTest, PackagePathSitsBesideTheExecutable) {
  EXPECT_EQ(quor::package::getPath("vision"), executableFolder() + "pkg_vision/");
  // An empty package name still gets the pkg_ prefix and the trailing slash.
  EXPECT_EQ(quor::package::getPath(""), executableFolder() + "pkg_/");
}

TEST(PathsTest, FoldersFollowTheEnvironmentOrTheExecutable) {
  struct Case {
    const char* variable;
    std::string (*sut)();
    const char* suffix;
  };
  const Case kCases[] = {
      {"QUOR_PKG_PATH", &quor::path::root, ""},
      {"QUOR_BIN_PATH", &quor::path::bin, "/bin"},
      {"QUOR_ETC_PATH", &quor::path::etc, "/etc"},
      {"QUOR_LIB_PATH", &quor::path::lib, "/lib"},
  };
  const std::string set_value = "/opt/robot/folder";
  const std::string empty_value;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.variable);
    {
      EnvScope env(c.variable, nullptr);
      // An unset and an empty variable both fall back to the executable folder plus the suffix.
      EXPECT_EQ(c.sut(), executableFolder() + c.suffix);
    }
    {
      EnvScope env(c.variable, &empty_value);
      EXPECT_EQ(c.sut(), executableFolder() + c.suffix);
    }
    {
      EnvScope env(c.variable, &set_value);
      EXPECT_EQ(c.sut(), set_value);  // never gets a suffix
    }
  }
}

}  // namespace
