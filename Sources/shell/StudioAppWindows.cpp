// The studio windows: opening, cascading, the remembered frame of the first, and closing.

#include "shell/StudioApp.h"

#include "base/GObjectRef.h"
#include "base/Json.h"
#include "base/Log.h"
#include "base/SettingsStore.h"
#include "base/async/Spawn.h"
#include "shell/Browser.h"
#include "shell/StudioWindow.h"
#include "vocabulary/NavigationPolicy.h"

#include <gdkmm/monitor.h>
#include <glibmm/main.h>
#include <webkit2/webkit2.h>

#include <algorithm>

namespace pellomar {
namespace {

const Log log{"StudioApp"};

// A closed window's page is asked to close as its browser goes, and its web process is ended once the page has
// closed, or has not closed within the limit: the page may close without waiting for a process that is caught in a
// script that never returns, which would otherwise stay busy for as long as the application runs.
class ClosingPage {
public:
    // Takes its own reference to the view, so the view outlives the Browser that windowDidClose is
    // about to let go. The object has no owner: it frees itself in finish(), which runs once, from
    // the page's "close" signal or from the timer, whichever comes first.
    static void watch(WebKitWebView* view, std::chrono::milliseconds limit)
    {
        auto* page = new ClosingPage(view);
        page->closed_ = g_signal_connect_swapped(view, "close", G_CALLBACK(+[](ClosingPage* page) {
                                                     page->finish();
                                                 }),
                                                 page);
        page->timer_ = g_timeout_add(static_cast<guint>(limit.count()), +[](gpointer data) -> gboolean {
            auto* page = static_cast<ClosingPage*>(data);
            // The source ends through the G_SOURCE_REMOVE below; zero here keeps finish() from
            // removing it a second time. After finish() the object is gone, so nothing may touch
            // page again.
            page->timer_ = 0;
            log.notice("A closed window's page did not close in time");
            page->finish();
            return G_SOURCE_REMOVE;
        }, page);
    }

private:
    explicit ClosingPage(WebKitWebView* view) : view_(GObjectRef<WebKitWebView>::retain(view)) {}

    void finish()
    {
        // Both triggers are taken away before the object is deleted, as each holds a bare pointer
        // to it.
        g_signal_handler_disconnect(view_.get(), closed_);
        if (timer_)
            g_source_remove(timer_);
        webkit_web_view_terminate_web_process(view_.get());
        delete this;
    }

