#pragma once

#include "base/DeploymentConfig.h"
#include "base/GObjectRef.h"
#include "base/WeakAnchor.h"
#include "base/async/Cancellation.h"
#include "base/async/Task.h"
#include "platform/AuthSession.h"
#include "shell/GoogleSignInHandoff.h"
#include "shell/LeaveGuard.h"
#include "shell/LeaveGuardCoordinator.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitPolicyDecision WebKitPolicyDecision;
typedef struct _WebKitPermissionRequest WebKitPermissionRequest;
typedef struct _WebKitDownload WebKitDownload;
typedef struct _WebKitNavigationAction WebKitNavigationAction;
typedef struct _GtkWindow GtkWindow;

namespace pellomar {

class Downloads;
class FileMarker;
class SettingsStore;
class ToolsBridge;
class WebsiteDataStore;
class Workspace;

// What every window's browser shares with the others; owned by the application.
struct BrowserServices {
    Workspace& workspace;
    SettingsStore& settings;
    const FileMarker& fileMarker;
    AuthSessions& authSessions;
    // Sequences every window's guarded close, reload and page change, and the quit.
    LeaveGuardCoordinator& leaveGuard;
    // The user's Downloads folder (it need not exist yet).
    std::function<std::filesystem::path()> downloadsFolder;
    // The time-out of every request the application itself starts.
    std::chrono::milliseconds requestTimeout = std::chrono::seconds(60);
    // The page's door to the application, registered in every web view; none leaves the pages without it.
    ToolsBridge* toolsBridge = nullptr;
};

// Hosts one window's web view: builds and configures it, loads the web application's pages into it, decides
// every navigation, response, pop-up and download it asks about, keeps track of the document its main frame
// has committed, runs the sign-in hand-off and shows a notice over the page when it cannot be shown.
class Browser {
public:
    struct Notice {
        enum class Kind { googleError, offline };
        Kind kind = Kind::offline;
        NavigationPolicy::GoogleAuthError error = NavigationPolicy::GoogleAuthError::failed; // googleError only

        static Notice offline() { return {Kind::offline}; }
        static Notice googleError(NavigationPolicy::GoogleAuthError error) { return {Kind::googleError, error}; }
        bool operator==(const Notice& other) const
        {
            return kind == other.kind && (kind == Kind::offline || error == other.error);
        }
    };

    // The main-frame navigations in flight and the URL last seen for each; emptied when it would grow past 32.
    class NavigationTable {
    public:
        using ID = std::uint64_t;
        static constexpr std::size_t capacity = 32;

        void track(ID id);
        // The record's URL (none inside when it had none); nothing when there was no record.
        std::optional<std::optional<std::string>> forget(ID id);
        // Only for a tracked navigation.
        void setURL(ID id, std::optional<std::string> url);
        bool contains(ID id) const { return records_.contains(id); }
        std::size_t size() const { return records_.size(); }
        void clear() { records_.clear(); }

    private:
        std::map<ID, std::optional<std::string>> records_;
    };

    static constexpr const char* pageZoomKey = "pageZoomPercent";
    static constexpr int minimumZoom = 50;
    static constexpr int maximumZoom = 200;
    static constexpr int zoomStep = 10;

    Browser(const DeploymentConfig& config, WebsiteDataStore& dataStore, BrowserServices services);
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // Loads a page of the web application as the application's own request; any other URL is ignored.
    void open(const std::string& url);
    void openHome();

    // The View menu's commands.
    void reload();
    void back();
    void forward();
    void zoomIn();
    void zoomOut();
    void resetZoom();
    // The page's own search, as its Ctrl+K would open it.
    void triggerQuickSearch();

    // Asked by the window when the user closes it; onClose closes the window once the page's recording guard
    // allows it.
    void requestClose(std::function<void()> onClose);
    // Withdraws this window's pending guarded action; the window calls it when it is about to close.
    void cancelPendingConfirmation();
    // Whether closing, reloading or leaving the page may lose a recording it holds (also the quit's question).
    Task<LeaveGuard::ProbeOutcome> recordingProbeOutcome(CancellationToken token = {});
    // Shows a leave-guard confirmation as a sheet on this browser's window; true when the user confirmed.
    Task<bool> presentSheet(LeaveGuard::Prompt prompt, LeaveGuardCoordinator::RegisterCancel registerCancel);
    // This window's key at the leave-guard coordinator.
    const LeaveGuardCoordinator::WindowID& guardID() const { return guardID_; }
    // Ends a running sign-in hand-off; the window calls it when it is about to close.
    void cancelPendingAuth();
    // The notice's button.
    void dismissNotice();

    const std::optional<Notice>& notice() const { return notice_; }
    const std::string& retryURL() const { return retryURL_; }
    const DeploymentConfig& config() const { return config_; }
    // False only when the main frame's document is known not to be on the web application's origin.
    bool committedDocumentMayBeStudio() const;
    bool committedMainFrameURLIsKnown() const { return committedMainFrameURLIsKnown_; }
    const std::optional<std::string>& committedMainFrameURL() const { return committedMainFrameURL_; }
    const NavigationTable& navigationRecords() const { return navigationRecords_; }
    bool hasPendingAuth() const { return googleAuthSession_ != nullptr; }
    // The page zoom in percent, rounded half away from zero.
    int zoomPercent() const;

