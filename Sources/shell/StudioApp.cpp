// The application: its members made and wired to each other, the launch sequence, the links handed to it, and
// what a recording changes in it.

#include "shell/StudioApp.h"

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
#include "shell/Downloads.h"
#include "shell/StudioNotifications.h"
#include "shell/StudioWindow.h"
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

#include <webkit2/webkit2.h>

#include <algorithm>

namespace pellomar {
namespace {

const Log log{"StudioApp"};

// The user's Downloads folder: the desktop's own setting, else ~/Downloads.
std::filesystem::path userDownloadsFolder()
{
    // GLib answers null when the desktop has no such folder set; a relative path is turned down as
    // well, so the result does not depend on the working directory.
    if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); folder && *folder == '/')
        return folder;
    return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

// A link as it may be logged: what comes before its query or fragment.
std::string withoutQuery(std::string_view link)
{
    return std::string(link.substr(0, std::min({link.find('?'), link.find('#'), std::size_t{200}})));
}

// Scheme and authority are compared in lower case, so "AUTH" matches as well as "auth". A link
// without a scheme or an authority is not a callback.
bool isSignInCallback(const Url& url)
{
    if (!url.scheme() || unicode::asciiLowercased(*url.scheme()) != NavigationPolicy::googleCallbackScheme)
        return false;
    const auto authority = NavigationPolicy::authorityText(url.text());
    return authority && unicode::asciiLowercased(*authority) == "auth";
}

// The share is taken by value so that the coroutine's frame keeps it alive until the mount attempt
// ends; `pruneOnLaunch()` holds the recorder the same way.
Task<void> mountOnLaunch(std::shared_ptr<ServerShare> share) { co_await share->mountIfReachableOnLaunch(); }

Task<void> pruneOnLaunch(std::shared_ptr<CallRecorder> recorder) { co_await recorder->pruneOnLaunch(); }

// Answers false when the application is gone or `setUpNotifications()` found no notifier to use,
// so the bridge gets an answer in each case.
Task<bool> notifyIfAlive(WeakRef<StudioApp> weak, ToolsBridgePolicy::NotificationSpec spec)
{
    auto* app = weak.get();
    if (!app || !app->notifications())
        co_return false;
    co_return co_await app->notifications()->deliverNotification(std::move(spec));
}

} // namespace

