// The launcher's own guarantees, with sh and env as children: what the proxy
// tests rely on without exercising every branch of it.
#include "support/child_process.h"

#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace testsupport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ChildProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv_child_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ChildProcess Shell(const std::string& script, ChildOptions options = {}) {
    if (options.outputFile.empty()) options.outputFile = dir_ + "/out";
    return ChildProcess("/bin/sh", {"-c", script}, std::move(options));
  }
  std::string dir_;
};

TEST_F(ChildProcessTest, ExitStatusAndStreamsApartOrShared) {
  auto apart = Shell("echo out; echo err >&2; exit 3", {.outputFile = dir_ + "/o", .errorFile = dir_ + "/e"});
  EXPECT_EQ(apart.Wait(5s), 3);
  EXPECT_FALSE(apart.EndedBySignal());
  EXPECT_EQ(apart.Log(), "out\n");
  EXPECT_EQ(apart.Errors(), "err\n");

  auto shared = Shell("echo out; echo err >&2");
  EXPECT_EQ(shared.Wait(5s), 0);
  EXPECT_EQ(shared.Log(), "out\nerr\n");
  EXPECT_EQ(shared.Errors(), shared.Log());

  ChildProcess missing("/nonexistent/program", {}, {.outputFile = dir_ + "/m"});
  EXPECT_EQ(missing.Wait(5s), 127);
}

TEST_F(ChildProcessTest, EnvironmentEntriesReplaceInheritedOnes) {
  ASSERT_EQ(::setenv("QV_CHILD_TEST", "parent", 1), 0);
  ASSERT_EQ(::setenv("QV_CHILD_KEPT", "kept", 1), 0);
  // env prints its environment as it got it, duplicates included (a shell
  // would fold them, getenv would see the first).
  ChildProcess child("/usr/bin/env", {}, {.outputFile = dir_ + "/out", .env = {{"QV_CHILD_TEST", "child"}}});
  EXPECT_EQ(child.Wait(5s), 0);
  const std::string env = "\n" + child.Log();
  EXPECT_NE(env.find("\nQV_CHILD_TEST=child\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("\nQV_CHILD_TEST="), env.rfind("\nQV_CHILD_TEST=")) << env;
  EXPECT_NE(env.find("\nQV_CHILD_KEPT=kept\n"), std::string::npos) << env;
  ::unsetenv("QV_CHILD_TEST");
  ::unsetenv("QV_CHILD_KEPT");
}

TEST_F(ChildProcessTest, WaitsAreBoundedAndSignalsShowInTheStatus) {
  auto child = Shell("echo ready; exec sleep 30");
  EXPECT_TRUE(child.WaitFor("ready", 5s)) << child.Log();
  EXPECT_EQ(child.Wait(100ms), -1);
  EXPECT_FALSE(child.Ended());
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(5s), 128 + SIGTERM);
  EXPECT_TRUE(child.EndedBySignal());
  EXPECT_EQ(child.Wait(0ms), 128 + SIGTERM);  // the status stays once reaped
}

TEST_F(ChildProcessTest, WaitForGivesUpWhenTheChildHasEnded) {
  auto child = Shell("echo last words");
  const auto t0 = Clock::now();
  EXPECT_FALSE(child.WaitFor("never printed", 10s));
  EXPECT_LT(Clock::now() - t0, 5s);
  // What it wrote before it ended is still found.
  EXPECT_TRUE(child.WaitFor("last words", 10s));
}

TEST_F(ChildProcessTest, DestructorKillsAndReaps) {
  pid_t pid;
  {
    auto child = Shell("exec sleep 30");
    pid = child.pid();
    ASSERT_GT(pid, 0);
  }
  // Reaped: not even a zombie is left under that pid.
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace testsupport
