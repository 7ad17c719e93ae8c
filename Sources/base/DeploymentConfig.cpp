/*
 * Builds the application's web addresses; homePage() extends origin(), so both treat the port
 * alike.
 */
#include "base/DeploymentConfig.h"

namespace pellomar {

std::string DeploymentConfig::origin() const
{
    std::string text = "https://" + appHost;
    if (appPort != 443)
        text += ":" + std::to_string(appPort);
    return text;
}

std::string DeploymentConfig::homePage() const { return origin() + "/"; }

} // namespace pellomar
