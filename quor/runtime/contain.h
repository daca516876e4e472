#pragma once
// Keeping a failure of code the middleware calls (a user's callback, a pool
// task, a step of a log call) from the caller, without swallowing the one
// unwind that must go on: the forced unwind that ends a thread
// (pthread_exit, thread cancellation, an interpreter that ends a thread
// wanting its lock while it finalises). Caught and not rethrown, it aborts
// the process ("exception not rethrown").
#include <cxxabi.h>

#include <exception>

namespace quor {

// Runs `body`. What it throws goes to `report` as text (the exception's
// what(), or "an exception of unknown type"), except the unwind that ends
// the thread, which passes on.
//
// That unwind carries no C++ object, so catching it by reference binds a
// null reference: the idiom the C++ runtime documents, which the sanitizer's
// null check would stop here.
template <class Body, class Report>
__attribute__((no_sanitize("null"))) void runContained(Body&& body, Report&& report) {
  try {
    body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    report(e.what());
  } catch (...) {
    report("an exception of unknown type");
  }
}

}  // namespace quor
