#pragma once

#include "base/DeploymentConfig.h"
#include "shell/LeaveGuardCoordinator.h"
#include "shell/WebsiteDataStore.h"

#include <gtkmm/application.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellomar {

class AuthSessions;
struct BrowserServices;
class FileMarker;
class SettingsStore;
class StudioWindow;
class SystemBrowserAuthSessions;
class ToolsBridge;
class Workspace;

// The application delegate: owns the long-lived objects and the studio windows, and answers the
// application's launch, reopen, open-URL and quit requests.
class StudioApp {
public:
    static constexpr const char* applicationID = "app.pellomar.mac";
    // The name the first window's place and size are remembered under.
    static constexpr const char* frameAutosaveName = "Pellomar";
    // A window opened beside another goes this far right of and below it.
    static constexpr int cascadeOffset = 24;

    // What the application works with; anything left empty is the desktop's own.
    struct Environment {
        std::filesystem::path dataFolder = WebsiteDataStore::defaultFolder(); // the web views' persistent data
        Workspace* workspace = nullptr;
        SettingsStore* settings = nullptr;
        const FileMarker* fileMarker = nullptr;
        std::function<std::filesystem::path()> downloadsFolder;
        std::optional<std::chrono::milliseconds> requestTimeout;
        std::optional<std::chrono::milliseconds> signInTimeout;
        // The page's tools bridge; none: one made at launch with the recorder on the sound server.
        std::shared_ptr<ToolsBridge> toolsBridge;
    };

    // Connects to the application's signals; nothing opens until the application starts up.
    StudioApp(Glib::RefPtr<Gtk::Application> application, DeploymentConfig config, Environment environment);
    StudioApp(Glib::RefPtr<Gtk::Application> application, DeploymentConfig config);
    ~StudioApp();
    StudioApp(const StudioApp&) = delete;
    StudioApp& operator=(const StudioApp&) = delete;

    // The application's own events.
    void applicationDidFinishLaunching();
    bool applicationShouldHandleReopen();
    // pellomar: links handed to the application, in the order given: sign-in callbacks go to the pending
    // sign-in, page links open their page; anything else is skipped.
    void applicationOpen(const std::vector<std::string>& urls);

    // Brings the active window forward, or opens one on the home page.
    void showStudio();
    // Opens a window on the home page.
    void newWindow();
    // Shows a web-application page: in the active window (which decides how to leave its page), else in a new one.
    void openInStudio(const std::string& url);
    // The quit path of every quit request (the "quit" action, Ctrl+Q).
    void terminate();

    // The View menu's commands, for the active window; nothing without one.
    void reload();
    void back();
    void forward();
    void zoomIn();
    void zoomOut();
    void resetZoom();

    // The one leave-guard coordinator, shared by every window.
    LeaveGuardCoordinator& leaveGuard() { return leaveGuard_; }

    // The window that commands apply to: the focused studio window, else the first visible one, else the first.
    StudioWindow* activeStudioWindow() const;
    // Open windows, in the order they were opened.
    const std::vector<std::shared_ptr<StudioWindow>>& windows() const { return windows_; }
    // The one bridge of every window's page; made at launch.
    const std::shared_ptr<ToolsBridge>& toolsBridge() const { return environment_.toolsBridge; }

    // The settings key of a remembered window frame.
    static std::string frameSettingsKey(const std::string& autosaveName);

private:
    StudioWindow& openWindow(const std::string& url);
    void windowDidClose(StudioWindow& window);
    void rememberFrame(StudioWindow& window);
    bool restoreFrame(StudioWindow& window);
    void activate(StudioWindow& window);

    Glib::RefPtr<Gtk::Application> application_;
    DeploymentConfig config_;
    Environment environment_;
    std::unique_ptr<Workspace> ownWorkspace_;
    std::unique_ptr<FileMarker> ownFileMarker_;
    std::unique_ptr<SystemBrowserAuthSessions> authSessions_;
    LeaveGuardCoordinator leaveGuard_;
    std::unique_ptr<BrowserServices> services_;
    std::unique_ptr<WebsiteDataStore> dataStore_;
    std::vector<std::shared_ptr<StudioWindow>> windows_;
};

} // namespace pellomar