// Whatever the environment leaves unset is filled in here, so later code reads `environment_`
// without asking where a part came from. The initialisers use `config_` and `environment_` because
// the parameters are already moved from; both members must stay declared before those that read
// them.
StudioApp::StudioApp(Glib::RefPtr<Gtk::Application> application, DeploymentConfig config, Environment environment)
    : application_(std::move(application)), config_(std::move(config)), environment_(std::move(environment)),
      updater_(config_, environment_.currentVersion.value_or(PELLOMAR_VERSION), environment_.openDownloadPage),
      serverShare_(environment_.serverShare ? environment_.serverShare : std::make_shared<ServerShare>(config_)),
      callDetector_(environment_.callDetector ? environment_.callDetector
                                              : std::make_shared<PulseCallDetector>())
{
    // The `own…` member holds the default object and `environment_` only points to it. A workspace
    // passed in stays its caller's to keep alive.
    if (!environment_.workspace) {
        ownWorkspace_ = std::make_unique<DesktopWorkspace>();
        environment_.workspace = ownWorkspace_.get();
    }
    if (!environment_.fileMarker) {
        ownFileMarker_ = std::make_unique<XattrFileMarker>();
        environment_.fileMarker = ownFileMarker_.get();
    }
    if (!environment_.settings)
        environment_.settings = &SettingsStore::standard(config_.applicationID);
    if (!environment_.downloadsFolder)
        environment_.downloadsFolder = userDownloadsFolder;
    // Must follow the defaults above, since the session handler and the browser services
    // dereference those pointers.
    authSessions_ = std::make_unique<SystemBrowserAuthSessions>(
        *environment_.workspace, environment_.signInTimeout.value_or(SystemBrowserAuthSessions::defaultTimeout));
    services_ = std::make_unique<BrowserServices>(BrowserServices{
        *environment_.workspace, *environment_.settings, *environment_.fileMarker, *authSessions_, leaveGuard_,
        environment_.downloadsFolder});
    if (environment_.requestTimeout)
        services_->requestTimeout = *environment_.requestTimeout;

    // Flags can be changed only before registration, so an application that is already registered
    // keeps its own. The new flag is added to the existing ones rather than replacing them.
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
            // The first argument is the program's name and is skipped: three arguments give two
            // links. Taking the smaller of the count and 1 keeps the range valid when there are no
            // arguments. The strings are copied before the array is freed.
            std::vector<std::string> links(arguments + std::min(count, 1), arguments + count);
            g_strfreev(arguments);
            if (links.empty())
                applicationShouldHandleReopen();
            else
                applicationOpen(links);
            // Becomes the exit status of the process that passed the command line, even when a
            // link was refused.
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

StudioApp::StudioApp(Glib::RefPtr<Gtk::Application> application, DeploymentConfig config)
    : StudioApp(std::move(application), std::move(config), Environment())
{
}

std::string StudioApp::desktopFileID() const
{
    return config_.applicationID + ".desktop";
}

StudioApp::~StudioApp()
{
    // Comes first so that callbacks fired during the teardown below find no application and do
    // nothing. The frame is saved next, while `windows_` is still filled.
    anchor_.invalidate();
    saveFramePending();
    stopHandlingQuitRequests();
    // The windows' web views and the bridge (which reads the store's cookies) go before the data store; the
    // prompt panel and the menus, which reach the bridge, before the bridge.
    windows_.clear();
    // The services hold a plain pointer to the bridge, so it is cleared before the bridge is
    // released.
    services_->toolsBridge = nullptr;
    menuBarController_.reset();
    callPromptBar_.reset();
    callPromptMenu_.reset();
    notifications_.reset();
    // Work still running may keep the bridge; its callbacks hold the application weakly and do nothing now.
    tools_.reset();
    dataStore_.reset();
}

// Made on first use, in the environment's folder or else in the default one for the application
// id. `tools()` already needs it for the upload cookies, so it exists before the first window.
WebsiteDataStore& StudioApp::dataStore()
{
    if (!dataStore_)
        dataStore_ = std::make_unique<WebsiteDataStore>(
            config_, environment_.dataFolder ? *environment_.dataFolder : WebsiteDataStore::defaultFolder(config_.applicationID));
    return *dataStore_;
}

const std::shared_ptr<CallRecorder>& StudioApp::callRecorder()
{
    if (!callRecorder_) {
        CallRecorder::Options options;
        options.applicationID = config_.applicationID;
        options.directory = environment_.recordingsFolder;
        options.minutesStore = environment_.minutesStore;
        options.microphone = environment_.microphone ? environment_.microphone
                                                     : std::make_shared<PulseMicrophoneSource>();
        options.systemAudio = environment_.systemAudio ? environment_.systemAudio
                                                       : std::make_shared<PulseSystemAudioSource>();
        const auto weak = anchor_.weak();
        // Weak because the recorder is shared with the bridge and with running tasks, and may
        // report a change after the application is gone.
        options.onStateChange = [weak](bool recording) {
            if (auto* app = weak.get())
                app->recordingStateChanged(recording);
        };
        callRecorder_ = CallRecorder::create(std::move(options));
    }
    return callRecorder_;
}

// Made on first use, together with the recorder and the data store it depends on. Code that uses
// `tools_` directly, such as `configureBridge()`, needs this to have run before.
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
        // Runs after the defaults are in place and before the bridge is made, so the hook can
        // replace any of them.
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

// Creates the bridge too if nothing has yet, and keeps working with it, which is why the
// destructor releases the bar before `tools_`.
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

// Reports that a step was carried out, not that its background work finished: the mount and the
// pruning may still be running when theirs is reported.
void StudioApp::launched(LaunchStep step)
{
    if (environment_.onLaunchStep)
        environment_.onLaunchStep(step);
}

// The order matters: the bridge must exist and have its callbacks before call detection and the
// minutes continuations can use it, and the menus and the first window come after the services
// behind them.
void StudioApp::applicationDidFinishLaunching()
{
    // Closing the last window leaves the application running; only a quit ends it.
    application_->hold();
    handleQuitRequests();
    gtk_window_set_default_icon_name(iconName().c_str());

    updater_.start();
    launched(LaunchStep::updater);

    spawn(mountOnLaunch(serverShare_), "mount the studio server");
    launched(LaunchStep::mountOnLaunch);

    // Called for its side effect: the steps below dereference `tools_` directly.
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

// Each callback holds the application weakly, since running work may keep the bridge longer. Once
// the application is gone they answer with null or false, or do nothing.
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
            // Kept because a recording change recomputes the label from this count without hearing
            // from the page again.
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
        // The menu bar icon repeats the launcher's label. It is made in a later launch step, so
        // until then only the launcher is updated.
        ownDockBadge_ = std::make_unique<LauncherEntryBadge>(desktopFileID(), [weak](const std::optional<std::string>& label) {
            if (auto* app = weak.get(); app && app->menuBarController_)
                app->menuBarController_->setBadgeLabel(label);
        });
        dockBadge_ = ownDockBadge_.get();
    }
    // Without an application id the desktop cannot tell whose notifications they are: none are posted.
    const bool hasApplicationID = !application_->get_id().empty();
    Notifier* notifier = environment_.notifier;
    // A notifier from the environment is used even without an application id; only the default one
    // depends on having it.
    if (!notifier && hasApplicationID) {
        ownNotifier_ = std::make_unique<GNotificationNotifier>(application_);
        notifier = ownNotifier_.get();
    }
    // `notifications_` then stays null, and `notifyIfAlive()` answers false.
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

// The flag is set first because both the badge and the muting task read it. Muting waits for the
// recorder to tell its mode; unmuting happens at once.
void StudioApp::recordingStateChanged(bool recording)
{
    isRecording_ = recording;
    if (menuBarController_)
        menuBarController_->setRecording(recording);
    refreshDockBadge();
    if (recording)
        spawn(muteWhileCallAudio(anchor_.weak(), callRecorder()), "mute the web views");
    else {
        setWebViewsMuted(false);
        recordingEndedDuringLogout();
    }
}

Task<void> StudioApp::muteWhileCallAudio(WeakRef<StudioApp> weak, std::shared_ptr<CallRecorder> recorder)
{
    // The output's sound is recorded whole: the pages' own sounds stay out of a call recording only when muted.
    const auto status = co_await recorder->status();
    // Everything is checked again after the wait. If the recording ended meanwhile, the views were
    // already unmuted, and muting them now would leave them silent with nothing to undo it.
    auto* app = weak.get();
    if (app && app->isRecording_ && status.isRecording &&
        status.activeMode == ToolsBridgePolicy::RecordingMode::callAudio)
        app->setWebViewsMuted(true);
}

// Covers the windows open now; the flag keeps the choice beyond this call.
void StudioApp::setWebViewsMuted(bool muted)
{
    webViewsMuted_ = muted;
    for (auto& window : windows_)
        webkit_web_view_set_is_muted(window->browser().view(), muted);
}

// Does nothing before `setUpNotifications()` has chosen a badge. The label comes from the
// recording state and the unread count together, so a change in either one ends up here.
void StudioApp::refreshDockBadge()
{
    if (dockBadge_)
        dockBadge_->setLabel(dockBadgeLabel(isRecording_, unreadBadgeCount_));
}

bool StudioApp::applicationShouldHandleReopen()
{
    showStudio();
    return true;
}

// Each link is handled on its own: a refused one is logged and the rest still open. With two links
// of which the first is malformed, the second opens as usual.
void StudioApp::applicationOpen(const std::vector<std::string>& urls)
{
    for (const auto& text : urls) {
        auto link = Url::parse(text);
        // Checked before the deep-link rules so that a callback goes to the waiting sign-in and is
        // never opened as a page. With no sign-in waiting it is dropped, and its text stays out of
        // the log because it may carry a code.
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
        // Opens the address the navigation rules produced, not the text that was handed in.
        openInStudio(page->text());
    }
}

} // namespace pellomar
