#pragma once

#include "base/DeploymentConfig.h"
#include "shell/WebsiteDataStore.h"

#include <gtkmm/application.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace pellomar {

class StudioWindow;

// The application delegate: owns the long-lived objects and the studio windows, and answers the
// application's launch, reopen, open-URL and quit requests.
class StudioApp {
public:
    static constexpr const char* applicationID = "app.pellomar.mac";

    // Connects to the application's signals; nothing opens until the application starts up.
    // dataFolder holds the web views' persistent data.
    StudioApp(Glib::RefPtr<Gtk::Application> application, DeploymentConfig config,
              std::filesystem::path dataFolder = WebsiteDataStore::defaultFolder());
    ~StudioApp();
    StudioApp(const StudioApp&) = delete;
    StudioApp& operator=(const StudioApp&) = delete;

    // The application's own events.
    void applicationDidFinishLaunching();
    bool applicationShouldHandleReopen();
    // pellomar: links handed to the application, in the order given; links that name no page are skipped.
    void applicationOpen(const std::vector<std::string>& urls);

    // Brings the active window forward, or opens one on the home page.
    void showStudio();
    // Opens a window on the home page.
    void newWindow();
    // The quit path of every quit request (the "quit" action, Ctrl+Q).
    void terminate();

    // The window that commands apply to: the focused studio window, else the first visible one, else the first.
    StudioWindow* activeStudioWindow() const;
    // Open windows, in the order they were opened.
    const std::vector<std::shared_ptr<StudioWindow>>& windows() const { return windows_; }

private:
    StudioWindow& openWindow(const std::string& url);
    // Shows a web-application page: in the active window (which decides how to leave its page), else in a new one.
    void openInStudio(const std::string& url);
    void windowDidClose(StudioWindow& window);

    Glib::RefPtr<Gtk::Application> application_;
    DeploymentConfig config_;
    std::filesystem::path dataFolder_;
    std::unique_ptr<WebsiteDataStore> dataStore_;
    std::vector<std::shared_ptr<StudioWindow>> windows_;
};

} // namespace pellomar
