#include "shell/StudioApp.h"

#include "base/GObjectRef.h"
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
#include "shell/ConfirmationSheet.h"
#include "shell/Downloads.h"
#include "shell/Menus.h"
#include "shell/StudioNotifications.h"
#include "shell/StudioWindow.h"
#include "platform/AppIndicatorStatusBar.h"
#include "platform/DockBadge.h"
#include "platform/GNotificationNotifier.h"
#include "prompts/CallPromptMenu.h"
#include "prompts/MenuBarController.h"
#include "prompts/PromptPanel.h"
#include "prompts/PulseCallDetector.h"
#include "recorder/CallRecorder.h"
#include "recorder/PulseMicrophoneSource.h"
#include "recorder/PulseSystemAudioSource.h"
#include "studio/ServerShare.h"
#include "vocabulary/NavigationPolicy.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <giomm/file.h>
#include <glibmm/main.h>
#include <gdkmm/monitor.h>
#include <glib-unix.h>
#include <gtkmm/aboutdialog.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <unistd.h>

#include <algorithm>

namespace pellomar {
namespace {

const Log log{"StudioApp"};

// The application whose recorder must finish when the X display goes away.
StudioApp* displayOwner = nullptr;

// Xlib ends the process once this returns, as the toolkit's own handler does: a recording is finished first.
int displayLost(Display*)
{
    if (displayOwner)
        displayOwner->finishAfterDisplayLost();
    ::_exit(1);
}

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

// A closed window's page is asked to close as its browser goes, and its web process is ended once the page has
// closed, or has not closed within the limit: the page may close without waiting for a process that is caught in a
// script that never returns, which would otherwise stay busy for as long as the application runs.
class ClosingPage {
public:
    static void watch(WebKitWebView* view, std::chrono::milliseconds limit)
    {
        auto* page = new ClosingPage(view);
        page->closed_ = g_signal_connect_swapped(view, "close", G_CALLBACK(+[](ClosingPage* page) {
                                                     page->finish();
                                                 }),
                                                 page);
        page->timer_ = g_timeout_add(static_cast<guint>(limit.count()), +[](gpointer data) -> gboolean {
            auto* page = static_cast<ClosingPage*>(data);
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
        g_signal_handler_disconnect(view_.get(), closed_);
        if (timer_)
            g_source_remove(timer_);
        webkit_web_view_terminate_web_process(view_.get());
        delete this;
    }

    GObjectRef<WebKitWebView> view_;
    gulong closed_ = 0;
    guint timer_ = 0;
};

Task<void> mountOnLaunch(std::shared_ptr<ServerShare> share) { co_await share->mountIfReachableOnLaunch(); }

Task<void> pruneOnLaunch(std::shared_ptr<CallRecorder> recorder) { co_await recorder->pruneOnLaunch(); }

Task<LeaveGuard::ProbeOutcome> probeWindow(std::shared_ptr<StudioWindow> window, CancellationToken token)
{
    co_return co_await window->browser().recordingProbeOutcome(std::move(token));
}

Task<void> blockRecordingStarts(std::shared_ptr<CallRecorder> recorder, bool blocked)
{
    co_await recorder->setQuitConfirmationActive(blocked);
}

Task<bool> hasProtectedRecording(std::shared_ptr<CallRecorder> recorder)
{
    co_return co_await recorder->hasProtectedRecording();
}

Task<void> shutDownRecorder(std::shared_ptr<CallRecorder> recorder) { co_await recorder->shutdown(); }

Task<bool> notifyIfAlive(WeakRef<StudioApp> weak, ToolsBridgePolicy::NotificationSpec spec)
{
    auto* app = weak.get();
    if (!app || !app->notifications())
        co_return false;
    co_return co_await app->notifications()->deliverNotification(std::move(spec));
}

} // namespace

StudioApp::StudioApp(Glib::RefPtr<Gtk::Application> application, DeploymentConfig config, Environment environment)
    : application_(std::move(application)), config_(std::move(config)), environment_(std::move(environment)),
      updater_(config_, environment_.currentVersion.value_or(PELLOMAR_VERSION), environment_.openDownloadPage),
      serverShare_(environment_.serverShare ? environment_.serverShare : std::make_shared<ServerShare>(config_)),
      callDetector_(environment_.callDetector ? environment_.callDetector
                                              : std::make_shared<PulseCallDetector>())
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

