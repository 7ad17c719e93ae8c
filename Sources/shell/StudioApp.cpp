#include "shell/StudioApp.h"

#include "base/Json.h"
#include "base/Log.h"
#include "base/SettingsStore.h"
#include "base/Unicode.h"
#include "base/async/Spawn.h"
#include "bridge/ToolsBridge.h"
#include "minutes/MinutesUpload.h"
#include "platform/CookieSourceWebKit.h"
#include "platform/DesktopWorkspace.h"
#include "platform/SystemBrowserAuthSessions.h"
#include "platform/XattrFileMarker.h"
#include "shell/Browser.h"
#include "shell/NavigationPolicy.h"
#include "shell/StudioWindow.h"

#include <giomm/file.h>
#include <glibmm/main.h>
#include <gdkmm/monitor.h>

#include <algorithm>

namespace pellomar {
namespace {

const Log log{"StudioApp"};

// The user's Downloads folder: the desktop's own setting, else ~/Downloads.
std::filesystem::path userDownloadsFolder()
{
    if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); folder && *folder == '/')
        return folder;
    return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

// A link as it may be logged: what comes before its query or fragment.
std::string withoutQuery(std::string_view link)
{
    return std::string(link.substr(0, std::min({link.find('?'), link.find('#'), std::size_t{200}})));
}

bool isSignInCallback(const Url& url)
{
    if (!url.scheme() || unicode::asciiLowercased(*url.scheme()) != NavigationPolicy::googleCallbackScheme)
        return false;
    const auto authority = NavigationPolicy::authorityText(url.text());
    return authority && unicode::asciiLowercased(*authority) == "auth";
}

} // namespace

StudioApp::StudioApp(Glib::RefPtr<Gtk::Application> application, DeploymentConfig config, Environment environment)
    : application_(std::move(application)), config_(std::move(config)), environment_(std::move(environment))
{
    if (!environment_.workspace) {
        ownWorkspace_ = std::make_unique<DesktopWorkspace>();
        environment_.workspace = ownWorkspace_.get();
    }
    if (!environment_.fileMarker) {
        ownFileMarker_ = std::make_unique<XattrFileMarker>();
        environment_.fileMarker = ownFileMarker_.get();
    }
    if (!environment_.settings)
        environment_.settings = &SettingsStore::standard();
    if (!environment_.downloadsFolder)
        environment_.downloadsFolder = userDownloadsFolder;
    authSessions_ = std::make_unique<SystemBrowserAuthSessions>(
        *environment_.workspace, environment_.signInTimeout.value_or(SystemBrowserAuthSessions::defaultTimeout));
    services_ = std::make_unique<BrowserServices>(BrowserServices{
        *environment_.workspace, *environment_.settings, *environment_.fileMarker, *authSessions_, leaveGuard_,
        environment_.downloadsFolder});
    if (environment_.requestTimeout)
        services_->requestTimeout = *environment_.requestTimeout;

    application_->signal_startup().connect([this] { applicationDidFinishLaunching(); });
    application_->signal_activate().connect([this] { applicationShouldHandleReopen(); });
    application_->signal_open().connect([this](const Gio::Application::type_vec_files& files, const Glib::ustring&) {
        std::vector<std::string> urls;
        for (auto& file : files)
            urls.push_back(file->get_uri());
        applicationOpen(urls);
    });
}

StudioApp::StudioApp(Glib::RefPtr<Gtk::Application> application, DeploymentConfig config)
    : StudioApp(std::move(application), std::move(config), Environment())
{
}

StudioApp::~StudioApp()
{
    // The windows' web views and the bridge (which reads the store's cookies) go before the data store.
    windows_.clear();
    services_->toolsBridge = nullptr;
    environment_.toolsBridge.reset();
    dataStore_.reset();
}

std::string StudioApp::frameSettingsKey(const std::string& autosaveName) { return "windowFrame." + autosaveName; }

