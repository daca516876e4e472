#pragma once
// The library is built with its symbols hidden, so only what a native user
// calls leaves the shared object: the classes and free functions of the
// installed headers carry QUOR_EXPORT. Templates in those headers call their
// non-template helpers from the user's program, so the helpers carry it too.

#define QUOR_EXPORT __attribute__((visibility("default")))
