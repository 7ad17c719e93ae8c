#include "base/DeploymentConfig.h"

#include "base/DeploymentDefaults.h"

namespace pellomar {

std::string DeploymentConfig::origin() const
{
    std::string text = "https://" + appHost;
    if (appPort != 443)
        text += ":" + std::to_string(appPort);
    return text;
}

std::string DeploymentConfig::homePage() const { return origin() + "/"; }

DeploymentConfig DeploymentConfig::fromBuild()
{
    DeploymentConfig config;
    config.appHost = PELLOMAR_DEPLOY_APP_HOST;
    config.appPort = PELLOMAR_DEPLOY_APP_PORT;
    config.signInHost = PELLOMAR_DEPLOY_SIGN_IN_HOST;
    config.gatewayHost = PELLOMAR_DEPLOY_GATEWAY_HOST;
    config.lookalikeHost = PELLOMAR_DEPLOY_LOOKALIKE_HOST;
    config.identityProviderHost = PELLOMAR_DEPLOY_IDENTITY_PROVIDER_HOST;
    config.fileServerAddress = PELLOMAR_DEPLOY_FILE_SERVER;
    config.fileServerPort = PELLOMAR_DEPLOY_FILE_SERVER_PORT;
    config.devCertificatePath = PELLOMAR_DEPLOY_DEV_CERTIFICATE;
    config.updateFeedURL = PELLOMAR_DEPLOY_UPDATE_FEED_URL;
    config.updatePublicKey = PELLOMAR_DEPLOY_UPDATE_PUBLIC_KEY;
    return config;
}

} // namespace pellomar
