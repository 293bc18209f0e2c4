// Small helpers shared by the proxy's unit tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "apm/util/log.h"

namespace testutil {

// A fresh directory removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qv_test_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Output of a shell command (standard output only).
inline std::string Run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Points the standard log at a file of its own while it lives.
class CapturedLog {
 public:
  CapturedLog() : fd_(::open((dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644)) {
    old_ = apm::util::StdLog().Fd();
    apm::util::StdLog().SetFd(fd_);
  }
  ~CapturedLog() {
    apm::util::StdLog().SetFd(old_);
    ::close(fd_);
  }
  std::string Text() const { return ReadFile(dir_ / "log"); }

 private:
  TempDir dir_;
  int fd_;
  int old_;
};

}  // namespace testutil