void StudioApp::applicationDidFinishLaunching()
{
    // Closing the last window leaves the application running; only a quit ends it.
    application_->hold();
    application_->add_action("quit", [this] { terminate(); });
    application_->set_accel_for_action("app.quit", "<Primary>q");

    dataStore_ = std::make_unique<WebsiteDataStore>(config_, environment_.dataFolder);
    if (!environment_.toolsBridge) {
        ToolsBridge::Options options;
        // No update check exists in this build, so none is ever started.
        options.checkForUpdates = [] { return false; };
        options.minutesUploader =
            std::make_shared<MinutesUpload>(config_, std::make_shared<WebKitCookieSource>(dataStore_->cookieManager()));
        environment_.toolsBridge = ToolsBridge::create(config_, std::move(options));
    }
    services_->toolsBridge = environment_.toolsBridge.get();
    environment_.toolsBridge->activeWindow = [this]() -> GtkWindow* {
        auto* window = activeStudioWindow();
        return window ? GTK_WINDOW(window->window().gobj()) : nullptr;
    };
    newWindow();
    environment_.toolsBridge->resumeMinutesContinuations();
}

bool StudioApp::applicationShouldHandleReopen()
{
    showStudio();
    return true;
}

void StudioApp::applicationOpen(const std::vector<std::string>& urls)
{
    for (const auto& text : urls) {
        auto link = Url::parse(text);
        if (link && isSignInCallback(*link)) {
            if (!authSessions_->deliverCallback(text))
                log.notice("Ignored a sign-in callback: no sign-in is waiting for one");
            continue;
        }
        if (!link) {
            log.notice("Refused a link that is not a URL");
            continue;
        }
        auto page = NavigationPolicy::studioURLFromDeepLink(config_, *link);
        if (!page) {
            log.notice("Refused a link that names no page: {}", withoutQuery(text));
            continue;
        }
        openInStudio(page->text());
    }
}

void StudioApp::activate(StudioWindow& window)
{
    window.window().deiconify();
    window.window().present();
}

void StudioApp::showStudio()
{
    if (auto* active = activeStudioWindow()) {
        activate(*active);
        return;
    }
    newWindow();
}

void StudioApp::newWindow() { activate(openWindow(NavigationPolicy::home(config_).text())); }

void StudioApp::openInStudio(const std::string& url)
{
    if (auto* active = activeStudioWindow()) {
        activate(*active);
        active->browser().open(url);
        return;
    }
    activate(openWindow(url));
}

void StudioApp::terminate() { application_->quit(); }

void StudioApp::reload()
{
    if (auto* active = activeStudioWindow())
        active->browser().reload();
}

void StudioApp::back()
{
    if (auto* active = activeStudioWindow())
        active->browser().back();
}

void StudioApp::forward()
{
    if (auto* active = activeStudioWindow())
        active->browser().forward();
}

void StudioApp::zoomIn()
{
    if (auto* active = activeStudioWindow())
        active->browser().zoomIn();
}

void StudioApp::zoomOut()
{
    if (auto* active = activeStudioWindow())
        active->browser().zoomOut();
}

void StudioApp::resetZoom()
{
    if (auto* active = activeStudioWindow())
        active->browser().resetZoom();
}

StudioWindow* StudioApp::activeStudioWindow() const
{
    for (auto& window : windows_)
        if (window->window().is_active())
            return window.get();
    for (auto& window : windows_)
        if (window->window().get_visible())
            return window.get();
    return windows_.empty() ? nullptr : windows_.front().get();
}

