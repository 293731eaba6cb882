#include <gtest/gtest.h>

#include "core/settings.h"

using namespace zavivede;

namespace {

Environment env(std::vector<std::string> entries) { return Environment(entries); }

TEST(Settings, DefaultsWithNoVariables) {
  Environment none;
  EXPECT_EQ(getApiPort(none), "10000");
  EXPECT_EQ(getFileStoragePath(none), "./temp/");
  EXPECT_FALSE(isHomologation(none));
  EXPECT_EQ(getEnvShUrl(none, ".biz.example"), "");
}

}  // namespace
