#pragma once
// Process environment. Every read and write the system makes goes through
// here under one process-wide lock, so a write on one thread never races a
// read on another. A forked child finds that lock free, whatever the
// parent's other threads were doing at the fork.
#include <cstdint>
#include <mutex>
#include <string>

namespace platform {

// True when `name` is set (an empty value counts as set); the value goes to *value.
bool getEnv(const std::string& name, std::string* value);

// The value of `name`, or the empty string when it is unset.
std::string getEnvOr(const std::string& name, const std::string& fallback = std::string());

// Sets `name` to `value`, replacing any earlier value. False on failure.
bool setEnv(const std::string& name, const std::string& value);

// Removes `name` from the environment.
bool unsetEnv(const std::string& name);

// The environment's lock, for a system function that reads the environment
// itself (the local time reads TZ): held around it, the function neither
// races a change nor holds a lock of the C library when the process forks,
// which a forked child would wait for for good.
std::unique_lock<std::mutex> lockEnvironment();

// Moves on with every setEnv and unsetEnv, and in a forked child: a value
// read from the environment while this read v is still current while it
// reads v, for a hot path that keeps its own copy. Changes made around
// this file (a program's own setenv) do not move it. One atomic read.
uint64_t environmentVersion();

}  // namespace platform
