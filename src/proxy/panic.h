// The panic guard: a fault that unwinds a routine is reported once per
// routine name (a log entry and a crash report), then continues.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace proxy {

// Where a fault was raised, found from the stack captured when it was thrown.
struct PanicSite {
  std::string file;
  int line = 0;
  std::string stack;    // readable stack of the faulting thread, innermost first
  std::string message;  // the fault's own text
};

// Describes the exception being handled on this thread (call inside a catch).
PanicSite CurrentPanicSite(const std::exception_ptr& e);

// The crash report, sent to the backend once a sender exists. Set during
// start-up before serving begins; receives the report's JSON body.
using CrashReporter =
    std::function<void(const std::string& routine, const PanicSite& site, const std::string& reportText)>;
void SetCrashReporter(CrashReporter reporter);

// Reports a panic of the named routine once in the life of the process:
// a log entry and, when a reporter is set, a crash report. Serialised by panicMutex.
void ReportPanic(std::string_view routine, const std::exception_ptr& e);

// The panic guard: runs fn; when an exception escapes it, reports it (once
// per routine name) and lets it continue unchanged.
template <typename F>
decltype(auto) RecoverPanic(std::string_view routine, F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (...) {
    ReportPanic(routine, std::current_exception());
    throw;
  }
}

// Installs the handler that ends the process on a panic outside a request:
// the fault and its stack on standard error, exit status 2.
void InstallTerminateHandler();

}  // namespace proxy
