#include "proxy/panic.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <typeinfo>
#include <vector>

#include <backtrace.h>

#include <fmt/format.h>
#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>

#include "apm/util/log.h"
#include "base/mutex.h"

namespace proxy {
namespace {

// The stack of the most recent throw on this thread. C++ unwinds the stack
// before a handler runs, so the faulting frames must be captured at the throw.
thread_local std::optional<boost::stacktrace::stacktrace> lastThrowStack;
thread_local bool capturing = false;

base::Mutex panicMutex;
std::set<std::string, std::less<>> panics GUARDED_BY(panicMutex);

base::Mutex reporterMutex;
CrashReporter crashReporter GUARDED_BY(reporterMutex);

// Frames outside the program itself (the C and C++ runtimes, sanitizers),
// in library headers, or in the guard say nothing about where the fault happened.
bool IsOwnFrame(const boost::stacktrace::frame& frame, const std::string& file) {
  if (file.empty() || file.starts_with("/usr/")) return false;
  if (file.ends_with("proxy/panic.cpp") || file.ends_with("proxy/utils.h")) return false;
  Dl_info info{};
  if (::dladdr(frame.address(), &info) == 0 || info.dli_fbase == nullptr) return false;
  static void* const programBase = [] {
    Dl_info self{};
    ::dladdr(reinterpret_cast<void*>(&IsOwnFrame), &self);
    return self.dli_fbase;
  }();
  return info.dli_fbase == programBase;
}

struct SourceFrame {
  std::string function, file;
  int line = 0;
};

// Every source frame at one return address, innermost inlined call first, so
// that a fault inside inlined code is still placed at its own line.
std::vector<SourceFrame> Symbolize(const void* address) {
  static backtrace_state* state = backtrace_create_state(
      nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
  std::vector<SourceFrame> frames;
  if (!state || !address) return frames;
  backtrace_pcinfo(
      state, reinterpret_cast<uintptr_t>(address) - 1,
      [](void* data, uintptr_t, const char* file, int line, const char* function) {
        if (file) {
          static_cast<std::vector<SourceFrame>*>(data)->push_back(
              {function ? boost::core::demangle(function) : "??", file, line});
        }
        return 0;
      },
      [](void*, const char*, int) {}, &frames);
  return frames;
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

// Kept out of line so that the frames it skips are always its own and the hook's.
[[gnu::noinline]] void CaptureThrowStack() noexcept {
  if (capturing) return;
  capturing = true;
  try {
    lastThrowStack.emplace(2, static_cast<std::size_t>(-1));
  } catch (...) {
    lastThrowStack.reset();
  }
  capturing = false;
}

PanicSite CurrentPanicSite(const std::exception_ptr& e) {
  PanicSite site;
  site.message = Describe(e);
  if (lastThrowStack) {
    int n = 0;
    for (const auto& frame : *lastThrowStack) {
      std::vector<SourceFrame> sources = Symbolize(frame.address());
      if (sources.empty()) {
        site.stack += fmt::format("{:2}# {}\n", n++, boost::stacktrace::to_string(frame));
        continue;
      }
      for (const SourceFrame& src : sources) {
        if (site.file.empty() && IsOwnFrame(frame, src.file)) {
          site.file = src.file;
          site.line = src.line;
        }
        site.stack += fmt::format("{:2}# {} at {}:{}\n", n++, src.function, src.file, src.line);
      }
    }
  }
  if (site.file.empty()) site.file = "unknown";
  return site;
}

void SetCrashReporter(CrashReporter reporter) {
  base::MutexLock lock(reporterMutex);
  crashReporter = std::move(reporter);
}

void ReportPanic(std::string_view routine, const std::exception_ptr& e) {
  base::MutexLock lock(panicMutex);  // held through the whole report, send included
  if (panics.contains(routine)) return;
  panics.emplace(routine);
  PanicSite site = CurrentPanicSite(e);
  std::string text =
      fmt::format("Proxy panic in {} ({}:{}): {}: {}", routine, site.file, site.line, site.message, site.stack);
  apm::util::StdLog().Print(text);
  CrashReporter reporter;
  {
    base::MutexLock rlock(reporterMutex);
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
// clang declares it with the type's std::type_info (through <cxxabi.h>), g++
// with an untyped pointer; the runtime's own takes either.
#if defined(__clang__)
using ThrownType = std::type_info;
#else
using ThrownType = void;
#endif
extern "C" __attribute__((noreturn)) void __cxa_throw(void* object, ThrownType* type, void (*destructor)(void*)) {
  using Throw = void (*)(void*, ThrownType*, void (*)(void*));
  static Throw real = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  proxy::CaptureThrowStack();
  real(object, type, destructor);
  __builtin_unreachable();
}
