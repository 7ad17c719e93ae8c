/*
 * Tests the configured hosts and port against the navigation rules that guarded opens and the
 * sign-in use, and collects each mismatch as readable text. The form of the values is checked
 * first; only when that holds are URLs built from them and compared with the rules.
 * checkDeployment turns a non-empty list into one exception.
 */
#include "shell/DeploymentCheck.h"

#include "shell/GoogleSignInHandoff.h"
#include "vocabulary/NavigationPolicy.h"

namespace pellomar {
namespace {

// Problems "a" and "b" give "The deployment configuration is broken: a; b.", as the last ";" makes
// way for the full stop. With an empty list the colon is removed instead.
std::string joined(const std::vector<std::string>& problems)
{
    std::string text = "The deployment configuration is broken:";
    for (const auto& problem : problems)
        text += " " + problem + ";";
    text.pop_back();
    return text + ".";
}

} // namespace

// The base class is initialised before the member, so the message is built before the vector is
// moved away.
DeploymentConfigError::DeploymentConfigError(std::vector<std::string> problems)
    : std::runtime_error(joined(problems)), problems_(std::move(problems))
{
}

std::vector<std::string> deploymentProblems(const DeploymentConfig& config)
{
    std::vector<std::string> problems;
    const std::pair<const char*, const std::string*> hosts[] = {
        {"application host", &config.appHost},
        {"sign-in host", &config.signInHost},
        {"gateway host", &config.gatewayHost},
        {"look-alike host", &config.lookalikeHost},
        {"identity provider host", &config.identityProviderHost},
    };
    bool hostsArePlain = true;
    // The loop does not stop at the first bad host, so one run reports them all.
    for (const auto& [name, host] : hosts) {
        if (!NavigationPolicy::isPlainHost(*host)) {
            // Host names are build settings, not user data: naming the bad value helps whoever built it.
            problems.push_back(std::string(name) + " \"" + *host + "\" is not a plain lower-case host name");
            hostsArePlain = false;
        }
    }
    // 1 and 65535 pass, 0 and 65536 do not. A bad port returns early with any host problems found
    // so far, because the checks below build URLs from it.
    if (config.appPort < 1 || config.appPort > 65535) {
        problems.push_back("application port " + std::to_string(config.appPort) + " is not a TCP port");
        return problems;
    }
    if (!hostsArePlain)
        return problems;

    const auto home = Url::parse(config.homePage());
    if (!NavigationPolicy::isBridgeOrigin(config, home))
        problems.push_back("the home page is not on the application's own origin");
    const auto signIn = Url::parse(NavigationPolicy::httpsOrigin(config.signInHost, config.appPort) + "/");
    if (!NavigationPolicy::staysInApp(config, signIn))
        problems.push_back("sign-in host \"" + config.signInHost
                           + "\" is neither the application host, a subdomain of it, nor the gateway host");
    // An invented code of the expected length, so the completion URL can be built without a real
    // sign-in.
    const std::string probeCode(NavigationPolicy::googleHandoffCodeLength, 'A');
    if (!NavigationPolicy::googleCompleteURL(config, probeCode))
        problems.push_back("the sign-in completion page is not on the sign-in host's origin");
    return problems;
}

void checkDeployment(const DeploymentConfig& config)
{
    auto problems = deploymentProblems(config);
    if (!problems.empty())
        throw DeploymentConfigError(std::move(problems));
}

} // namespace pellomar
