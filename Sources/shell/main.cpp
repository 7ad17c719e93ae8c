#include "base/DeploymentConfig.h"
#include "shell/DeploymentCheck.h"
#include "shell/StudioApp.h"

#include <gdk/gdk.h>
#include <glib.h>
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

    // The window class is the application id (both halves of WM_CLASS), as the desktop entry's StartupWMClass
    // says: a dock or task switcher then puts a development build's windows under its own entry and icon, not the
    // installed client's. The instance half is the program's name; the name a screen reader gives the application
    // stays "Pellomar".
    g_set_prgname(config.applicationID.c_str());
    g_set_application_name("Pellomar");

    // One instance per user and application id: a second start hands its arguments (pellomar: links among them)
    // to the first.
    auto application = Gtk::Application::create(config.applicationID, Gio::APPLICATION_HANDLES_OPEN);
    // The class half: GTK sets its own (the program's name, capitalized) as it starts, so this follows that and
    // comes before the launch opens any window.
    application->signal_startup().connect([&config] { gdk_set_program_class(config.applicationID.c_str()); });
    pellomar::StudioApp studio(application, config);
    return application->run(argc, argv);
}
