#pragma once
// The DDS library's process-wide objects that it makes on first use: the
// exit sequence destroys each at the point its first use registered it.

namespace quor {

// Makes them now. Called while this library loads, before a forked copy's
// exit is stopped there (platform::stopForkedCopyExitHere): their teardown
// then comes after the stop, with the library's other objects, instead of
// among the program's exit handlers, where a copy would wait in it for
// threads it does not have.
void createLibraryObjects();

}  // namespace quor
