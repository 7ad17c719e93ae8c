/*
 * Checks how the origin and home page are put together from host and port, and that the build
 * supplies usable values.
 */
#include "base/DeploymentConfig.h"

#include <gtest/gtest.h>

namespace pellomar {
namespace {

TEST(DeploymentConfig, OriginOmitsTheDefaultPort)
{
    DeploymentConfig config;
    config.appHost = "app.example";
    // The port is still the default here, so no suffix appears.
    EXPECT_EQ(config.origin(), "https://app.example");
    EXPECT_EQ(config.homePage(), "https://app.example/");
    config.appPort = 8443;
    EXPECT_EQ(config.origin(), "https://app.example:8443");
}

TEST(DeploymentConfig, BuildValuesAreFilledIn)
{
    const auto config = DeploymentConfig::fromBuild();
    EXPECT_FALSE(config.appHost.empty());
    EXPECT_GT(config.appPort, 0);
    EXPECT_FALSE(config.gatewayHost.empty());
}

} // namespace
} // namespace pellomar