    // The window's only web view; never replaced.
    WebKitWebView* view() const { return view_.get(); }
    WebKitUserContentManager* userContentManager() const { return userContentManager_.get(); }
    // The window that shows the web view, if any.
    GtkWindow* window() const;

    // Set by the window's owner: opens a URL in a new window.
    std::function<void(const std::string& url)> onOpenNewWindow;
    // Told after every change of notice().
    std::function<void()> onNoticeChanged;
    // Ends the page's pending calendar reads; called first when the web content process ends.
    std::function<void()> cancelDeviceCalendarReads;
    // Decides the page's camera and microphone requests: (is main frame, page URL, microphone only, the requesting
    // document, answer). The document's token is cancelled when the next document commits, which ends any question
    // still open about it. Without one every request is refused.
    std::function<void(bool isMainFrame, const std::string& url, bool isMicrophoneOnly, CancellationToken document,
                       std::function<void(bool allow)> answer)>
        mediaCaptureDecision;

private:
    // The actions that may lose a page's work, each asking the leave guard first.
    void openGuarded(const std::string& url);
    static Task<void> openAfterProbe(WeakRef<Browser> weak);
    void requestGuardedReload(LeaveGuard::ReloadMode mode);
    void reloadAction();
    void offlineRetryAction();
    // The probe and the sheet as the coordinator gets them: holding this browser weakly.
    LeaveGuardCoordinator::Probe guardProbe() const;
    LeaveGuardCoordinator::WindowPresent guardPresent() const;

    void load(const std::string& url);
    void loadRetryURL();
    void startRequestTimer(const std::string& url);
    void stopRequestTimer();
    // A main-frame load ended, however: its time-out goes unless another load is already under way.
    void loadEnded();
    void setNotice(std::optional<Notice> notice);
    void setZoom(int percent);
    void endGoogleAuthSession();

    // The web view's decisions.
    void decideNavigationAction(WebKitPolicyDecision* decision);
    void decideNewWindowAction(WebKitPolicyDecision* decision);
    void newWindowRequested(WebKitNavigationAction* action);
    void decideResponse(WebKitPolicyDecision* decision);
    void openNewWindowRequest(const std::string& url, NavigationPolicy::Route route, bool isCommandClick);
    void openOutside(const std::optional<std::string>& url);
    void downloadStarted(WebKitDownload* download);
    bool permissionRequested(WebKitPermissionRequest* request);
    void microphoneCaptureChanged();
    // A WebKitMediaCaptureState.
    void setMicrophoneCapture(int state);
    void loadFailed(const std::optional<std::string>& failingURL);

    // Navigation bookkeeping.
    void loadChanged(int event);
    NavigationTable::ID newNavigation();
    void noteMainFrameResponse(const std::string& url);

    void startGoogleAuthSession(const std::string& url);
    void googleAuthCompleted(std::int64_t generation, AuthSession::Outcome outcome,
                             const std::optional<std::string>& callbackURL);

    void webContentProcessTerminated();

    DeploymentConfig config_;
    BrowserServices services_;
    std::optional<Notice> notice_;
    GObjectRef<WebKitUserContentManager> userContentManager_;
    GObjectRef<WebKitWebView> view_;
    std::unique_ptr<Downloads> downloads_;
    std::string retryURL_;
    std::unique_ptr<AuthSession> googleAuthSession_;
    std::int64_t googleAuthGeneration_ = 0;
    LeaveGuardCoordinator::WindowID guardID_;

    // The main frame's document as WebKit named it when it committed: the page the page's own navigations start
    // from (during a load the view's URI is already the request's, after a redirect its target).
    std::optional<std::string> committedPageURL_;
    std::optional<std::string> committedMainFrameURL_;
    bool committedMainFrameURLIsKnown_ = true;
    NavigationTable navigationRecords_;
    std::optional<NavigationTable::ID> provisionalMainFrameNavigation_;
    // A navigation that load() asked for and whose provisional start has not been seen yet.
    std::optional<NavigationTable::ID> requestedNavigation_;
    NavigationTable::ID lastNavigationID_ = 0;

    // The page's microphone. WebKit lets a page's later documents of the same origin reuse a grant when the page
    // navigates or reloads by itself, without asking; it asks again only while the page's capture is muted, a
    // state that outlives the document. Each committed document gets a new number.
    std::uint64_t document_ = 0;
    // Cancelled when the document is replaced.
    CancellationSource documentCancellation_;
    // The document in which the user allowed the microphone.
    std::optional<std::uint64_t> microphoneAllowedDocument_;
    // The view's capture was muted here, so WebKit asks again; a capture the user allows is unmuted.
    bool microphoneMutedHere_ = false;
    // A capture WebKit granted from an earlier document is being asked about.
    bool askingAboutCapture_ = false;
    // WebKit goes on reporting a capture for a few seconds after it started, also once the page has stopped it:
    // the state (a WebKitMediaCaptureState) it reported when a new document committed, repeated until it first
    // reports none, is the earlier document's.
    std::optional<int> earlierCaptureReported_;
    // The link a guarded open carries out once the page has answered: while one waits, a newer link takes its
    // place, so a burst of links costs one probe of the page and opens at most one window.
    std::optional<std::string> waitingOpen_;

    unsigned requestTimer_ = 0;
    std::string timedRequestURL_;
    unsigned long downloadStartedHandler_ = 0;
    // Lets callbacks that may outlive this browser find out that it is gone: last, so that it goes first.
    WeakAnchor<Browser> anchor_{this};
};

} // namespace pellomar