    if (!application_->is_registered()) {
        // The session manager asks before a logout ends the application ("query-end").
        g_object_set(application_->gobj(), "register-session", TRUE, nullptr);
        // Links arrive as the command line gives them, a second start's included. Taken as files, their dot
        // segments would be resolved by the desktop's file layer before the navigation rules see them.
        application_->set_flags(application_->get_flags() | Gio::APPLICATION_HANDLES_COMMAND_LINE);
    }

    application_->signal_startup().connect([this] { applicationDidFinishLaunching(); });
    // Before the toolkit's own shutdown, which drops its session-manager link. The application may outlive this.
    application_->signal_shutdown().connect(
        [weak = anchor_.weak()] {
            if (auto* app = weak.get())
                app->finishBeforeExit();
        },
        false);
    application_->signal_activate().connect([this] { applicationShouldHandleReopen(); });
    application_->signal_command_line().connect(
        [this](const Glib::RefPtr<Gio::ApplicationCommandLine>& commandLine) {
            int count = 0;
            gchar** arguments = g_application_command_line_get_arguments(commandLine->gobj(), &count);
            std::vector<std::string> links(arguments + std::min(count, 1), arguments + count);
            g_strfreev(arguments);
            if (links.empty())
                applicationShouldHandleReopen();
            else
                applicationOpen(links);
            return 0;
        },
        false);
    // Another program's request over the bus; its links come as files.
    application_->signal_open().connect([this](const Gio::Application::type_vec_files& files, const Glib::ustring&) {
        std::vector<std::string> urls;
        for (auto& file : files)
            urls.push_back(file->get_uri());
        applicationOpen(urls);
    });
}

std::string StudioApp::desktopFileID()
{
    return std::string(applicationID()) + ".desktop";
}

StudioApp::StudioApp(Glib::RefPtr<Gtk::Application> application, DeploymentConfig config)
    : StudioApp(std::move(application), std::move(config), Environment())
{
}

StudioApp::~StudioApp()
{
    anchor_.invalidate();
    if (displayOwner == this)
        displayOwner = nullptr;
    saveFramePending();
    for (guint source : signalSources_)
        g_source_remove(source);
    if (inhibitCookie_ && application_->is_registered())
        application_->uninhibit(inhibitCookie_);
    if (queryEndHandler_)
        g_signal_handler_disconnect(application_->gobj(), queryEndHandler_);
    // The windows' web views and the bridge (which reads the store's cookies) go before the data store; the
    // prompt panel and the menus, which reach the bridge, before the bridge.
    windows_.clear();
    services_->toolsBridge = nullptr;
    menuBarController_.reset();
    callPromptBar_.reset();
    callPromptMenu_.reset();
    notifications_.reset();
    // Work still running may keep the bridge; its callbacks hold the application weakly and do nothing now.
    tools_.reset();
    dataStore_.reset();
}

std::string StudioApp::frameSettingsKey(const std::string& autosaveName) { return "windowFrame." + autosaveName; }

WebsiteDataStore& StudioApp::dataStore()
{
    if (!dataStore_)
        dataStore_ = std::make_unique<WebsiteDataStore>(config_, environment_.dataFolder);
    return *dataStore_;
}

const std::shared_ptr<CallRecorder>& StudioApp::callRecorder()
{
    if (!callRecorder_) {
        CallRecorder::Options options;
        options.directory = environment_.recordingsFolder;
        options.minutesStore = environment_.minutesStore;
        options.microphone = environment_.microphone ? environment_.microphone
                                                     : std::make_shared<PulseMicrophoneSource>();
        options.systemAudio = environment_.systemAudio ? environment_.systemAudio
                                                       : std::make_shared<PulseSystemAudioSource>();
        const auto weak = anchor_.weak();
        options.onStateChange = [weak](bool recording) {
            if (auto* app = weak.get())
                app->recordingStateChanged(recording);
        };
        callRecorder_ = CallRecorder::create(std::move(options));
    }
    return callRecorder_;
}

const std::shared_ptr<ToolsBridge>& StudioApp::tools()
{
    if (!tools_) {
        ToolsBridge::Options options;
        options.callRecorder = callRecorder();
        const auto weak = anchor_.weak();
        options.checkForUpdates = [weak] {
            auto* app = weak.get();
            return app && app->updater_.checkForUpdates();
        };
        options.serverShare = serverShare_;
        options.workspace = environment_.workspace;
        options.minutesUploader = std::make_shared<MinutesUpload>(
            config_, std::make_shared<WebKitCookieSource>(dataStore().dataManager()));
        if (environment_.bridgeOptions)
            environment_.bridgeOptions(options);
        tools_ = ToolsBridge::create(config_, std::move(options));
        services_->toolsBridge = tools_.get();
    }
    return tools_;
}

CallPromptMenu& StudioApp::callPromptMenu()
{
    if (!callPromptMenu_)
        callPromptMenu_ = std::make_unique<CallPromptMenu>(*tools());
    return *callPromptMenu_;
}

CallPromptBar& StudioApp::callPromptBar()
{
    if (!callPromptBar_) {
        const auto weak = anchor_.weak();
        auto openStudio = [weak] {
            if (auto* app = weak.get())
                app->showStudio();
        };
        auto openMinutes = [weak](const Url& url) {
            if (auto* app = weak.get())
                app->openInStudio(url.text());
        };
        CallPromptBar::ViewFactory makeView = environment_.promptView;
        if (!makeView)
            makeView = [] { return std::unique_ptr<PromptView>(std::make_unique<PromptPanel>()); };
        callPromptBar_ = std::make_unique<CallPromptBar>(*tools(), std::move(openStudio), std::move(openMinutes),
                                                         config_, std::move(makeView));
    }
    return *callPromptBar_;
}

void StudioApp::launched(LaunchStep step)
{
    if (environment_.onLaunchStep)
        environment_.onLaunchStep(step);
}

void StudioApp::applicationDidFinishLaunching()
{
    // Closing the last window leaves the application running; only a quit ends it.
    application_->hold();
    handleQuitRequests();
    gtk_window_set_default_icon_name(iconName);

    updater_.start();
    launched(LaunchStep::updater);

    spawn(mountOnLaunch(serverShare_), "mount the studio server");
    launched(LaunchStep::mountOnLaunch);

    tools();
    configureBridge();
    launched(LaunchStep::bridge);

    callPromptBar().connect(*callDetector_);
    launched(LaunchStep::callDetection);

    tools_->resumeMinutesContinuations();
    launched(LaunchStep::minutesContinuations);

    setUpNotifications();
    launched(LaunchStep::notifications);

    setUpMenuBar();
    launched(LaunchStep::menuBar);

    setUpMainMenu();
    launched(LaunchStep::mainMenu);

    newWindow();
    launched(LaunchStep::firstWindow);

    spawn(pruneOnLaunch(callRecorder()), "prune recordings");
    // What a run that ended in the middle of a download left in the Downloads folder.
    Downloads::removeAbandonedStaging(environment_.downloadsFolder());
    launched(LaunchStep::pruneRecordings);
}

void StudioApp::configureBridge()
{
    const auto weak = anchor_.weak();
    tools_->activeWindow = [weak]() -> GtkWindow* {
        auto* app = weak.get();
        auto* window = app ? app->activeStudioWindow() : nullptr;
        return window ? GTK_WINDOW(window->window().gobj()) : nullptr;
    };
    tools_->isQuitInProgress = [weak] {
        auto* app = weak.get();
        return app && app->leaveGuard_.isQuitInProgress();
    };
    tools_->onOpenWindow = [weak](const Url& url) {
        if (auto* app = weak.get())
            app->activate(app->openWindow(url.text()));
    };
    tools_->onSetBadge = [weak](int count) {
        if (auto* app = weak.get()) {
            app->unreadBadgeCount_ = count;
            app->refreshDockBadge();
        }
    };
    tools_->onNotify = [weak](ToolsBridgePolicy::NotificationSpec spec) { return notifyIfAlive(weak, std::move(spec)); };
}

void StudioApp::setUpNotifications()
{
    const auto weak = anchor_.weak();
    dockBadge_ = environment_.dockBadge;
    if (!dockBadge_) {
        ownDockBadge_ = std::make_unique<LauncherEntryBadge>(desktopFileID(), [weak](const std::optional<std::string>& label) {
            if (auto* app = weak.get(); app && app->menuBarController_)
                app->menuBarController_->setBadgeLabel(label);
        });
        dockBadge_ = ownDockBadge_.get();
    }
    // Without an application id the desktop cannot tell whose notifications they are: none are posted.
    const bool hasApplicationID = !application_->get_id().empty();
    Notifier* notifier = environment_.notifier;
    if (!notifier && hasApplicationID) {
        ownNotifier_ = std::make_unique<GNotificationNotifier>(application_);
        notifier = ownNotifier_.get();
    }
    if (!notifier)
        return;
    notifications_ = std::make_unique<StudioNotifications>(
        config_, *notifier, hasApplicationID,
        [weak](const std::string& url) {
            if (auto* app = weak.get())
                app->openInStudio(url);
        },
        [weak] {
            if (auto* app = weak.get())
                app->showStudio();
        });
}

void StudioApp::setUpMenuBar()
{
    const auto weak = anchor_.weak();
    // Runs `then` on the application after bringing the studio forward; nothing once the application is gone.
    auto forward = [weak](std::function<void(StudioApp&)> then) {
        return [weak, then] {
            if (auto* app = weak.get()) {
                app->showStudio();
                if (then)
                    then(*app);
            }
        };
    };
    MenuBarActions actions;
    actions.openApp = forward(nullptr);
    actions.quickSearch = forward([](StudioApp& app) {
        if (auto* window = app.activeStudioWindow())
            window->browser().triggerQuickSearch();
    });
    actions.openElevations = forward([](StudioApp& app) { app.tools_->openElevationsFromMenu(); });
    actions.openStudioServer = forward([](StudioApp& app) { app.tools_->openServerFromMenu(); });
    actions.startRecording = [weak] {
        if (auto* app = weak.get())
            app->tools_->startCallRecordingFromMenu();
    };
    actions.stopRecording = [weak] {
        if (auto* app = weak.get())
            app->tools_->stopRecordingFromMenu();
    };
    actions.checkForUpdates = forward([](StudioApp& app) { app.updater_.checkForUpdates(); });
    actions.canCheckForUpdates = [weak] {
        auto* app = weak.get();
        return app && app->updater_.canCheckForUpdates();
    };
    actions.quit = [weak] {
        if (auto* app = weak.get())
            app->terminate();
    };
    StatusBar* statusBar = environment_.statusBar;
    if (!statusBar) {
        ownStatusBar_ = std::make_unique<AppIndicatorStatusBar>(applicationID());
        statusBar = ownStatusBar_.get();
    }
    menuBarController_ = std::make_unique<MenuBarController>(*environment_.settings, statusBar, &callPromptMenu(),
                                                             std::move(actions));
    menuBarController_->setRecording(isRecording_);
    refreshDockBadge();
}

void StudioApp::setUpMainMenu()
{
    addActions();
    auto bar = Gio::Menu::create();
    bar->append_submenu("Pellomar", Menus::application(updater_));
    bar->append_submenu("File", Menus::file());
    bar->append_submenu("Edit", Menus::edit());
    bar->append_submenu("View", Menus::view(menuBarController_ != nullptr));
    bar->append_submenu("Tools", Menus::tools(updater_));
    windowMenu_ = Menus::window();
    bar->append_submenu("Window", windowMenu_);
    Menus::install(application_, bar);
    updateWindowList();
}

void StudioApp::addActions()
{
    namespace A = Menus::Action;
    // The actions outlive nothing of the application: once it is gone they do nothing.
    const auto weak = anchor_.weak();
    auto add = [this, weak](const char* name, std::function<void()> run) {
        application_->add_action(name, [weak, run] {
            if (weak)
                run();
        });
    };
    add(A::about, [this] {
        auto* dialog = new Gtk::AboutDialog();
        dialog->set_program_name("Pellomar");
        dialog->set_version(PELLOMAR_VERSION);
        dialog->set_logo_icon_name(iconName);
        if (auto* window = activeStudioWindow())
            dialog->set_transient_for(window->window());
        else
            dialog->set_position(Gtk::WIN_POS_CENTER);
        dialog->signal_response().connect([dialog](int) { Glib::signal_idle().connect_once([dialog] { delete dialog; }); });
        dialog->present();
    });
    add(A::quit, [this] { terminate(); });
    add(A::newWindow, [this] { newWindow(); });
    add(A::showStudio, [this] { showStudio(); });
    add(A::closeWindow, [this] {
        if (auto* window = application_->get_active_window())
            window->close(); // a studio window's close asks its page first
    });
    add(A::minimize, [this] {
        if (auto* window = application_->get_active_window())
            window->iconify();
    });
    for (const char* command : {A::undo, A::redo, A::cut, A::copy, A::paste, A::selectAll})
        add(command, [this, command] { editCommand(command); });
    add(A::reload, [this] { reload(); });
    add(A::back, [this] { back(); });
    add(A::forward, [this] { forward(); });
    add(A::zoomIn, [this] { zoomIn(); });
    add(A::zoomOut, [this] { zoomOut(); });
    add(A::resetZoom, [this] { resetZoom(); });
    add(A::openServerFromMenu, [this] { tools_->openServerFromMenu(); });
    add(A::openElevationsFromMenu, [this] { tools_->openElevationsFromMenu(); });
    add(A::installExtensionFromMenu, [this] { tools_->installExtensionFromMenu(); });
    add(A::startMicRecordingFromMenu, [this] { tools_->startMicRecordingFromMenu(); });
    add(A::startCallRecordingFromMenu, [this] { tools_->startCallRecordingFromMenu(); });
    add(A::stopRecordingFromMenu, [this] { tools_->stopRecordingFromMenu(); });
    application_->add_action(updater_.checkAction());
    if (menuBarController_)
        application_->add_action(menuBarController_->showMenuBarIconAction());

    auto showWindow = Gio::SimpleAction::create(A::showWindow, Glib::VARIANT_TYPE_INT32);
    showWindow->signal_activate().connect([this, weak](const Glib::VariantBase& target) {
        if (!weak)
            return;
        const auto index = Glib::VariantBase::cast_dynamic<Glib::Variant<gint32>>(target).get();
        if (index >= 0 && static_cast<std::size_t>(index) < windows_.size())
            activate(*windows_[index]);
    });
    application_->add_action(showWindow);

    // The call-prompt items: the menu's own items do the work; the actions show and follow them.
    callPromptMenu().addItems(promptItems_);
    togglePromptsAction_ = Gio::SimpleAction::create_bool(A::togglePrompts, false);
    togglePromptsAction_->signal_activate().connect([this, weak](const Glib::VariantBase&) {
        if (!weak)
            return;
        if (auto* item = CallPromptMenu::toggleItem(promptItems_); item && item->get_sensitive())
            callPromptMenu().togglePrompts(*item);
    });
    application_->add_action(togglePromptsAction_);
    resetAppsAction_ = Gio::SimpleAction::create(A::resetApps);
    resetAppsAction_->signal_activate().connect([this, weak](const Glib::VariantBase&) {
        if (!weak)
            return;
        if (auto* item = CallPromptMenu::resetItem(promptItems_); item && item->get_sensitive())
            callPromptMenu().resetApps(*item);
    });
    application_->add_action(resetAppsAction_);
    for (auto* item : {static_cast<Gtk::MenuItem*>(CallPromptMenu::toggleItem(promptItems_)),
                       CallPromptMenu::resetItem(promptItems_)}) {
        for (const char* property : {"notify::active", "notify::sensitive", "notify::visible"})
            g_signal_connect_swapped(item->gobj(), property, G_CALLBACK(+[](StudioApp* app) { app->mirrorPromptItems(); }),
                                     this);
    }
    mirrorPromptItems();
}

void StudioApp::mirrorPromptItems()
{
    auto* toggleItem = CallPromptMenu::toggleItem(promptItems_);
    auto* resetItem = CallPromptMenu::resetItem(promptItems_);
    if (!toggleItem || !resetItem || !togglePromptsAction_ || !resetAppsAction_)
        return;
    togglePromptsAction_->set_enabled(toggleItem->get_sensitive());
    togglePromptsAction_->set_state(Glib::Variant<bool>::create(toggleItem->get_active()));
    // Hidden while disabled.
    resetAppsAction_->set_enabled(resetItem->get_visible() && resetItem->get_sensitive());
}

void StudioApp::refreshApplicationMenu()
{
    if (callPromptMenu_)
        callPromptMenu_->menuNeedsUpdate(promptItems_);
}

void StudioApp::watchApplicationMenu(StudioWindow& window)
{
    // The window's menu bar opens its "Pellomar" menu through its first item: refresh the prompt items then.
    std::vector<GtkWidget*> pending{GTK_WIDGET(window.window().gobj())};
    while (!pending.empty()) {
        GtkWidget* widget = pending.back();
        pending.pop_back();
        if (GTK_IS_MENU_BAR(widget)) {
            GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
            if (children)
                g_signal_connect_swapped(children->data, "select",
                                         G_CALLBACK(+[](StudioApp* app) { app->refreshApplicationMenu(); }), this);
            g_list_free(children);
            return;
        }
        if (GTK_IS_CONTAINER(widget)) {
            GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
            for (GList* child = children; child; child = child->next)
                pending.push_back(GTK_WIDGET(child->data));
            g_list_free(children);
        }
    }
}

void StudioApp::updateWindowList()
{
    if (!windowMenu_)
        return;
    std::vector<std::string> titles;
    for (auto& window : windows_)
        titles.push_back(window->window().get_title());
    Menus::setWindowList(windowMenu_, titles);
}

void StudioApp::editCommand(const char* command)
{
    // The shortcuts of the Edit menu belong to the focused text: the page's, or a field's of a dialog.
    Gtk::Window* window = application_->get_active_window();
    GtkWidget* focus = window ? gtk_window_get_focus(window->gobj()) : nullptr;
    if (!focus)
        return;
    const std::string_view name = command;
    namespace A = Menus::Action;
    if (WEBKIT_IS_WEB_VIEW(focus)) {
        const char* editing = name == A::undo     ? WEBKIT_EDITING_COMMAND_UNDO
                              : name == A::redo   ? WEBKIT_EDITING_COMMAND_REDO
                              : name == A::cut    ? WEBKIT_EDITING_COMMAND_CUT
                              : name == A::copy   ? WEBKIT_EDITING_COMMAND_COPY
                              : name == A::paste  ? WEBKIT_EDITING_COMMAND_PASTE
                                                  : WEBKIT_EDITING_COMMAND_SELECT_ALL;
        webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(focus), editing);
        return;
    }
    if (name == A::selectAll) {
        if (GTK_IS_EDITABLE(focus))
            gtk_editable_select_region(GTK_EDITABLE(focus), 0, -1);
        else if (GTK_IS_TEXT_VIEW(focus))
            g_signal_emit_by_name(focus, "select-all", TRUE);
        else if (GTK_IS_LABEL(focus) && gtk_label_get_selectable(GTK_LABEL(focus)))
            gtk_label_select_region(GTK_LABEL(focus), 0, -1);
        return;
    }
    const char* signal = name == A::cut ? "cut-clipboard" : name == A::copy ? "copy-clipboard"
                         : name == A::paste                                 ? "paste-clipboard"
                                                                            : nullptr;
    if (signal && (GTK_IS_ENTRY(focus) || GTK_IS_TEXT_VIEW(focus) || (GTK_IS_LABEL(focus) && name == A::copy)))
        g_signal_emit_by_name(focus, signal);
}

void StudioApp::recordingStateChanged(bool recording)
{
    isRecording_ = recording;
    if (menuBarController_)
        menuBarController_->setRecording(recording);
    refreshDockBadge();
    if (recording)
        spawn(muteWhileCallAudio(anchor_.weak(), callRecorder()), "mute the web views");
    else
        setWebViewsMuted(false);
}

Task<void> StudioApp::muteWhileCallAudio(WeakRef<StudioApp> weak, std::shared_ptr<CallRecorder> recorder)
{
    // The output's sound is recorded whole: the pages' own sounds stay out of a call recording only when muted.
    const auto status = co_await recorder->status();
    auto* app = weak.get();
    if (app && app->isRecording_ && status.isRecording &&
        status.activeMode == ToolsBridgePolicy::RecordingMode::callAudio)
        app->setWebViewsMuted(true);
}

void StudioApp::setWebViewsMuted(bool muted)
{
    webViewsMuted_ = muted;
    for (auto& window : windows_)
        webkit_web_view_set_is_muted(window->browser().view(), muted);
}

void StudioApp::refreshDockBadge()
{
    if (dockBadge_)
        dockBadge_->setLabel(dockBadgeLabel(isRecording_, unreadBadgeCount_));
}

void StudioApp::handleQuitRequests()
{
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        signalSources_.push_back(g_unix_signal_add(
            signal,
            +[](gpointer data) -> gboolean {
                static_cast<StudioApp*>(data)->terminate();
                return G_SOURCE_CONTINUE;
            },
            this));
    // Without its display the application cannot ask anything: the recording is finished before the exit.
    if (GdkDisplay* display = gdk_display_get_default(); display && GDK_IS_X11_DISPLAY(display)) {
        displayOwner = this;
        XSetIOErrorHandler(displayLost);
    }
    // A logout asks first: hold it off while the leave guard decides.
    queryEndHandler_ = g_signal_connect_swapped(application_->gobj(), "query-end", G_CALLBACK(+[](StudioApp* app) {
                                 if (!app->inhibitCookie_)
                                     app->inhibitCookie_ = gtk_application_inhibit(
                                         app->application_->gobj(), nullptr, GTK_APPLICATION_INHIBIT_LOGOUT,
                                         "Checking for recordings in progress");
                                 app->applicationShouldTerminate();
                             }),
                             this);
}

LeaveGuardCoordinator::TerminateReply StudioApp::applicationShouldTerminate()
{
    auto recorder = callRecorder();
    std::vector<LeaveGuardCoordinator::Probe> probes;
    for (const auto& window : windows_)
        probes.push_back([window](CancellationToken token) { return probeWindow(window, std::move(token)); });
    LeaveGuardCoordinator::RecorderHooks hooks;
    hooks.setRecordingStartBlocked = [recorder](bool blocked) { return blockRecordingStarts(recorder, blocked); };
    hooks.hasProtectedAppRecording = [recorder] { return hasProtectedRecording(recorder); };
    hooks.shutdownRecorder = [recorder] { return shutDownRecorder(recorder); };
    const auto weak = anchor_.weak();
    auto present = [weak](LeaveGuard::Prompt prompt) {
        if (auto* app = weak.get())
            if (auto* window = app->activeStudioWindow())
                app->activate(*window);
        // Application-modal: the question is the application's, not one window's.
        return presentConfirmationSheet(nullptr, std::move(prompt), {});
    };
    auto reply = [weak](bool terminate) {
        auto* app = weak.get();
        if (!app)
            return;
        if (app->inhibitCookie_) {
            app->application_->uninhibit(app->inhibitCookie_);
            app->inhibitCookie_ = 0;
        }
        if (terminate)
            app->quitNow();
    };
    return leaveGuard_.beginQuit(std::move(probes), std::move(hooks), std::move(present), std::move(reply));
}

void StudioApp::quitNow()
{
    if (quitting_)
        return;
    quitting_ = true;
    application_->release();
    application_->quit();
}

void StudioApp::finishBeforeExit()
{
    saveFramePending();
    if (inhibitCookie_) {
        application_->uninhibit(inhibitCookie_);
        inhibitCookie_ = 0;
    }
    // A quit the leave guard let through has shut the recorder down already. The session's end quits the
    // application without asking it (the toolkit's answer to EndSession and Stop): a recording still running is
    // finished here, or its file would be cut off when the process exits.
    if (quitting_ || !callRecorder_)
        return;
    quitting_ = true;
    auto done = std::make_shared<bool>(false);
    auto finish = [](std::shared_ptr<CallRecorder> recorder, std::shared_ptr<bool> done) -> Task<void> {
        co_await recorder->shutdown();
        *done = true;
    };
    spawn(finish(callRecorder_, done), "finish the recording at exit");
    // The recorder gives up on a hung source by itself; this bound only keeps the exit from hanging beyond that.
    const auto deadline = std::chrono::steady_clock::now() + 3 * CallRecorder::sourceWaitLimit;
    while (!*done && std::chrono::steady_clock::now() < deadline)
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(2000);
    if (!*done)
        log.error("The recorder did not finish before the application ended");
}

void StudioApp::finishAfterDisplayLost()
{
    log.error("The display connection was lost");
    if (callRecorder_ && !callRecorder_->finishBeforeExit(displayLossLimit))
        log.error("The recorder did not finish before the application ended");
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

void StudioApp::terminate() { applicationShouldTerminate(); }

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

    // Every window's page speaks to the one bridge.
    tools();
    auto browser = std::make_unique<Browser>(config_, dataStore(), *services_);
    const auto weakApp = anchor_.weak();
    browser->onOpenNewWindow = [weakApp](const std::string& url) {
        if (auto* app = weakApp.get())
            app->activate(app->openWindow(url));
    };
    auto& browserRef = *browser;
    if (webViewsMuted_)
        webkit_web_view_set_is_muted(browserRef.view(), TRUE);
    if (auto bridge = tools_) {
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
            saveFramePending();
            autosavedWindow_ = window;
            std::weak_ptr<StudioWindow> weak = window;
            gtkWindow.signal_configure_event().connect(
                [this, weak](GdkEventConfigure*) {
                    if (auto self = weak.lock())
                        frameChanged(self);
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

    browserRef.open(url);
    return *window;
}

bool StudioApp::restoreFrame(StudioWindow& window)
{
    const auto frame = environment_.settings->dictionaryValue(frameSettingsKey(frameAutosaveName));
    if (!frame)
        return false;
    // Far beyond any screen, yet small enough that sums of two never overflow.
    constexpr long long coordinateLimit = 1 << 24;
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
    if (primary)
        addWorkArea(primary);
    for (int i = 0, count = display ? display->get_n_monitors() : 0; i < count; ++i)
        if (auto monitor = display->get_monitor(i); monitor && monitor != primary)
            addWorkArea(monitor);
    const auto fitted = StudioWindow::fitted({*x, *y, *width, *height}, workAreas);
    window.window().set_position(Gtk::WIN_POS_NONE);
    window.window().set_default_size(static_cast<int>(fitted.width), static_cast<int>(fitted.height));
    window.window().move(static_cast<int>(fitted.x), static_cast<int>(fitted.y));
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

void StudioApp::frameChanged(const std::shared_ptr<StudioWindow>& window)
{
    // A drag or a resize moves the window many times a second: the frame is written once it has come to rest.
    frameSave_.disconnect();
    std::weak_ptr<StudioWindow> weak = window;
    frameSave_ = Glib::signal_timeout().connect(
        [this, weak] {
            if (auto self = weak.lock())
                rememberFrame(*self);
            return false;
        },
        static_cast<unsigned>(frameSettleDelay.count()));
}

void StudioApp::saveFramePending()
{
    if (!frameSave_.connected())
        return;
    frameSave_.disconnect();
    if (auto window = autosavedWindow_.lock())
        rememberFrame(*window);
}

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
    windows_.erase(found);
    updateWindowList();
    ClosingPage::watch(window.browser().view(), pageCloseLimit);
    Glib::signal_idle().connect_once([keep] {});
}

} // namespace pellomar