StudioWindow& StudioApp::openWindow(const std::string& url)
{
    const bool anyOpen = !windows_.empty();
    auto* active = activeStudioWindow();

    auto browser = std::make_unique<Browser>(config_, *dataStore_, *services_);
    browser->onOpenNewWindow = [this](const std::string& url) { activate(openWindow(url)); };
    auto& browserRef = *browser;
    if (auto bridge = environment_.toolsBridge) {
        std::weak_ptr<ToolsBridge> weak = bridge;
        browserRef.cancelDeviceCalendarReads = [weak, view = browserRef.view()] {
            if (auto bridge = weak.lock())
                bridge->cancelDeviceCalendarReads(view);
        };
        browserRef.mediaCaptureDecision = [weak](bool isMainFrame, const std::string& url, bool isMicrophoneOnly,
                                                 std::function<void(bool)> answer) {
            auto bridge = weak.lock();
            if (!bridge) {
                answer(false);
                return;
            }
            auto decide = [](std::shared_ptr<ToolsBridge> bridge, bool isMainFrame, std::string url,
                             bool isMicrophoneOnly, std::function<void(bool)> answer) -> Task<void> {
                bool allow = false;
                try {
                    const auto parsed = Url::parse(url);
                    const std::string scheme = parsed ? parsed->scheme().value_or("") : "";
                    const std::string host = parsed ? parsed->host().value_or("") : "";
                    const int port = parsed ? parsed->port().value_or(0) : 0;
                    // The sound server asks no permission of its own; the sheet is the user's consent.
                    allow = co_await bridge->webMediaCaptureDecision(isMainFrame, parsed, scheme, host, port,
                                                                     isMicrophoneOnly,
                                                                     []() -> Task<bool> { co_return true; });
                } catch (...) {
                    allow = false;
                }
                answer(allow);
            };
            spawn(decide(std::move(bridge), isMainFrame, url, isMicrophoneOnly, std::move(answer)),
                  "page media request");
        };
    }

    auto window = std::make_shared<StudioWindow>(std::move(browser));
    auto& gtkWindow = window->window();
    if (anyOpen && active) {
        int x = 0, y = 0, width = 0, height = 0;
        active->window().get_position(x, y);
        active->window().get_size(width, height);
        gtkWindow.set_default_size(width, height);
        x += cascadeOffset;
        y += cascadeOffset;
        // Within the screen: a window that would run off its monitor's work area starts at its edge instead.
        if (auto display = gtkWindow.get_display()) {
            if (auto monitor = display->get_monitor_at_window(active->window().get_window())) {
                Gdk::Rectangle area;
                monitor->get_workarea(area);
                if (x + width > area.get_x() + area.get_width())
                    x = area.get_x();
                if (y + height > area.get_y() + area.get_height())
                    y = area.get_y();
            }
        }
        gtkWindow.move(x, y);
    } else {
        gtkWindow.set_position(Gtk::WIN_POS_CENTER);
        if (!anyOpen) {
            restoreFrame(*window);
            std::weak_ptr<StudioWindow> weak = window;
            gtkWindow.signal_configure_event().connect(
                [this, weak](GdkEventConfigure*) {
                    if (auto self = weak.lock())
                        rememberFrame(*self);
                    return false;
                },
                false);
        }
    }
    window->onClose = [this](StudioWindow& closing) { windowDidClose(closing); };
    application_->add_window(gtkWindow);
    windows_.push_back(window);
    gtkWindow.show();

    browserRef.open(url);
    return *window;
}

bool StudioApp::restoreFrame(StudioWindow& window)
{
    const auto frame = environment_.settings->dictionaryValue(frameSettingsKey(frameAutosaveName));
    if (!frame)
        return false;
    auto number = [&](const char* key) -> std::optional<int> {
        auto found = frame->find(key);
        if (found == frame->end() || !found->is_number_integer())
            return std::nullopt;
        return found->get<int>();
    };
    const auto x = number("x"), y = number("y"), width = number("width"), height = number("height");
    if (!x || !y || !width || !height || *width < StudioWindow::minimumWidth || *height < StudioWindow::minimumHeight)
        return false;
    window.window().set_position(Gtk::WIN_POS_NONE);
    window.window().set_default_size(*width, *height);
    window.window().move(*x, *y);
    return true;
}

void StudioApp::rememberFrame(StudioWindow& window)
{
    if (!window.window().get_visible())
        return;
    int x = 0, y = 0, width = 0, height = 0;
    window.window().get_position(x, y);
    window.window().get_size(width, height);
    Json frame = {{"x", x}, {"y", y}, {"width", width}, {"height", height}};
    if (environment_.settings->dictionaryValue(frameSettingsKey(frameAutosaveName)) != frame)
        environment_.settings->setDictionary(frameSettingsKey(frameAutosaveName), frame);
}

void StudioApp::windowDidClose(StudioWindow& window)
{
    if (environment_.toolsBridge)
        environment_.toolsBridge->cancelDeviceCalendarReads(window.browser().view());
    auto found = std::find_if(windows_.begin(), windows_.end(), [&](auto& entry) { return entry.get() == &window; });
    if (found == windows_.end())
        return;
    // The window is still inside its own close handler: it is destroyed once that has returned.
    auto keep = *found;
    windows_.erase(found);
    Glib::signal_idle().connect_once([keep] {});
}

} // namespace pellomar