    // This reference keeps the view valid for the disconnect and for ending its process.
    GObjectRef<WebKitWebView> view_;
    gulong closed_ = 0;
    guint timer_ = 0;
};

} // namespace

// The settings key is the prefix plus the name: "main" would give "windowFrame.main". restoreFrame
// and rememberFrame both build it here, so what one writes the other finds.
std::string StudioApp::frameSettingsKey(const std::string& autosaveName) { return "windowFrame." + autosaveName; }

void StudioApp::activate(StudioWindow& window)
{
    window.window().deiconify();
    window.window().present();
}

void StudioApp::showStudio()
{
    // Opens a second window never: an existing one is brought forward, and a new one at the home
    // page comes up only when there is none.
    if (auto* active = activeStudioWindow()) {
        activate(*active);
        return;
    }
    newWindow();
}

void StudioApp::newWindow() { activate(openWindow(NavigationPolicy::home(config_).text())); }

void StudioApp::openInStudio(const std::string& url)
{
    // The address replaces the page of the window the user is most likely looking at; a window is
    // created for it only when none is open.
    if (auto* active = activeStudioWindow()) {
        activate(*active);
        active->browser().open(url);
        return;
    }
    activate(openWindow(url));
}

// Prefers the window with the focus, then the first visible one, then the oldest one in the list.
// The result is null only when no window is open, which callers take as the sign to create one.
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

// Builds, places, registers and shows a window, then loads the address. It does not raise the
// window: callers pass the result to activate(). The reference stays good as long as windows_
// holds the window, so until it is closed.
StudioWindow& StudioApp::openWindow(const std::string& url)
{
    // Both are read before the new window joins windows_, or it could be taken for the window to
    // cascade from.
    const bool anyOpen = !windows_.empty();
    auto* active = activeStudioWindow();

    // Every window's page speaks to the one bridge.
    tools();
    auto browser = std::make_unique<Browser>(config_, dataStore(), *services_);
    // The page can ask for a window at a time of its own choosing, so the callbacks hold a weak
    // reference to the application and do nothing once it is gone.
    const auto weakApp = anchor_.weak();
    browser->onOpenNewWindow = [weakApp](const std::string& url) {
        if (auto* app = weakApp.get())
            app->activate(app->openWindow(url));
    };
    auto& browserRef = *browser;
    if (webViewsMuted_)
        webkit_web_view_set_is_muted(browserRef.view(), TRUE);
    if (auto bridge = tools_) {
        // The browser's callbacks must not keep the bridge alive, so they hold it weakly and lock
        // it for each call.
        std::weak_ptr<ToolsBridge> weak = bridge;
        browserRef.cancelDeviceCalendarReads = [weak, view = browserRef.view()] {
            if (auto bridge = weak.lock())
                bridge->cancelDeviceCalendarReads(view);
        };
        browserRef.mediaCaptureDecision = [weak](bool isMainFrame, const std::string& url, bool isMicrophoneOnly,
                                                 CancellationToken document, std::function<void(bool)> answer) {
            auto bridge = weak.lock();
            // Without a bridge nobody can consent, and the request still needs its answer: it is
            // refused.
            if (!bridge) {
                answer(false);
                return;
            }
            // A coroutine's parameters are kept in its frame, while a lambda's captures live in
            // the lambda object, which is gone when this callback returns. So the lambda captures
            // nothing and takes everything by value.
            auto decide = [](std::shared_ptr<ToolsBridge> bridge, bool isMainFrame, std::string url,
                             bool isMicrophoneOnly, CancellationToken document,
                             std::function<void(bool)> answer) -> Task<void> {
                // Refusal is the starting point and the outcome of any exception, and the answer
                // is given after the try block, so the page gets one reply either way.
                bool allow = false;
                try {
                    const auto parsed = Url::parse(url);
                    // An address that does not parse goes on with an empty scheme and host and
                    // port 0; the bridge still decides.
                    const std::string scheme = parsed ? parsed->scheme().value_or("") : "";
                    const std::string host = parsed ? parsed->host().value_or("") : "";
                    const int port = parsed ? parsed->port().value_or(0) : 0;
                    // The sound server asks no permission of its own; the sheet is the user's consent.
                    allow = co_await bridge->webMediaCaptureDecision(isMainFrame, parsed, scheme, host, port,
                                                                     isMicrophoneOnly,
                                                                     []() -> Task<bool> { co_return true; },
                                                                     document);
                } catch (...) {
                    allow = false;
                }
                answer(allow);
            };
            spawn(decide(std::move(bridge), isMainFrame, url, isMicrophoneOnly, std::move(document), std::move(answer)),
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
            // For a work area starting at 0 and 1920 wide, a window 1180 wide whose shifted x is
            // 800 would end at 1980, so x goes back to 0. The height is treated the same way, on
            // its own.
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
            // A save still waiting belongs to the earlier remembered window, so it is settled
            // before autosavedWindow_ changes to the new one.
            saveFramePending();
            autosavedWindow_ = window;
            // The handler lives in the window's own widget; a strong reference in it would keep
            // the window alive for good.
            std::weak_ptr<StudioWindow> weak = window;
            gtkWindow.signal_configure_event().connect(
                [this, weak](GdkEventConfigure*) {
                    if (auto self = weak.lock())
                        frameChanged(self);
                    // False lets the toolkit go on handling the event. The second argument of
                    // connect puts this handler ahead of the toolkit's default one.
                    return false;
                },
                false);
        }
    }
    window->onClose = [weakApp](StudioWindow& closing) {
        if (auto* app = weakApp.get())
            app->windowDidClose(closing);
    };
    application_->add_window(gtkWindow);
    windows_.push_back(window);
    gtkWindow.show();
    watchApplicationMenu(*window);
    updateWindowList();

    // Loading starts once the window is in the list and its close callback is set.
    browserRef.open(url);
    return *window;
}

// Returns false, leaving the window centred at its initial size, when no frame is stored or the
// stored one is incomplete or below the minimum size: 899 by 700 is refused because the minimum
// width is 900.
bool StudioApp::restoreFrame(StudioWindow& window)
{
    const auto frame = environment_.settings->dictionaryValue(frameSettingsKey(frameAutosaveName));
    if (!frame)
        return false;
    // Far beyond any screen, yet small enough that sums of two never overflow.
    constexpr long long coordinateLimit = 1 << 24;
    // A missing key, a fraction or text, or an integer that asInt64 refuses gives none, and one
    // such value drops the whole frame. Others are clamped: 99999999999 becomes 16777216.
    auto number = [&](const char* key) -> std::optional<long long> {
        auto found = frame->find(key);
        if (found == frame->end() || !found->is_number_integer())
            return std::nullopt;
        const auto value = json::asInt64(*found);
        if (!value)
            return std::nullopt;
        return std::clamp<long long>(*value, -coordinateLimit, coordinateLimit);
    };
    const auto x = number("x"), y = number("y"), width = number("width"), height = number("height");
    if (!x || !y || !width || !height || *width < StudioWindow::minimumWidth || *height < StudioWindow::minimumHeight)
        return false;
    // Whatever wrote the frame, the window opens on a monitor that exists, no larger than it.
    std::vector<StudioWindow::Frame> workAreas;
    auto display = window.window().get_display();
    auto primary = display ? display->get_primary_monitor() : Glib::RefPtr<Gdk::Monitor>();
    auto addWorkArea = [&](const Glib::RefPtr<Gdk::Monitor>& monitor) {
        Gdk::Rectangle area;
        monitor->get_workarea(area);
        workAreas.push_back({area.get_x(), area.get_y(), area.get_width(), area.get_height()});
    };
    // The primary monitor must come first, because fitted() falls back to the first area when the
    // frame overlaps none. The loop below then skips it.
    if (primary)
        addWorkArea(primary);
    for (int i = 0, count = display ? display->get_n_monitors() : 0; i < count; ++i)
        if (auto monitor = display->get_monitor(i); monitor && monitor != primary)
            addWorkArea(monitor);
    const auto fitted = StudioWindow::fitted({*x, *y, *width, *height}, workAreas);
    // openWindow has asked for a centred window; that request is withdrawn so that the move below
    // decides the place.
    window.window().set_position(Gtk::WIN_POS_NONE);
    window.window().set_default_size(static_cast<int>(fitted.width), static_cast<int>(fitted.height));
    window.window().move(static_cast<int>(fitted.x), static_cast<int>(fitted.y));
    return true;
}

void StudioApp::rememberFrame(StudioWindow& window)
{
    // A hidden window has no place worth keeping. StudioWindow::close() reports the closing before
    // it hides, so the last save still finds the window visible.
    if (!window.window().get_visible())
        return;
    int x = 0, y = 0, width = 0, height = 0;
    window.window().get_position(x, y);
    window.window().get_size(width, height);
    Json frame = {{"x", x}, {"y", y}, {"width", width}, {"height", height}};
    // Settings are written only when the frame differs from the stored one.
    if (environment_.settings->dictionaryValue(frameSettingsKey(frameAutosaveName)) != frame)
        environment_.settings->setDictionary(frameSettingsKey(frameAutosaveName), frame);
}

void StudioApp::frameChanged(const std::shared_ptr<StudioWindow>& window)
{
    // A drag or a resize moves the window many times a second: the frame is written once it has come to rest.
    frameSave_.disconnect();
    std::weak_ptr<StudioWindow> weak = window;
    // Each event cancels the timer before and starts a new one, so only the last of a burst gets
    // to save. Returning false makes it fire once.
    frameSave_ = Glib::signal_timeout().connect(
        [this, weak] {
            if (auto self = weak.lock())
                rememberFrame(*self);
            return false;
        },
        static_cast<unsigned>(frameSettleDelay.count()));
}

// Writes a waiting frame at once, for the moments when the timer would come too late: the window
// closing or the application ending. With nothing waiting it does nothing.
void StudioApp::saveFramePending()
{
    if (!frameSave_.connected())
        return;
    frameSave_.disconnect();
    if (auto window = autosavedWindow_.lock())
        rememberFrame(*window);
}

// Runs from StudioWindow::close() through onClose, while the window is still visible and its view
// alive. The saving and cancelling above the erase depend on that.
void StudioApp::windowDidClose(StudioWindow& window)
{
    if (autosavedWindow_.lock().get() == &window)
        saveFramePending();
    if (tools_)
        tools_->cancelDeviceCalendarReads(window.browser().view());
    auto found = std::find_if(windows_.begin(), windows_.end(), [&](auto& entry) { return entry.get() == &window; });
    if (found == windows_.end())
        return;
    // The window is still inside its own close handler: it is destroyed once that has returned.
    auto keep = *found;
    // The local copy taken above now holds the window, as close() still has to hide it after this
    // returns.
    windows_.erase(found);
    updateWindowList();
    // Must start while the view exists, so that the "close" signal is connected and the reference
    // taken before the browser goes.
    ClosingPage::watch(window.browser().view(), pageCloseLimit);
    // The empty function only carries the reference; dropping it after the idle call releases the
    // window.
    Glib::signal_idle().connect_once([keep] {});
}

} // namespace pellomar
