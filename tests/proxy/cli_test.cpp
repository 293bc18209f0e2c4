#include "proxy/cli.h"

#include <gtest/gtest.h>

namespace proxy {
namespace {

using Kind = ParseOutcome::Kind;

ParseOutcome Parse(std::vector<std::string> args, Config& c) {
  return ParseCommandLine("/usr/bin/quorvane-proxy", args, c);
}

TEST(CommandLine, DefaultsWhenNoArguments) {
  Config c;
  ASSERT_EQ(Parse({}, c).kind, Kind::kRun);
  EXPECT_EQ(c.ProfilerAddr, kDefaultServerURL);
  EXPECT_EQ(c.CertFile, "/etc/quorvane-proxy/proxy.crt");
  EXPECT_EQ(c.PrivateKeyFile, "/etc/quorvane-proxy/proxy.key");
  EXPECT_EQ(c.HttpAddress, "127.0.0.1:8137");
  EXPECT_EQ(c.MetricsAddress, "");
  EXPECT_EQ(c.LogFile, "");
  EXPECT_EQ(c.Hostname, "");
  EXPECT_FALSE(c.Debug || c.DryRun || c.InsecureHTTPS || c.RetryOnNetworkFailure || c.ResampleTraces ||
               c.LogOutgoingPayloads);
}

TEST(CommandLine, OptionForms) {
  Config c;
  ASSERT_EQ(Parse({"-listen", "0.0.0.0:1", "--server=https://x", "-log=", "--hostname", "-debug", "-cert-hosts", "a,b",
                   "-env=prod", "-proxy", "http://u:p@h:3128", "--metrics-listen=127.0.0.1:9137"},
                  c)
                .kind,
            Kind::kRun);
  EXPECT_EQ(c.HttpAddress, "0.0.0.0:1");
  EXPECT_EQ(c.ProfilerAddr, "https://x");
  EXPECT_EQ(c.LogFile, "");
  // A text option takes the next argument even when it looks like an option.
  EXPECT_EQ(c.Hostname, "-debug");
  EXPECT_FALSE(c.Debug);
  EXPECT_EQ(c.CertHosts, "a,b");
  EXPECT_EQ(c.Environment, "prod");
  EXPECT_EQ(c.Proxy, "http://u:p@h:3128");
  EXPECT_EQ(c.MetricsAddress, "127.0.0.1:9137");
}

TEST(CommandLine, FlagValues) {
  struct Case {
    std::string arg;
    bool want;
  };
  for (const Case& tc : std::vector<Case>{{"-debug", true},
                                          {"--debug", true},
                                          {"-debug=true", true},
                                          {"-debug=1", true},
                                          {"-debug=t", true},
                                          {"-debug=T", true},
                                          {"-debug=TRUE", true},
                                          {"-debug=True", true},
                                          {"-debug=false", false},
                                          {"-debug=0", false},
                                          {"-debug=f", false},
                                          {"-debug=F", false},
                                          {"-debug=FALSE", false},
                                          {"-debug=False", false}}) {
    Config c;
    c.Debug = !tc.want;
    ASSERT_EQ(Parse({tc.arg}, c).kind, Kind::kRun) << tc.arg;
    EXPECT_EQ(c.Debug, tc.want) << tc.arg;
  }
}

TEST(CommandLine, FlagNeverTakesNextArgumentAndReadingStops) {
  Config c;
  // "false" is not an option, so reading stops there and -dryrun is ignored.
  ASSERT_EQ(Parse({"-debug", "false", "-dryrun"}, c).kind, Kind::kRun);
  EXPECT_TRUE(c.Debug);
  EXPECT_FALSE(c.DryRun);

  Config d;
  ASSERT_EQ(Parse({"-insecure", "--", "-dryrun"}, d).kind, Kind::kRun);
  EXPECT_TRUE(d.InsecureHTTPS);
  EXPECT_FALSE(d.DryRun);

  Config e;  // a lone dash is not an option either
  ASSERT_EQ(Parse({"-", "-dryrun"}, e).kind, Kind::kRun);
  EXPECT_FALSE(e.DryRun);
}

TEST(CommandLine, Version) {
  Config c;
  EXPECT_EQ(Parse({"-version"}, c).kind, Kind::kVersion);
  Config d;
  EXPECT_EQ(Parse({"-version", "-debug"}, d).kind, Kind::kVersion);
  EXPECT_TRUE(d.Debug);
  Config e;
  EXPECT_EQ(Parse({"-version=false"}, e).kind, Kind::kRun);
}

TEST(CommandLine, Errors) {
  struct Case {
    std::vector<std::string> args;
    Kind kind;
    std::string firstLine;
  };
  const std::string usage = "Usage of /usr/bin/quorvane-proxy:";
  for (const Case& tc : std::vector<Case>{
           {{"-nope"}, Kind::kError, "flag provided but not defined: -nope"},
           {{"--nope=1"}, Kind::kError, "flag provided but not defined: -nope"},
           {{"-debug=yes"}, Kind::kError, "invalid boolean value \"yes\" for -debug: parse error"},
           {{"-listen"}, Kind::kError, "flag needs an argument: -listen"},
           {{"---listen"}, Kind::kError, "bad flag syntax: ---listen"},
           {{"-=x"}, Kind::kError, "bad flag syntax: -=x"},
           {{"-h"}, Kind::kHelp, usage},
           {{"--help"}, Kind::kHelp, usage},
           {{"-debug", "-help", "-nope"}, Kind::kHelp, usage},
       }) {
    Config c;
    ParseOutcome out = Parse(tc.args, c);
    EXPECT_EQ(out.kind, tc.kind) << tc.args[0];
    EXPECT_EQ(out.output.substr(0, out.output.find('\n')), tc.firstLine);
    EXPECT_NE(out.output.find(usage), std::string::npos);
  }
}

TEST(CommandLine, UsageListing) {
  std::string u = Usage("prog");
  const std::string want =
      "Usage of prog:\n"
      "  -cert string\n"
      "    \tCertificate file for TLS (default \"/etc/quorvane-proxy/proxy.crt\")\n"
      "  -cert-hosts string\n"
      "    \tIf certificate not provided, will use this comma-separated list of hostnames and "
      "IPs when generating new certificate.\n"
      "  -debug\n"
      "    \tDebug mode\n"
      "  -dryrun\n"
      "    \tDry run mode not sending the data\n"
      "  -env string\n"
      "    \tEnvironment this Server is in\n"
      "  -flush-on-exit\n"
      "    \tOn SIGINT or SIGTERM, submit the measurements held for the current minute and retry the retry buffer "
      "once, within 10 s, before exiting.\n"
      "  -hostname string\n"
      "    \tHostname to use when transfering to Profiler UI\n"
      "  -insecure\n"
      "    \tAllow to use insecure HTTPs (no peer verification)\n"
      "  -listen string\n"
      "    \tProxy listens on this address for daemon communication. Must be on the same "
      "network. (default \"127.0.0.1:8137\")\n"
      "  -log string\n"
      "    \tLogfile to send output to\n"
      "  -log-outgoing\n"
      "    \tCan be used to check what data is sent to Quorvane if you want to control the "
      "privacy settings.\n"
      "  -metrics-listen string\n"
      "    \tServe metrics (/metrics), /healthz and /readyz over plain HTTP on this address, for loopback or a "
      "management network. Off when empty.\n"
      "  -private-key string\n"
      "    \tPrivate key file for TLS (default \"/etc/quorvane-proxy/proxy.key\")\n"
      "  -proxy string\n"
      "    \tProxy to use when sending data to Profiler.\n"
      "  -resample-traces\n"
      "    \tResample traces collected by daemons\n"
      "  -retry-on-network-failure\n"
      "    \tRetry HTTP requests when network failed\n"
      "  -server string\n"
      "    \tProfiler server url (default \"" +
      std::string(kDefaultServerURL) +
      "\")\n"
      "  -version\n"
      "    \tShow the current version of the Profiler and quit.\n";
  EXPECT_EQ(u, want);
}

}  // namespace
}  // namespace proxy
