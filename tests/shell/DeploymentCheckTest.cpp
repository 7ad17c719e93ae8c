/*
 * Checks that a deployment configuration is accepted or refused as a whole, and that a refusal
 * names the faulty setting. Sound configurations, among them the one built in, must pass. The
 * broken ones are each made by changing one value in a copy of the release configuration, and the
 * error must then carry a single problem.
 */
#include "shell/DeploymentCheck.h"

#include "support/TestDeployments.h"

#include <functional>
#include <gtest/gtest.h>

namespace pellomar {
namespace {

TEST(DeploymentCheck, SoundConfigurationsPass)
{
    EXPECT_NO_THROW(checkDeployment(releaseDeployment()));
    EXPECT_NO_THROW(checkDeployment(devDeployment()));
    // The values this build was configured with.
    EXPECT_EQ(deploymentProblems(DeploymentConfig::fromBuild()), std::vector<std::string>{});
}

TEST(DeploymentCheck, BrokenConfigurationsFailNamingTheProblem)
{
    const std::pair<std::function<void(DeploymentConfig&)>, std::string> cases[] = {
        {[](DeploymentConfig& c) { c.appHost = "Pellomar.example"; }, "application host"},
        {[](DeploymentConfig& c) { c.appHost = ""; }, "application host"},
        {[](DeploymentConfig& c) { c.signInHost = "login.pellomar.example/"; }, "sign-in host"},
        {[](DeploymentConfig& c) { c.gatewayHost = "gate..example"; }, "gateway host"},
        // An empty protected name would be "contained" in every host and cancel every outside link.
        {[](DeploymentConfig& c) { c.lookalikeHost = ""; }, "look-alike host"},
        {[](DeploymentConfig& c) { c.identityProviderHost = "accounts.idp.example:443"; }, "identity provider"},
        {[](DeploymentConfig& c) { c.appPort = 0; }, "port"},
        {[](DeploymentConfig& c) { c.appPort = 65536; }, "port"},
        // Sign-in pages that the rules would send to the user's browser cannot complete a hand-off.
        {[](DeploymentConfig& c) { c.signInHost = "login.other.example"; }, "sign-in host"},
        {[](DeploymentConfig& c) { c.signInHost = "pellomar.example.other"; }, "sign-in host"},
    };
    // Each case starts from a fresh copy, so changes do not add up. One wrong value must give one
    // problem: an empty application host is reported alone, without a second complaint that the
    // sign-in host no longer fits it.
    for (const auto& [breakIt, expected] : cases) {
        auto config = releaseDeployment();
        breakIt(config);
        try {
            checkDeployment(config);
            ADD_FAILURE() << "accepted a configuration with a broken " << expected;
        } catch (const DeploymentConfigError& error) {
            EXPECT_NE(std::string(error.what()).find(expected), std::string::npos) << error.what();
            EXPECT_EQ(error.problems().size(), 1u) << error.what();
        }
    }
}

// The sign-in host may equal the gateway or the application host; it needs no name of its own. An
// unrelated host such as login.other.example is refused in the table above.
TEST(DeploymentCheck, SignInOnTheGatewayOrTheApplicationHostPasses)
{
    auto config = releaseDeployment();
    config.signInHost = config.gatewayHost;
    EXPECT_NO_THROW(checkDeployment(config));
    config.signInHost = config.appHost;
    EXPECT_NO_THROW(checkDeployment(config));
}

} // namespace
} // namespace pellomar
