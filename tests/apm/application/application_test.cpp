#include "apm/application/application.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using apm::application::AnonymizeApiKey;

// A well-formed prefixed key: "zq_" + type + 22 random + 6 checksum = 32 bytes.
const std::string kPrefixed =
    "zq_K"
    "AbCdEfGhIjKlMnOpQrSt09"
    "0a1b2c";

TEST(AnonymizeApiKey, GivesEachOfTheFiveForms) {
  ASSERT_EQ(kPrefixed.size(), 32u);
  const struct {
    std::string key, out;
  } cases[] = {
      {kPrefixed, "zq_K***0a1b2c"},
      {"", "API_KEY_MISSING"},
      {"a", "API_KEY_TOO_SHORT"},
      {std::string(15, 'x'), "API_KEY_TOO_SHORT"},
      {"0123456789abcdef", "***abcdef"},               // 16 bytes: legacy
      {std::string(26, 'x') + "UVWXYZ", "***UVWXYZ"},  // 32 bytes: legacy
      {std::string(33, 'x'), "API_KEY_TOO_LONG"},
      {kPrefixed + "0", "API_KEY_TOO_LONG"},  // 33 bytes, prefixed shape plus one
      // Prefixed shape broken in one place: a 32-byte legacy key.
      {"zq_K"
       "AbCdEfGhIjKlMnOpQrSt09"
       "0A1B2C",
       "***0A1B2C"},  // upper-case checksum
      {"zq_k"
       "AbCdEfGhIjKlMnOpQrSt09"
       "0a1b2c",
       "***0a1b2c"},  // lower-case type
      {"zx_K"
       "AbCdEfGhIjKlMnOpQrSt09"
       "0a1b2c",
       "***0a1b2c"},
      {"zq_K"
       "AbCdEfGhIjKlMnOpQrSt_9"
       "0a1b2c",
       "***0a1b2c"},
      {"zq_K"
       "AbCdEfGhIjKlMnOpQrSt0"
       "0a1b2c\n",
       "***a1b2c\n"},  // trailing newline
      {"zq_K"
       "AbCdEfGhIjKlMnOpQrSt09"
       "0a1b2",
       "***90a1b2"},  // 31 bytes
      {std::string("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16), std::string("***") + std::string(6, '\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(AnonymizeApiKey(c.key), c.out) << c.key;
  // Counted in bytes, not characters: 8 two-byte letters are a 16-byte key.
  std::string utf8;
  for (int i = 0; i < 8; ++i) utf8 += "\xC3\xA9";
  EXPECT_EQ(AnonymizeApiKey(utf8), "***\xC3\xA9\xC3\xA9\xC3\xA9");
}

TEST(AnonymizeApiKey, IsSafeFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i)
        if (AnonymizeApiKey(kPrefixed) != "zq_K***0a1b2c") ++wrong[t];
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
