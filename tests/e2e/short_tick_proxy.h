// The proxy built with an injected tick (quorvane-proxy-short-tick), run as a
// child process on a free loopback port with its output in a file.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "support/child_process.h"

namespace e2e {

inline uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Whether something accepts TCP connections on the loopback port.
inline bool Accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class ShortTickProxy {
 public:
  // extra: more options, e.g. {"-debug"}.
  ShortTickProxy(const std::string& backendUrl, std::chrono::milliseconds tick, const std::string& hostname,
                 std::vector<std::string> extra = {})
      : port_(FreePort()),
        dir_(MakeDir()),
        child_(QV_BINARY_DIR "/quorvane-proxy-short-tick", Args(port_, dir_, hostname, backendUrl, std::move(extra)),
               {.outputFile = dir_ + "/proxy.log", .env = {{"QV_TEST_TICK_MS", std::to_string(tick.count())}}}) {}
  ~ShortTickProxy() {
    child_.Kill();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ShortTickProxy(const ShortTickProxy&) = delete;
  ShortTickProxy& operator=(const ShortTickProxy&) = delete;

  uint16_t port() const { return port_; }
  std::string Log() const { return child_.Log(); }
  // The log's last bytes, for failure messages.
  std::string LogTail(size_t bytes = 4000) const { return child_.LogTail(bytes); }
  void Signal(int sig) const { child_.Signal(sig); }
  // Exit status, 128 + the signal when a signal ended it, or -1 when still
  // running after limit.
  int Wait(std::chrono::milliseconds limit) { return child_.Wait(limit); }

 private:
  static std::string MakeDir() {
    char tmpl[] = "/tmp/qv_e2e_proxy_XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    return tmpl;
  }
  static std::vector<std::string> Args(uint16_t port, const std::string& dir, const std::string& hostname,
                                       const std::string& backendUrl, std::vector<std::string> extra) {
    std::vector<std::string> args = {"-listen",      "127.0.0.1:" + std::to_string(port),
                                     "-cert",        dir + "/proxy.crt",
                                     "-private-key", dir + "/proxy.key",
                                     "-hostname",    hostname,
                                     "-insecure",    "-server",
                                     backendUrl};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  uint16_t port_;
  std::string dir_;
  testsupport::ChildProcess child_;
};

}  // namespace e2e
