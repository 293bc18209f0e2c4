#include "proxy/config_cache.h"

#include <gtest/gtest.h>

namespace proxy {
namespace {

TEST(ConfigCache, UpdateConfigs) {
  ConfigCache configs;
  configs.updateConfigs(R"({"a":{"ok":true,"rev":1,"submit_interval":5},"b":{"rev":2},"c":null})");
  ASSERT_NE(configs.cachedConfig("a"), nullptr);
  EXPECT_EQ(configs.cachedConfig("a")->SubmitInterval, 60);
  EXPECT_EQ(configs.cachedConfig("b")->Revision, 2);
  EXPECT_EQ(configs.cachedConfig("b")->SubmitInterval, 60);
  EXPECT_EQ(configs.cachedConfig("c"), nullptr);
  EXPECT_TRUE(configs.Known("b"));
  EXPECT_FALSE(configs.Known("c"));
  EXPECT_EQ(configs.Size(), 2u);
  auto before = configs.cachedConfig("a");
  configs.updateConfigs("{\"a\":");  // not JSON: the cache stays
  configs.updateConfigs("[1]");
  EXPECT_EQ(configs.cachedConfig("a"), before);
  configs.updateConfigs(R"({"a":{"rev":9}})");  // replaced whole
  EXPECT_EQ(configs.cachedConfig("a")->Revision, 9);
  EXPECT_FALSE(configs.cachedConfig("a")->Ok);
  EXPECT_EQ(before->Revision, 1) << "a record handed out is never changed";
}

}  // namespace
}  // namespace proxy
