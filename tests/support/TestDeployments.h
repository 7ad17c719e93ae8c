#pragma once

// Deployments for tests that read a configuration without serving it: a release one and a development one.

#include "base/DeploymentConfig.h"

namespace pellomar {

// A release deployment: everything on the standard HTTPS port.
inline DeploymentConfig releaseDeployment()
{
    DeploymentConfig config;
    config.appHost = "pellomar.example";
    config.appPort = 443;
    config.signInHost = "login.pellomar.example";
    config.gatewayHost = "access-gateway.example";
    config.lookalikeHost = "xn--pellmar-n4a.example";
    config.identityProviderHost = "accounts.idp.example";
    config.fileServerAddress = "files.pellomar.example";
    return config;
}

// A development deployment: the stand-in web application on a high port.
inline DeploymentConfig devDeployment()
{
    DeploymentConfig config;
    config.appHost = "localhost";
    config.appPort = 8443;
    config.signInHost = "login.localhost";
    config.gatewayHost = "access.localhost";
    config.lookalikeHost = "xn--lcalhost-t5a";
    config.identityProviderHost = "accounts.identity.localhost";
    config.fileServerAddress = "127.0.0.1";
    return config;
}

} // namespace pellomar
