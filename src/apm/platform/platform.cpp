/*
 * Builds a one-line distribution label, first from an LSB key/value file and otherwise from a
 * release file in the same directory. linuxDistributionFromLSBFile drives both stages:
 * parseLSBRelFile must yield an id and a release, or the directory is listed, sorted and searched
 * for a name whose prefix is in supportedDists, and that file goes to parseRelFile. Both parsers
 * pull lines through LineReader and leave closing the stream to their caller. The patterns and the
 * set are function-local statics, built on first use.
 */
#include "apm/platform/platform.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include <re2/re2.h>

namespace apm::platform {
namespace {

const std::set<std::string, std::less<>>& supportedDists() {
  static const std::set<std::string, std::less<>> dists{
      "SuSE",      "debian",    "fedora", "redhat",      "centos",     "mandrake", "mandriva", "rocks",
      "slackware", "yellowdog", "gentoo", "UnitedLinux", "turbolinux", "arch",     "mageia"};
  return dists;
}

const RE2& distribIdPattern() {
  static const RE2 re(R"((?i)(?:DISTRIB_ID\s*=)\s*(.*))");
  return re;
}
const RE2& distribRelPattern() {
  static const RE2 re(R"((?i)(?:DISTRIB_RELEASE\s*=)\s*(.*))");
  return re;
}
// Group 1 is looked up case-sensitively in supportedDists: "debian_version" gives "debian", which
// is listed, while "os-release" gives "os", which is not. Nothing anchors the pattern, so
// "redhat-release-server" also gives "redhat".
const RE2& releaseFilenamePattern() {
  static const RE2 re(R"((\w+)[-_](release|version))");
  return re;
}
const RE2& lsbRelVersionPattern() {
  static const RE2 re(R"(^(.+) release ([\d.]+)[^(]*(?:\((.+)\))?)");
  return re;
}
const RE2& relVersionPattern() {
  static const RE2 re(R"(^(\D+)(?: release )?([\d.]+)[^(]*(?:\((.+)\))?)");
  return re;
}

// The limit is tested after a byte is appended, so a line of exactly 65536 bytes passes and the
// next byte ends the reading. A carriage return counts towards it.
constexpr size_t kMaxLine = size_t{64} * 1024;

// Reads lines split at line feeds, dropping a carriage return before the line
// feed. A line longer than 64 KiB ends the file, as if it had ended there.
class LineReader {
 public:
  explicit LineReader(std::FILE* f) : f_(f) {}
  bool Next(std::string& line) {
    if (done_ || !f_) return false;
    line.clear();
    int c;
    // Tells an empty line, which is returned as "", from the end of the file, where no byte was
    // read.
    bool any = false;
    while ((c = std::fgetc(f_)) != EOF) {
      any = true;
      if (c == '\n') break;
      line.push_back(static_cast<char>(c));
      if (line.size() > kMaxLine) {
        done_ = true;
        return false;
      }
    }
    if (!any) {
      done_ = true;
      return false;
    }
    if (c == EOF) done_ = true;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
  }

 private:
  std::FILE* f_;
  bool done_ = false;
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string_view TrimSpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

std::pair<std::string, std::string> parseLSBRelFile(std::FILE* file) {
  std::string id, release, line;
  LineReader reader(file);
  while (reader.Next(line)) {
    std::string value;
    if (RE2::PartialMatch(line, distribIdPattern(), &value)) {
      id = value;
      continue;
    }
    if (RE2::PartialMatch(line, distribRelPattern(), &value)) release = value;
    if (!id.empty() && !release.empty()) return {id, release};
  }
  return {"", ""};
}

std::pair<std::string, std::string> parseRelFile(std::FILE* file) {
  std::string line;
  LineReader reader(file);
  // An overlong line leaves its first part in the buffer when Next fails, so the buffer is cleared
  // before matching.
  if (!reader.Next(line)) line.clear();
  std::string name, version;
  // This pattern has to come first. On "CentOS release 6.5" it gives "CentOS" and "6.5", whereas
  // the looser one would let its greedy \D+ swallow " release " into the name.
  if (RE2::PartialMatch(line, lsbRelVersionPattern(), &name, &version)) return {name, version};
  if (RE2::PartialMatch(line, relVersionPattern(), &name, &version)) return {std::string(TrimBlanks(name)), version};
  // With no match the first word becomes the version: "12.5" has no leading non-digit for the
  // looser pattern, so it gives {"", "12.5"}. Without a space, find returns npos and substr keeps
  // the whole text.
  std::string_view trimmed = TrimSpace(line);
  return {"", std::string(trimmed.substr(0, trimmed.find(' ')))};
}

std::string linuxDistributionFromLSBFile(const std::string& lsbPath) {
  const std::string path = lsbPath.empty() ? "/etc/lsb-release" : lsbPath;
  std::string id, release;
  {
    File lsb(std::fopen(path.c_str(), "r"));
    if (!lsb) {
      // Only a missing file leads on to the directory search; other open errors, such as denied
      // permission, end here.
      if (errno != ENOENT) return "linux";
    } else {
      std::tie(id, release) = parseLSBRelFile(lsb.get());
      if (!id.empty() && !release.empty()) return id + " " + release;
    }
  }

  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::vector<std::string> names;
  {
    DIR* d = ::opendir(dir.c_str());
    // The id is still empty here, because parseLSBRelFile fills both strings or neither and a full
    // pair has already returned.
    if (!d) return id;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
  }
  // readdir gives names in no defined order; sorting makes the choice repeatable, so
  // "centos-release" wins over "redhat-release" when both exist.
  std::sort(names.begin(), names.end());

  std::string chosenPath, chosenDist;
  for (const auto& n : names) {
    std::string group;
    if (RE2::PartialMatch(n, releaseFilenamePattern(), &group) && supportedDists().contains(group)) {
      chosenPath = (dir == "/" ? "" : dir) + "/" + n;
      chosenDist = group;
      break;
    }
  }
  if (chosenPath.empty()) return id;

  File rel(std::fopen(chosenPath.c_str(), "r"));
  if (!rel) return chosenDist;
  auto [name, version] = parseRelFile(rel.get());
  return (name.empty() ? chosenDist : name) + " " + (version.empty() ? release : version);
}

}  // namespace apm::platform
