// The proxy built with an injected tick (quorvane-proxy-short-tick), run as a
// child process on a free loopback port with its output in a file.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

class ShortTickProxy {
 public:
  // extra: more options, e.g. {"-debug"}.
  ShortTickProxy(const std::string& backendUrl, std::chrono::milliseconds tick, const std::string& hostname,
                 std::vector<std::string> extra = {})
      : port_(FreePort()) {
    char tmpl[] = "/tmp/qv_e2e_proxy_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    log_ = dir_ + "/proxy.log";
    std::vector<std::string> args = {QV_BINARY_DIR "/quorvane-proxy-short-tick",
                                     "-listen",
                                     "127.0.0.1:" + std::to_string(port_),
                                     "-cert",
                                     dir_ + "/proxy.crt",
                                     "-private-key",
                                     dir_ + "/proxy.key",
                                     "-hostname",
                                     hostname,
                                     "-insecure",
                                     "-server",
                                     backendUrl};
    args.insert(args.end(), extra.begin(), extra.end());
    const std::string tickText = std::to_string(tick.count());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("QV_TEST_TICK_MS", tickText.c_str(), 1);
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~ShortTickProxy() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ShortTickProxy(const ShortTickProxy&) = delete;
  ShortTickProxy& operator=(const ShortTickProxy&) = delete;

  uint16_t port() const { return port_; }
  std::string Log() const {
    std::ifstream f(log_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // The log's last bytes, for failure messages.
  std::string LogTail(size_t bytes = 4000) const {
    std::string s = Log();
    return s.size() > bytes ? "..." + s.substr(s.size() - bytes) : s;
  }
  void Signal(int sig) const { ::kill(pid_, sig); }
  // Exit status, 128 + the signal when a signal ended it, or -1 when still
  // running after limit.
  int Wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

 private:
  uint16_t port_;
  std::string dir_, log_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

}  // namespace e2e
