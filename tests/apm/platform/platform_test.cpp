/*
 * Tests how a Linux distribution name and version are derived from the files in an "/etc"
 * directory. Each case writes its files to a temporary directory, hands over the path of its
 * lsb-release file and compares the resulting text. The release files that serve as a fallback are
 * looked up next to that path, which is why one path is enough. The line parser for release files
 * is also tested alone, on temporary streams.
 */
#include "apm/platform/platform.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace apm::platform {
namespace {

// An "/etc" of the test's own: file name to content.
class FakeEtc {
 public:
  explicit FakeEtc(const std::map<std::string, std::string>& files) {
    // mkdtemp replaces the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/qv_etc_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The stream is a temporary that closes at the end of the statement, so the content is written
    // before anything reads it.
    for (const auto& [name, content] : files) std::ofstream(dir_ + "/" + name) << content;
  }
  ~FakeEtc() { std::filesystem::remove_all(dir_); }
  // Gives the path whether or not the file was created; without it the function under test meets
  // an absent file.
  std::string lsb() const { return dir_ + "/lsb-release"; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

TEST(LinuxDistribution, Outcomes) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::string want;
  };
  // The expected values also fix how blanks are treated: "  22.04 \r" loses the blanks in front
  // and the CR but keeps the trailing blank.
  const std::vector<Case> cases{
      {"lsb pair",
       {{"lsb-release", "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=22.04\nDISTRIB_CODENAME=jammy\n"}},
       "Ubuntu 22.04"},
      {"lsb pair, CRLF and spaces around =",
       {{"lsb-release", "distrib_id = Ubuntu\r\nDISTRIB_RELEASE=  22.04 \r\n"}},
       "Ubuntu 22.04 "},
      {"quotes kept", {{"lsb-release", "DISTRIB_ID=\"Ubuntu\"\nDISTRIB_RELEASE=22.04\n"}}, "\"Ubuntu\" 22.04"},
      // The identifier completes the pair only when another line follows it.
      {"release then final id: empty pair, falls through to release files",
       {{"lsb-release", "DISTRIB_RELEASE=22.04\nDISTRIB_ID=Ubuntu"}, {"debian_version", "12.5\n"}},
       "debian 12.5"},
      {"release then id then another line",
       {{"lsb-release", "DISTRIB_RELEASE=22.04\nDISTRIB_ID=Ubuntu\nX=1"}},
       "Ubuntu 22.04"},
      {"centos via release file, first in byte order",
       {{"centos-release", "CentOS Linux release 7.9.2009 (Core)\n"},
        {"redhat-release", "Red Hat Enterprise Linux release 8.1 (Ootpa)\n"}},
       "CentOS Linux 7.9.2009"},
      {"debian_version matches no release pattern", {{"debian_version", "12.5\n"}}, "debian 12.5"},
      {"relVersion pattern, name trimmed", {{"fedora-release", "Fedora 39 (Thirty Nine)\n"}}, "Fedora 39"},
      {"only unknown release files", {{"os-release", "ID=alpine\n"}, {"alpine-release", "3.19\n"}}, ""},
      {"empty first line: distribution and a blank", {{"gentoo-release", "\nGentoo 2.14\n"}}, "gentoo "},
      {"id without release and no release files", {{"lsb-release", "DISTRIB_ID=Ubuntu\nFOO=bar\n"}}, ""},
      {"line over 64 KiB ends the file",
       {{"lsb-release", std::string(70000, 'x') + "\nDISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=1\nX\n"}},
       ""},
  };
  for (const Case& tc : cases) {
    // A new directory for each case keeps release files of one case from being found by the next.
    FakeEtc etc(tc.files);
    EXPECT_EQ(linuxDistributionFromLSBFile(etc.lsb()), tc.want) << tc.name;
  }
}

TEST(LinuxDistribution, UnopenableLsbFileGivesLinux) {
  FakeEtc etc(std::map<std::string, std::string>{{"debian_version", "12.5\n"}});
  // A directory in place of the file: opening works but reading fails, like an
  // unreadable file; root ignores permission bits, so use a name we can't open.
  std::string lsb = etc.dir() + "/lsb-release";
  std::filesystem::create_directory(lsb);
  // Reading the directory yields no lines, so the result comes from debian_version.
  EXPECT_EQ(linuxDistributionFromLSBFile(lsb), "debian 12.5");
  // A path through a regular file cannot be opened for a reason other than absence.
  EXPECT_EQ(linuxDistributionFromLSBFile(etc.dir() + "/debian_version/lsb-release"), "linux");
}

TEST(ParseRelFile, Patterns) {
  struct Case {
    std::string line, name, version;
  };
  // When no pattern matches, the first word becomes the version and the name stays empty: "
  // bookworm/sid extra" gives "bookworm/sid".
  for (const Case& tc : std::vector<Case>{
           {"CentOS Linux release 7.9.2009 (Core)", "CentOS Linux", "7.9.2009"},
           {"Red Hat Enterprise Linux Server release 7.2 (Maipo)", "Red Hat Enterprise Linux Server", "7.2"},
           {"  Mageia 8  ", "Mageia", "8"},
           {"12.5", "", "12.5"},
           {"  bookworm/sid extra", "", "bookworm/sid"},
           {"", "", ""},
       }) {
    std::FILE* f = std::tmpfile();
    // The second line holds a version of its own, which would show up if more than the first line
    // were read.
    std::fputs((tc.line + "\nsecond line 9.9\n").c_str(), f);
    // Going back to the start is needed between writing and reading the same stream.
    std::rewind(f);
    auto [name, version] = parseRelFile(f);
    std::fclose(f);
    EXPECT_EQ(name, tc.name) << tc.line;
    EXPECT_EQ(version, tc.version) << tc.line;
  }
}

}  // namespace
}  // namespace apm::platform
