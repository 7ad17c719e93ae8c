#pragma once

#include "base/ApplicationIdentity.h"
#include "base/DeploymentConfig.h"
#include "base/WeakAnchor.h"
#include "bridge/ToolsBridge.h"
#include "platform/WebsiteDataStore.h"
#include "prompts/CallPromptBar.h"
#include "shell/LeaveGuardCoordinator.h"
#include "shell/Updater.h"

#include <giomm/menu.h>
#include <gtkmm/application.h>
#include <gtkmm/menu.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellomar {

class AuthSessions;
struct BrowserServices;
class CallDetector;
class CallPromptMenu;
class CallRecorder;
class DockBadge;
class FileMarker;
class MenuBarController;
class MicrophoneSource;
class Notifier;
class ServerShare;
class SettingsStore;
class StatusBar;
class StudioNotifications;
class StudioWindow;
class SystemAudioSource;
class SystemBrowserAuthSessions;
class Workspace;

// The application delegate: owns every long-lived object and the studio windows, wires them to each other at
// launch, and answers the application's launch, reopen, open-URL and quit requests. Main thread only.
class StudioApp {
public:
    // The name of the application's icon: its application id, so that a development build's own icon (the
    // release's with a band across it) tells its windows from an installed client's.
    const std::string& iconName() const { return config_.applicationID; }
    // The application's desktop entry: its application id and ".desktop".
    std::string desktopFileID() const;
    // The name the first window's place and size are remembered under.
    static constexpr const char* frameAutosaveName = "Pellomar";
    // A window opened beside another goes this far right of and below it.
    static constexpr int cascadeOffset = 24;
    // A closed window's web process is ended when its page has closed, or after this long at the latest.
    static constexpr std::chrono::seconds pageCloseLimit{2};
    // The remembered frame is written once the window has stopped moving and changing size for this long.
    static constexpr std::chrono::milliseconds frameSettleDelay{500};

    // The launch sequence's steps, in their order.
    enum class LaunchStep {
        updater,
        mountOnLaunch,
        bridge,
        callDetection,
        minutesContinuations,
        notifications,
        menuBar,
        mainMenu,
        firstWindow,
        pruneRecordings,
    };

    // What the application works with; anything left empty is the desktop's own.
    struct Environment {
        // The web views' persistent data; none: WebsiteDataStore::defaultFolder of the application's id.
        std::optional<std::filesystem::path> dataFolder;
        Workspace* workspace = nullptr;
        SettingsStore* settings = nullptr;
        const FileMarker* fileMarker = nullptr;
        std::function<std::filesystem::path()> downloadsFolder;
        std::optional<std::chrono::milliseconds> requestTimeout;
        std::optional<std::chrono::milliseconds> signInTimeout;
        // The recorder's sources and folders; none: the sound server's input and output, the standard folders of
        // the application's id.
        std::shared_ptr<MicrophoneSource> microphone;
        std::shared_ptr<SystemAudioSource> systemAudio;
        std::optional<std::filesystem::path> recordingsFolder;
        std::shared_ptr<const MinutesRecordingStore> minutesStore;
        // Changes to the bridge's options before it is made (a test's calendar reader, say).
        std::function<void(ToolsBridge::Options&)> bridgeOptions;
        std::shared_ptr<ServerShare> serverShare;
        std::shared_ptr<CallDetector> callDetector;
        StatusBar* statusBar = nullptr;
        Notifier* notifier = nullptr;
        DockBadge* dockBadge = nullptr;
        CallPromptBar::ViewFactory promptView;
        // The updater's running version and how it opens a download page.
        std::optional<std::string> currentVersion;
        Updater::OpenURL openDownloadPage;
        // Told after each launch step has run; for tests.
        std::function<void(LaunchStep)> onLaunchStep;
    };

    // Creates the eager members (updater, file-server share, call detector, leave guard) and connects to the
    // application's signals; nothing opens, starts or installs until the application starts up.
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
    // Every quit request (Ctrl+Q, the status item's Quit, a termination signal, the session's end) lands here:
    // the leave guard decides, and the application quits once it says yes.
    LeaveGuardCoordinator::TerminateReply applicationShouldTerminate();

    // Brings the active window forward, or opens one on the home page.
    void showStudio();
    // Opens a window on the home page.
    void newWindow();
    // Shows a web-application page: in the active window (which decides how to leave its page), else in a new one.
    void openInStudio(const std::string& url);
    // Asks to quit (the "quit" action).
    void terminate();
    // The X display went away and the process ends on return: a running recording is finished, within
    // displayLossLimit, without the main loop (which cannot run again). Called from Xlib's I/O error handler.
    void finishAfterDisplayLost();
    static constexpr std::chrono::seconds displayLossLimit{4};

    // The View menu's commands, for the active window; nothing without one.
    void reload();
    void back();
    void forward();
    void zoomIn();
    void zoomOut();
    void resetZoom();

    // The one leave-guard coordinator, shared by every window.
    LeaveGuardCoordinator& leaveGuard() { return leaveGuard_; }
    Updater& updater() { return updater_; }

