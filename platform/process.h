#pragma once
// Identity of the running process and its threads.
#include <string>

namespace platform {

int processId();

// Kernel id of the calling thread (what `top -H` shows).
int threadId();

// Names the calling thread; the kernel keeps at most 15 characters.
void setThreadName(const std::string& name);

// Full path of the process's executable file (not of this library); empty
// when it cannot be read.
std::string executablePath();

// The host's folder separator.
constexpr char kPathSeparator = '/';

}  // namespace platform
