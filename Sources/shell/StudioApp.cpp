#include "shell/StudioApp.h"

#include "shell/Browser.h"
#include "shell/NavigationPolicy.h"
#include "shell/StudioWindow.h"

#include <giomm/file.h>
#include <glibmm/main.h>

#include <algorithm>

namespace pellomar {

StudioApp::StudioApp(Glib::RefPtr<Gtk::Application> application, DeploymentConfig config,
                     std::filesystem::path dataFolder)
    : application_(std::move(application)), config_(std::move(config)), dataFolder_(std::move(dataFolder))
{
    application_->signal_startup().connect([this] { applicationDidFinishLaunching(); });
    application_->signal_activate().connect([this] { applicationShouldHandleReopen(); });
    application_->signal_open().connect([this](const Gio::Application::type_vec_files& files, const Glib::ustring&) {
        std::vector<std::string> urls;
        for (auto& file : files)
            urls.push_back(file->get_uri());
        applicationOpen(urls);
    });
}

StudioApp::~StudioApp()
{
    // The windows' web views go before the data store they use.
    windows_.clear();
    dataStore_.reset();
}

void StudioApp::applicationDidFinishLaunching()
{
    // Closing the last window leaves the application running; only a quit ends it.
    application_->hold();
    application_->add_action("quit", [this] { terminate(); });
    application_->set_accel_for_action("app.quit", "<Primary>q");

    dataStore_ = std::make_unique<WebsiteDataStore>(config_, dataFolder_);
    newWindow();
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
        if (!link)
            continue;
        if (auto page = NavigationPolicy::studioURLFromDeepLink(config_, *link))
            openInStudio(page->text());
    }
}

void StudioApp::showStudio()
{
    if (auto* active = activeStudioWindow()) {
        active->window().deiconify();
        active->window().present();
        return;
    }
    newWindow();
}

void StudioApp::newWindow() { openWindow(NavigationPolicy::home(config_).text()).window().present(); }

void StudioApp::openInStudio(const std::string& url)
{
    if (auto* active = activeStudioWindow()) {
        active->window().deiconify();
        active->window().present();
        active->browser().open(url);
        return;
    }
    openWindow(url).window().present();
}

void StudioApp::terminate() { application_->quit(); }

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
    auto browser = std::make_unique<Browser>(config_, *dataStore_);
    browser->onOpenNewWindow = [this](const std::string& url) { openWindow(url).window().present(); };
    auto& browserRef = *browser;

    auto window = std::make_shared<StudioWindow>(std::move(browser));
    window->window().set_position(Gtk::WIN_POS_CENTER);
    window->onClose = [this](StudioWindow& closing) { windowDidClose(closing); };
    application_->add_window(window->window());
    windows_.push_back(window);
    window->window().show();

    browserRef.open(url);
    return *window;
}

void StudioApp::windowDidClose(StudioWindow& window)
{
    auto found = std::find_if(windows_.begin(), windows_.end(), [&](auto& entry) { return entry.get() == &window; });
    if (found == windows_.end())
        return;
    // The window is still inside its own close handler: it is destroyed once that has returned.
    auto keep = *found;
    windows_.erase(found);
    Glib::signal_idle().connect_once([keep] {});
}

} // namespace pellomar