    // The lazy members: each made on first read and kept for the rest of the process.
    const std::shared_ptr<CallRecorder>& callRecorder();
    const std::shared_ptr<ToolsBridge>& tools();
    CallPromptMenu& callPromptMenu();
    CallPromptBar& callPromptBar();

    // The window that commands apply to: the focused studio window, else the first visible one, else the first.
    StudioWindow* activeStudioWindow() const;
    // Open windows, in the order they were opened.
    const std::vector<std::shared_ptr<StudioWindow>>& windows() const { return windows_; }
    // Absent until launch.
    MenuBarController* menuBarController() const { return menuBarController_.get(); }
    int unreadBadgeCount() const { return unreadBadgeCount_; }
    bool isRecording() const { return isRecording_; }
    // Whether the web views' sound is off (while a recording takes the output's sound).
    bool webViewsMuted() const { return webViewsMuted_; }
    // The page's notifications; absent until launch.
    StudioNotifications* notifications() const { return notifications_.get(); }

    // The settings key of a remembered window frame.
    static std::string frameSettingsKey(const std::string& autosaveName);

private:
    WebsiteDataStore& dataStore();
    StudioWindow& openWindow(const std::string& url);
    void windowDidClose(StudioWindow& window);
    void rememberFrame(StudioWindow& window);
    bool restoreFrame(StudioWindow& window);
    void frameChanged(const std::shared_ptr<StudioWindow>& window);
    // Writes a frame change that has not come to rest yet.
    void saveFramePending();
    void activate(StudioWindow& window);
    void launched(LaunchStep step);

    void configureBridge();
    void setUpNotifications();
    void setUpMenuBar();
    void setUpMainMenu();
    void addActions();
    void editCommand(const char* command);
    void updateWindowList();
    void watchApplicationMenu(StudioWindow& window);
    void refreshApplicationMenu();
    void mirrorPromptItems();
    void recordingStateChanged(bool recording);
    void refreshDockBadge();
    void setWebViewsMuted(bool muted);
    // Termination signals and the session's end become quit requests.
    void handleQuitRequests();
    // Undoes handleQuitRequests as the application goes.
    void stopHandlingQuitRequests();
    void quitNow();
    // The session's logout, held by inhibitCookie_: while the user decides, then while a recording the user chose
    // to keep runs.
    guint inhibitLogout(const char* reason);
    void releaseLogout();
    // After a refused quit: the hold stays, for the recording, only while one runs.
    void keepLogoutWhileRecording();
    void recordingEndedDuringLogout();
    // The application's last moment: the logout inhibitor goes, and a recording the leave guard never saw ends.
    void finishBeforeExit();
    static Task<void> muteWhileCallAudio(WeakRef<StudioApp> weak, std::shared_ptr<CallRecorder> recorder);

    Glib::RefPtr<Gtk::Application> application_;
    DeploymentConfig config_;
    Environment environment_;
    std::unique_ptr<Workspace> ownWorkspace_;
    std::unique_ptr<FileMarker> ownFileMarker_;
    std::unique_ptr<SystemBrowserAuthSessions> authSessions_;

    // The eager members, in the order they are made.
    Updater updater_;
    std::shared_ptr<ServerShare> serverShare_;
    std::shared_ptr<CallDetector> callDetector_;
    LeaveGuardCoordinator leaveGuard_;

    // The lazy members.
    std::shared_ptr<CallRecorder> callRecorder_;
    std::shared_ptr<ToolsBridge> tools_;
    std::unique_ptr<CallPromptMenu> callPromptMenu_;
    std::unique_ptr<CallPromptBar> callPromptBar_;

    std::unique_ptr<BrowserServices> services_;
    std::unique_ptr<WebsiteDataStore> dataStore_;
    std::vector<std::shared_ptr<StudioWindow>> windows_;
    // The window whose frame is remembered, and its frame's write once it comes to rest.
    std::weak_ptr<StudioWindow> autosavedWindow_;
    sigc::connection frameSave_;
    std::unique_ptr<StatusBar> ownStatusBar_;
    std::unique_ptr<MenuBarController> menuBarController_;
    std::unique_ptr<Notifier> ownNotifier_;
    std::unique_ptr<StudioNotifications> notifications_;
    std::unique_ptr<DockBadge> ownDockBadge_;
    DockBadge* dockBadge_ = nullptr;
    Glib::RefPtr<Gio::Menu> windowMenu_;
    // The application menu's call-prompt items live in a menu of their own, never shown, whose items the
    // application actions mirror.
    Gtk::Menu promptItems_;
    Glib::RefPtr<Gio::SimpleAction> togglePromptsAction_;
    Glib::RefPtr<Gio::SimpleAction> resetAppsAction_;
    int unreadBadgeCount_ = 0;
    bool isRecording_ = false;
    bool webViewsMuted_ = false;
    bool quitting_ = false;
    guint inhibitCookie_ = 0;
    bool logoutHeldForRecording_ = false;
    gulong queryEndHandler_ = 0;
    std::vector<guint> signalSources_;
    // Callbacks hold the application through this, weakly: last, so that it goes first.
    WeakAnchor<StudioApp> anchor_{this};
};

} // namespace pellomar
