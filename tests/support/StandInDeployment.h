#pragma once

// The stand-in web application as the tests start it, and the build's deployment pointed at it.

#include "StandIn.h"

#include "base/DeploymentConfig.h"

#include <filesystem>
#include <memory>

namespace pellomar {

// A quiet stand-in on a free port, its data under `dataFolder`.
inline std::unique_ptr<StandIn> startStandIn(const std::filesystem::path& dataFolder)
{
    StandIn::Options options;
    options.dataFolder = dataFolder;
    auto standIn = std::make_unique<StandIn>(options);
    standIn->start(0);
    return standIn;
}

// The build's deployment with the web application at the stand-in: its host, port and certificate.
inline DeploymentConfig standInDeployment(const StandIn& standIn)
{
    auto config = DeploymentConfig::fromBuild();
    config.appHost = "localhost";
    config.appPort = standIn.port();
    config.devCertificatePath = standIn.certificatePath().string();
    return config;
}

} // namespace pellomar
