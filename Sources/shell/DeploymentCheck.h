#pragma once

#include "base/DeploymentConfig.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace pellomar {

// A deployment configuration that the navigation rules cannot work with. what() names every problem.
class DeploymentConfigError : public std::runtime_error {
public:
    explicit DeploymentConfigError(std::vector<std::string> problems);
    const std::vector<std::string>& problems() const noexcept { return problems_; }

private:
    std::vector<std::string> problems_;
};

// Every problem of the configuration, empty when it is sound: each host the navigation and sign-in rules use must
// be a plain host (lower-case a-z, 0-9, "-", "."), the port a TCP port, the home page the application's own
// origin, and the sign-in host one that the rules keep in the application.
std::vector<std::string> deploymentProblems(const DeploymentConfig& config);

// Called once at launch, before any window opens: throws DeploymentConfigError for a broken build
// configuration, so it fails at start and not at the first sign-in.
void checkDeployment(const DeploymentConfig& config);

} // namespace pellomar
