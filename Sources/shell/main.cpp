#include "base/DeploymentConfig.h"
#include "shell/DeploymentCheck.h"
#include "shell/StudioApp.h"

#include <gtkmm/application.h>

#include <cstdio>

// Compiled once for every client: each takes its hosts and application id from the deployment object it links.
int main(int argc, char** argv)
{
    const auto config = pellomar::DeploymentConfig::fromBuild();
    try {
        pellomar::checkDeployment(config);
    } catch (const pellomar::DeploymentConfigError& failure) {
        std::fprintf(stderr, "pellomar: %s\n", failure.what());
        return 1;
    }

    // One instance per user and application id: a second start hands its arguments (pellomar: links among them)
    // to the first.
    auto application = Gtk::Application::create(config.applicationID, Gio::APPLICATION_HANDLES_OPEN);
    pellomar::StudioApp studio(application, config);
    return application->run(argc, argv);
}
