/*
 * Checks that reading a whole file returns its bytes unchanged and that a failed open is reported
 * with path and reason. Each content is written to a fresh temporary file, read back through
 * ReadWholeFile and compared.
 */
#include "apm/util/file.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace apm::util {
namespace {

// A file of its own under the test's temporary directory, removed afterwards.
class FileOnDisk {
 public:
  // mkstemp fills in the X's in place and creates the file, which is then reopened by name. The
  // unnamed stream is destroyed at the end of its statement, so the content is flushed before the
  // constructor returns.
  explicit FileOnDisk(const std::string& content) {
    std::string tmpl = ::testing::TempDir() + "qv_file_XXXXXX";
    const int fd = mkstemp(tmpl.data());
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    path_ = tmpl;
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~FileOnDisk() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(ReadWholeFile, GivesEveryByte) {
  std::string big;
  // As 7 is odd, the low byte runs through all 256 values before repeating.
  for (int i = 0; i < 300000; ++i) big.push_back(static_cast<char>(i * 7));  // past any stream buffer
  const std::string cases[] = {
      "",
      "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
      std::string("nul\0inside\r\n\xFF\x80", 14),  // no text-mode translation, no stop at NUL
      big,
  };
  for (const std::string& content : cases) {
    FileOnDisk f(content);
    auto got = ReadWholeFile(f.path());
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, content) << "file of " << content.size() << " bytes";
  }
}

TEST(ReadWholeFile, MissingFileNamesPathAndReason) {
  // The directory is missing too, so the open cannot succeed.
  const std::string path = ::testing::TempDir() + "qv_file_missing/none.pem";
  auto got = ReadWholeFile(path);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "open " + path + ": No such file or directory");
}

}  // namespace
}  // namespace apm::util
