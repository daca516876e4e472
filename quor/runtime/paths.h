#pragma once
// Where a program's installation lives: the folder of the running executable,
// a package folder beside it, and the bin, etc and lib folders, each of the
// latter overridable through the environment (read on every call).
#include <string>

#include "quor/runtime/export.h"

namespace quor {

namespace package {

// Folder of the process's executable (not of this library), with its
// trailing separator; empty when the path has no separator.
QUOR_EXPORT std::string getExecPath();
// getExecPath() + "pkg_" + name + separator; empty when getExecPath() is.
QUOR_EXPORT std::string getPath(const std::string& name);

}  // namespace package

namespace path {

// QUOR_PKG_PATH when set and non-empty, else getExecPath().
QUOR_EXPORT std::string root();
// QUOR_BIN_PATH when set and non-empty, else getExecPath() + "/bin".
QUOR_EXPORT std::string bin();
// QUOR_ETC_PATH when set and non-empty, else getExecPath() + "/etc".
QUOR_EXPORT std::string etc();
// QUOR_LIB_PATH when set and non-empty, else getExecPath() + "/lib".
QUOR_EXPORT std::string lib();

}  // namespace path

}  // namespace quor
