// The host-name settings reach the code: this program builds the configuration record
// with names of its own in place of the build's.
#include <gtest/gtest.h>

#include "analytics/BiServerConfig.h"

namespace {

TEST(ServerConfigSettings, HostNamesAreTheBuildSettings) {
  EXPECT_EQ("production.settings.invalid", BiServerConfig::productionHost());
  EXPECT_EQ("staging.settings.invalid", BiServerConfig::stagingHost());
  BiServerConfig config;
  EXPECT_EQ(L"production.settings.invalid", config.uploadHostFor("default"));
  config.staging = true;
  EXPECT_EQ(L"staging.settings.invalid", config.uploadHostFor("default"));
}

}  // namespace
