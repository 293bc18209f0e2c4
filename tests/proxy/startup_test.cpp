// Start-up of the real binary: command line, logs, certificate, exit statuses.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <gtest/gtest.h>

#include "process.h"

namespace {

using testutil::ReadFile;
using testutil::RunProxy;
using testutil::TempDir;

// F_OK asks whether the path exists and nothing about permissions, so a file that cannot be read
// counts as present.
bool Exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

// Ends the run as soon as start-up is over, whether or not it serves.
const char* kServing = "Starting HTTP server";

// The version flag wins over the options before it: the log and certificate paths are valid, yet
// neither file is created.
TEST(Startup, VersionPrintsAndDoesNothingElse) {
  TempDir dir;
  auto r = RunProxy({"-log", dir / "log", "-cert", dir / "c", "-private-key", dir / "k", "-version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "0.5.12\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(Exists(dir / "log"));
  EXPECT_FALSE(Exists(dir / "c"));

  r = RunProxy({"--version", "-debug"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.substr(0, 7), "0.5.12\n");
  // The version line takes 7 characters, so more than 8 in all means that -debug adds a further
  // line with text in it, not just a second newline.
  EXPECT_GT(r.out.size(), 8u);
  EXPECT_EQ(r.out.back(), '\n');
}

// An unknown flag exits with 2 and a request for help with 0, and both print the usage text to
// standard error. Calling rfind with position 0 and comparing with 0 tests for a prefix.
TEST(Startup, CommandLineErrorsAndHelp) {
  auto r = RunProxy({"-bogus"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err.rfind("flag provided but not defined: -bogus\nUsage of " QV_BINARY_DIR "/quorvane-proxy:\n", 0), 0u)
      << r.err;
  r = RunProxy({"-help"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err.rfind("Usage of ", 0), 0u);
  EXPECT_NE(r.err.find("  -version\n    \tShow the current version"), std::string::npos);
}

// Each case must exit with 1 and end with its message. The last line is found by searching back
// from just before the final newline, and the message has to start at offset 20 in it, after the
// log prefix.
TEST(Startup, FatalErrors) {
  TempDir dir;
  ::mkdir((dir / "file-not-dir").c_str(), 0755);
  // A regular file used as if it were a directory. Looking up plain/c then fails with an error
  // other than "not found", so the existence check itself is fatal. With missing/c the file is
  // merely absent, and the failure comes later, when the certificate is to be written.
  testutil::WriteFile(dir / "plain", "x");
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // The first two cases give an empty value in both spellings, after an equals sign and as a
  // separate argument.
  for (const Case& tc : std::vector<Case>{
           {{"-cert="}, "certificate or private key file not provided"},
           {{"-private-key", ""}, "certificate or private key file not provided"},
           {{"-log", dir / "missing/log"}, "error opening file: open " + (dir / "missing/log") + ": "},
           {{"-cert", dir / "plain/c", "-private-key", dir / "k"}, "failed to check whether TLS certificate exists: "},
           {{"-cert", dir / "missing/c", "-private-key", dir / "k", "-hostname", "web1"},
            "failed to generate certificates: open " + (dir / "missing/c")},
       }) {
    auto r = RunProxy(tc.args, kServing);
    EXPECT_EQ(r.exitCode, 1) << tc.line;
    EXPECT_NE(r.err.find(tc.line), std::string::npos) << r.err;
    // Nothing runs after a fatal line: it is the last one.
    EXPECT_EQ(r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1).find(tc.line.substr(0, 20)), 20u) << r.err;
  }
}

TEST(Startup, GeneratesCertificateAndLogsToFile) {
  TempDir dir;
  std::string log = dir / "proxy.log";
  // The log path is also handed to RunProxy, since with -log standard error stays empty and
  // start-up can be followed in the file alone.
  auto r = RunProxy({"-debug", "-log", log, "-cert", dir / "c.pem", "-private-key", dir / "k.pem", "-hostname", "web1 ",
                     "-listen", "127.0.0.1:0", "-cert-hosts", "x,y", "-env", "anything"},
                    kServing, log);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string text = ReadFile(log);
  for (const char* want :
       {" Starting up quorvane-proxy (0.5.12)\n", " Sending data to backend server: https://",
        " Does the SSL Certificate exist? false\n", " Generating certificate from private key file "}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The mask can be read only by setting it, so it is set to 0 and put back at once. It decides
  // the expected mode: 0644 stays 0644 under 022 and becomes 0600 under 077.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  // The blank after the host name stays in the certificate.
  EXPECT_NE(testutil::Run("openssl x509 -noout -subject -in " + (dir / "c.pem")).find("CN = \"web1 \"\n"),
            std::string::npos);

  // With the certificate present and the key gone, both are made anew.
  std::string oldCert = ReadFile(dir / "c.pem");
  ::unlink((dir / "k.pem").c_str());
  r = RunProxy({"-debug", "-log", log, "-cert", dir / "c.pem", "-private-key", dir / "k.pem", "-hostname", "web1",
                "-listen", "127.0.0.1:0"},
               kServing, log);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(Exists(dir / "k.pem"));
  // A changed certificate is the sign that the pair was regenerated and not just the key added.
  EXPECT_NE(ReadFile(dir / "c.pem"), oldCert);

  // Both present: no generation, and the existence line says true.
  oldCert = ReadFile(dir / "c.pem");
  // No host name is given this time, as nothing is to be generated. The unchanged file contents
  // confirm it.
  r = RunProxy({"-debug", "-log", log, "-cert", dir / "c.pem", "-private-key", dir / "k.pem", "-listen", "127.0.0.1:0"},
               kServing, log);
  EXPECT_EQ(ReadFile(dir / "c.pem"), oldCert);
  EXPECT_NE(ReadFile(log).find("Does the SSL Certificate exist? true"), std::string::npos);
}

// A name of blanks alone counts as no name, whereas "web1 " in the test above keeps its trailing
// blank.
TEST(Startup, BlankHostNameIsReplacedByMachineName) {
  TempDir dir;
  char host[HOST_NAME_MAX + 1] = {};
  // One byte less than the buffer is offered, so the last zero stays and the name is terminated
  // even at full length.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  auto r = RunProxy(
      {"-cert", dir / "c.pem", "-private-key", dir / "k.pem", "-hostname", "   ", "-listen", "127.0.0.1:0"}, kServing);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(
      testutil::Run("openssl x509 -noout -subject -in " + (dir / "c.pem")).find(std::string("CN = ") + host + "\n"),
      std::string::npos);
}

// Start-up raises the soft limit on open files to the hard one (the proxy
// started with a lower one, as most shells give), and the debug log says so.
TEST(Startup, RaisesTheOpenFilesLimitToTheHardOne) {
  rlimit ours{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
  // The test lowers the soft limit to 256, so with a hard limit no higher than that there would be
  // nothing to raise.
  if (ours.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  // The limit belongs to the whole test process. A destructor puts it back even when an assertion
  // leaves the test early.
  struct Restore {
    rlimit saved;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  } restore{ours};
  rlimit low = ours;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);  // the child inherits it
  TempDir dir;
  std::string log = dir / "proxy.log";
  auto r = RunProxy({"-debug", "-log", log, "-cert", dir / "c.pem", "-private-key", dir / "k.pem", "-hostname", "h",
                     "-listen", "127.0.0.1:0"},
                    kServing, log);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::string want = " Open files limit: " + std::to_string(ours.rlim_max) + " (raised from 256)\n";
  EXPECT_NE(ReadFile(log).find(want), std::string::npos) << want << ReadFile(log);
}

TEST(Startup, WithoutDebugNoDebugLines) {
  TempDir dir;
  auto r = RunProxy({"-cert", dir / "c.pem", "-private-key", dir / "k.pem", "-hostname", "h", "-listen", "127.0.0.1:0"},
                    kServing);
  EXPECT_EQ(r.exitCode, 0);
  // Proves that the log is written at all, so the missing debug line below means something.
  EXPECT_NE(r.err.find("Starting up quorvane-proxy (0.5.12)"), std::string::npos);
  EXPECT_EQ(r.err.find("Does the SSL Certificate exist?"), std::string::npos);
}

}  // namespace

namespace {

// One case has a proxy address with an unclosed bracket, the other a server address without a
// scheme. Both runs exit with 0 as a normal one does, so the last line on standard error is what
// tells them apart.
TEST(Startup, UnusableSenderSettingsAbortWithStatus0) {
  for (std::vector<std::string> extra :
       {std::vector<std::string>{"-proxy", "http://[::1"}, {"-retry-on-network-failure", "-server", "://x"}}) {
    TempDir dir;
    std::vector<std::string> args{"-cert",     dir / "c", "-private-key", dir / "k",
                                  "-hostname", "h",       "-listen",      "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = RunProxy(args, kServing);
    EXPECT_EQ(r.exitCode, 0) << extra[0];
    EXPECT_TRUE(r.err.ends_with(" Cannot create sender object. Aborting...\n")) << r.err;
  }
}

}  // namespace
