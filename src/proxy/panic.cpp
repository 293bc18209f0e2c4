#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <typeinfo>

#include <boost/stacktrace.hpp>
#include <fmt/format.h>

#include "proxy/utils.h"

namespace proxy {
namespace {

// The stack of the most recent throw on this thread. C++ unwinds the stack
// before a handler runs, so the faulting frames must be captured at the throw.
thread_local std::optional<boost::stacktrace::stacktrace> lastThrowStack;
thread_local bool capturing = false;

std::mutex panicMutex;
std::set<std::string, std::less<>> panics;  // guarded by panicMutex

std::mutex reporterMutex;
CrashReporter crashReporter;  // guarded by reporterMutex

// Frames of the runtime, the library headers and this file say nothing about
// where the fault happened.
bool IsOwnFrame(const std::string& file) {
  if (file.empty()) return false;
  if (file.starts_with("/usr/")) return false;
  if (file.ends_with("proxy/panic.cpp") || file.ends_with("proxy/utils.h")) return false;
  return true;
}

std::string Describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown fault";
  }
}

}  // namespace

void CaptureThrowStack() noexcept {
  if (capturing) return;
  capturing = true;
  try {
    lastThrowStack.emplace();
  } catch (...) {
    lastThrowStack.reset();
  }
  capturing = false;
}

PanicSite CurrentPanicSite(const std::exception_ptr& e) {
  PanicSite site;
  site.message = Describe(e);
  if (lastThrowStack) {
    for (const auto& frame : *lastThrowStack) {
      std::string file = frame.source_file();
      if (IsOwnFrame(file)) {
        site.file = file;
        site.line = static_cast<int>(frame.source_line());
        break;
      }
    }
    site.stack = boost::stacktrace::to_string(*lastThrowStack);
  }
  if (site.file.empty()) site.file = "unknown";
  return site;
}

void SetCrashReporter(CrashReporter reporter) {
  std::lock_guard lock(reporterMutex);
  crashReporter = std::move(reporter);
}

void ReportPanic(std::string_view routine, const std::exception_ptr& e) {
  std::lock_guard lock(panicMutex);  // held through the whole report, send included
  if (panics.contains(routine)) return;
  panics.emplace(routine);
  PanicSite site = CurrentPanicSite(e);
  std::string text = fmt::format("Proxy panic in {} ({}:{}): {}: {}", routine, site.file, site.line,
                                 site.message, site.stack);
  apm::util::StdLog().Print(text);
  CrashReporter reporter;
  {
    std::lock_guard rlock(reporterMutex);
    reporter = crashReporter;
  }
  if (reporter) reporter(std::string(routine), site, text);
}

void InstallTerminateHandler() {
  std::set_terminate([] {
    std::string out = "panic: ";
    if (auto e = std::current_exception()) {
      PanicSite site = CurrentPanicSite(e);
      out += site.message + "\n\n" + site.stack;
    } else {
      out += "terminate called without an active exception\n";
    }
    if (out.back() != '\n') out += '\n';
    [[maybe_unused]] auto w = ::write(STDERR_FILENO, out.data(), out.size());
    std::_Exit(2);
  });
}

}  // namespace proxy

// Every throw passes through here first (this definition interposes the
// runtime's), so the panic guard can name the faulting file and line.
extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destructor)(void*)) {
  using Throw = void (*)(void*, void*, void (*)(void*));
  static Throw real = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  proxy::CaptureThrowStack();
  real(object, type, destructor);
  __builtin_unreachable();
}
