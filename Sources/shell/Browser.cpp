#include "shell/Browser.h"

#include "base/Log.h"
#include "base/SettingsStore.h"
#include "bridge/ToolsBridge.h"
#include "platform/AuthSession.h"
#include "platform/EngineHold.h"
#include "platform/WebsiteDataStore.h"
#include "shell/Downloads.h"
#include "vocabulary/NavigationPolicy.h"

#include <webkit2/webkit2.h>

#include <cmath>
#include <memory>

namespace pellomar {
namespace {

// The web view's application name in the user agent: "PellomarMac/<version>", then the sign-in hand-off token.
constexpr const char* applicationName = "PellomarMac";
// Stands in for a version the build does not carry.
constexpr std::string_view fallbackShortVersion = "1.1.0";

std::string applicationVersion(std::string_view shortVersion)
{
    return std::string(shortVersion.empty() ? fallbackShortVersion : shortVersion) + " " +
           std::string(NavigationPolicy::googleHandoffUserAgentToken);
}

std::optional<std::string> currentURI(WebKitWebView* view)
{
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri || !*uri)
        return std::nullopt;
    return std::string(uri);
}

} // namespace

void Browser::NavigationTable::track(ID id)
{
    if (records_.contains(id))
        return;
    if (records_.size() >= capacity)
        records_.clear();
    records_.emplace(id, std::nullopt);
}

std::optional<std::optional<std::string>> Browser::NavigationTable::forget(ID id)
{
    auto found = records_.find(id);
    if (found == records_.end())
        return std::nullopt;
    auto url = std::move(found->second);
    records_.erase(found);
    return url;
}

void Browser::NavigationTable::setURL(ID id, std::optional<std::string> url)
{
    if (auto found = records_.find(id); found != records_.end())
        found->second = std::move(url);
}

Browser::Browser(const DeploymentConfig& config, WebsiteDataStore& dataStore, BrowserServices services)
    : config_(config), services_(std::move(services)), retryURL_(NavigationPolicy::home(config).text())
{
    g_autofree char* uuid = g_uuid_string_random();
    guardID_ = uuid;

    downloads_ = std::make_unique<Downloads>(config_, services_.fileMarker, services_.workspace,
                                             services_.downloadsFolder);

    // Each view gets its own settings and content manager; the tools bridge registers its message handler and
    // page scripts on it below, before the first load, so every page of every window has them.
    userContentManager_ = GObjectRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());

    auto settings = GObjectRef<WebKitSettings>::adopt(webkit_settings_new());
    webkit_settings_set_user_agent_with_application_details(settings.get(), applicationName,
                                                            applicationVersion(PELLOMAR_VERSION).c_str());
    webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), TRUE);
    // The page may ask for the microphone and camera; every request is decided in permissionRequested().
    webkit_settings_set_enable_media_stream(settings.get(), TRUE);
    // Pop-ups only on the user's action; none becomes a window of its own (see "create" below).
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);

    view_ = GObjectRef<WebKitWebView>::sink(WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", dataStore.context(), "settings", settings.get(), "user-content-manager",
        userContentManager_.get(), nullptr)));

    auto* view = view_.get();
    // Before the first load: every page of the view has the bridge's handler and scripts.
    if (services_.toolsBridge)
        services_.toolsBridge->registerOn(view);
    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    Browser* self) -> gboolean {
                         switch (type) {
                         case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
                             self->decideNavigationAction(decision);
                             break;
                         case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
                             self->decideNewWindowAction(decision);
                             break;
                         case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
                             self->decideResponse(decision);
                             break;
                         default:
                             webkit_policy_decision_ignore(decision);
                         }
                         return TRUE;
                     }),
                     this);
    // No web view is ever made for the page: window.open is decided like any other request for a new window.
    g_signal_connect(view, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, Browser* self) -> GtkWidget* {
                         self->newWindowRequested(action);
                         return nullptr;
                     }),
                     this);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, Browser* self) {
                         self->loadChanged(event);
                     }),
                     this);
    g_signal_connect(view, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, const char* failingURI, GError* error,
                                    Browser* self) -> gboolean {
                         // A cancelled load, or one turned into a download or dropped by the decisions here.
                         // WebKit may report it only once the next load has begun, so it touches nothing of
                         // the load in flight.
                         if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)
                             || g_error_matches(error, WEBKIT_POLICY_ERROR,
                                                WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
                             self->loadEnded();
                             return TRUE;
                         }
                         if (self->provisionalMainFrameNavigation_)
                             self->navigationRecords_.forget(*self->provisionalMainFrameNavigation_);
                         self->provisionalMainFrameNavigation_.reset();
                         self->stopRequestTimer();
                         self->loadFailed(failingURI ? std::optional<std::string>(failingURI) : std::nullopt);
                         return TRUE; // the notice replaces WebKit's own error page
                     }),
                     this);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, Browser* self) {
                         self->webContentProcessTerminated();
                     }),
                     this);
    g_signal_connect(view, "notify::microphone-capture-state",
                     G_CALLBACK(+[](WebKitWebView*, GParamSpec*, Browser* self) { self->microphoneCaptureChanged(); }),
                     this);
    g_signal_connect(view, "permission-request",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, Browser* self) -> gboolean {
                         return self->permissionRequested(request);
                     }),
                     this);
    g_signal_connect(view, "run-file-chooser",
                     G_CALLBACK(+[](WebKitWebView*, WebKitFileChooserRequest* request, Browser* self) -> gboolean {
                         // Only in-app pages in a window get a panel; WebKit's own shows it on that window.
                         // WebKitGTK does not say which frame asks, so the main frame's page decides.
                         if (NavigationPolicy::staysInApp(self->config_, Url::parse(webkit_web_view_get_uri(
                                                                             self->view_.get()) ?: ""))
                             && self->window())
                             return FALSE;
                         webkit_file_chooser_request_cancel(request);
                         return TRUE;
                     }),
                     this);
    // No password dialog for a server's challenge: the request goes on without credentials, so the page shows
    // the server's own answer to that.
    g_signal_connect(view, "authenticate",
                     G_CALLBACK(+[](WebKitWebView*, WebKitAuthenticationRequest* request, Browser*) -> gboolean {
                         webkit_authentication_request_authenticate(request, nullptr);
                         return TRUE;
                     }),
                     this);
    // The page's alert, confirm and prompt show nothing: confirm answers no, prompt gives nothing, and
    // leaving a page is never held up by it.
    g_signal_connect(view, "script-dialog",
                     G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, Browser*) -> gboolean {
                         if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
                             webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
                         return TRUE;
                     }),
                     this);
    downloadStartedHandler_ = g_signal_connect(
        dataStore.context(), "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download,
                                                               Browser* self) { self->downloadStarted(download); }),
        this);

    // One zoom for the whole application, read when the window opens.
    auto stored = services_.settings.integerValue(pageZoomKey).value_or(0);
    const int zoom = stored >= minimumZoom && stored <= maximumZoom ? static_cast<int>(stored) : 100;
    webkit_web_view_set_zoom_level(view, zoom / 100.0);
}

Browser::~Browser()
{
    anchor_.invalidate();
    documentCancellation_.cancel();
    stopRequestTimer();
    endGoogleAuthSession();
    if (auto* context = webkit_web_view_get_context(view_.get());
        downloadStartedHandler_ && g_signal_handler_is_connected(context, downloadStartedHandler_))
        g_signal_handler_disconnect(context, downloadStartedHandler_);
    g_signal_handlers_disconnect_by_data(view_.get(), this);
    // Tear the view's page down now rather than whenever the last reference goes.
    webkit_web_view_try_close(view_.get());
}

GtkWindow* Browser::window() const
{
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view_.get()));
    return top && gtk_widget_is_toplevel(top) && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

bool Browser::committedDocumentMayBeStudio() const
{
    if (!committedMainFrameURLIsKnown_)
        return true;
    return committedMainFrameURL_ && NavigationPolicy::isBridgeOrigin(config_, Url::parse(*committedMainFrameURL_));
}

void Browser::open(const std::string& url) { openGuarded(url); }

void Browser::openHome() { open(NavigationPolicy::home(config_).text()); }

void Browser::load(const std::string& url)
{
    endGoogleAuthSession();
    setNotice(std::nullopt);
    const auto id = newNavigation();
    navigationRecords_.track(id);
    navigationRecords_.setURL(id, url);
    requestedNavigation_ = id;
    webkit_web_view_load_uri(view_.get(), url.c_str());
}

void Browser::loadRetryURL()
{
    const auto id = newNavigation();
    navigationRecords_.track(id);
    navigationRecords_.setURL(id, retryURL_);
    requestedNavigation_ = id;
    webkit_web_view_load_uri(view_.get(), retryURL_.c_str());
}

void Browser::reloadAction()
{
    if (notice_ && notice_->kind == Notice::Kind::offline) {
        offlineRetryAction();
        return;
    }
    if (currentURI(view_.get())) {
        webkit_web_view_reload(view_.get());
        return;
    }
    openGuarded(NavigationPolicy::home(config_).text());
}

void Browser::offlineRetryAction()
{
    setNotice(std::nullopt);
    loadRetryURL();
}

void Browser::back()
{
    endGoogleAuthSession();
    if (!webkit_web_view_can_go_back(view_.get()))
        return;
    setNotice(std::nullopt);
    webkit_web_view_go_back(view_.get());
}

void Browser::forward()
{
    endGoogleAuthSession();
    if (!webkit_web_view_can_go_forward(view_.get()))
        return;
    setNotice(std::nullopt);
    webkit_web_view_go_forward(view_.get());
}

int Browser::zoomPercent() const
{
    return static_cast<int>(std::lround(webkit_web_view_get_zoom_level(view_.get()) * 100.0));
}

void Browser::setZoom(int percent)
{
    webkit_web_view_set_zoom_level(view_.get(), percent / 100.0);
    services_.settings.setInteger(pageZoomKey, percent);
}

void Browser::zoomIn() { setZoom(std::clamp(zoomPercent() + zoomStep, minimumZoom, maximumZoom)); }

void Browser::zoomOut() { setZoom(std::clamp(zoomPercent() - zoomStep, minimumZoom, maximumZoom)); }

void Browser::resetZoom() { setZoom(100); }

void Browser::triggerQuickSearch()
{
    if (!NavigationPolicy::allowsQuickSearch(config_, Url::parse(currentURI(view_.get()).value_or("")),
                                             notice_.has_value()))
        return;
    if (window())
        gtk_widget_grab_focus(GTK_WIDGET(view_.get()));
    const std::string script = "(function () {"
                               "  if (window.location.origin !== " + Json(config_.origin()).dump() + ") return;"
                               "  const target = document.body instanceof Element ? document.body"
                               "                                                  : document.documentElement;"
                               "  if (!target) return;"
                               "  target.dispatchEvent(new KeyboardEvent('keydown', {key: 'k', code: 'KeyK',"
                               "    metaKey: true, bubbles: true, cancelable: true}));"
                               "})();";
    webkit_web_view_evaluate_javascript(
        view_.get(), script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject*, GAsyncResult*, gpointer data) {
            std::unique_ptr<EngineHold> hold(static_cast<EngineHold*>(data));
            hold->releaseAfterReply();
        },
        new EngineHold(EngineHold::of(view_.get())));
}

void Browser::setNotice(std::optional<Notice> notice)
{
    if (notice_ == notice)
        return;
    notice_ = notice;
    if (onNoticeChanged)
        onNoticeChanged();
}

void Browser::dismissNotice()
{
    endGoogleAuthSession();
    if (!notice_)
        return;
    if (notice_->kind == Notice::Kind::offline) {
        requestGuardedReload(LeaveGuard::ReloadMode::offlineRetry);
        return;
    }
    const auto restart = NavigationPolicy::googleErrorNotice(notice_->error).restartSignIn;
    if (!restart && NavigationPolicy::staysInApp(config_, Url::parse(currentURI(view_.get()).value_or("")))) {
        setNotice(std::nullopt);
        return;
    }
    openGuarded(NavigationPolicy::home(config_).text());
}

Browser::NavigationTable::ID Browser::newNavigation() { return ++lastNavigationID_; }

void Browser::loadChanged(int event)
{
    switch (static_cast<WebKitLoadEvent>(event)) {
    case WEBKIT_LOAD_STARTED: {
        // WebKitGTK names no navigation: one that load() asked for is that one, any other is the page's own.
        const auto id = requestedNavigation_.value_or(newNavigation());
        requestedNavigation_.reset();
        provisionalMainFrameNavigation_ = id;
        navigationRecords_.track(id);
        // Every main-frame load, the application's and the page's own, gives up after the request time-out.
        startRequestTimer(currentURI(view_.get()).value_or(""));
        break;
    }
    case WEBKIT_LOAD_REDIRECTED:
        // The redirect target is unknown until its response is noted.
        if (provisionalMainFrameNavigation_)
            navigationRecords_.setURL(*provisionalMainFrameNavigation_, std::nullopt);
        // The server answered; the time-out runs again for the request to the new location.
        startRequestTimer(currentURI(view_.get()).value_or(""));
        break;
    case WEBKIT_LOAD_COMMITTED: {
        stopRequestTimer();
        committedPageURL_ = currentURI(view_.get());
        ++document_;
        documentCancellation_.cancel();
        documentCancellation_ = CancellationSource();
        // WebKit keeps a microphone grant (and a refusal) for the page's later documents of the same origin;
        // stopping a capture still running drops it, so every new document asks again. (A grant whose capture
        // the page already stopped is caught when it is used: see microphoneCaptureChanged.)
        if (const auto state = webkit_web_view_get_microphone_capture_state(view_.get());
            state != WEBKIT_MEDIA_CAPTURE_STATE_NONE)
            earlierCaptureReported_ = state;
        else
            earlierCaptureReported_.reset();
        webkit_web_view_set_microphone_capture_state(view_.get(), WEBKIT_MEDIA_CAPTURE_STATE_NONE);
        std::optional<std::optional<std::string>> record;
        if (provisionalMainFrameNavigation_)
            record = navigationRecords_.forget(*provisionalMainFrameNavigation_);
        provisionalMainFrameNavigation_.reset();
        if (record && *record) {
            committedMainFrameURL_ = **record;
            committedMainFrameURLIsKnown_ = true;
        } else {
            committedMainFrameURL_.reset();
            committedMainFrameURLIsKnown_ = false;
        }
        break;
    }
    case WEBKIT_LOAD_FINISHED:
        // Also the end of a load that left no page (a download, a redirect out of the application).
        loadEnded();
        break;
    }
}

void Browser::noteMainFrameResponse(const std::string& url)
{
    if (!provisionalMainFrameNavigation_)
        return;
    navigationRecords_.track(*provisionalMainFrameNavigation_);
    navigationRecords_.setURL(*provisionalMainFrameNavigation_, url);
}

void Browser::startRequestTimer(const std::string& url)
{
    stopRequestTimer();
    timedRequestURL_ = url;
    requestTimer_ = g_timeout_add(static_cast<guint>(services_.requestTimeout.count()),
                                  +[](gpointer data) -> gboolean {
                                      auto* self = static_cast<Browser*>(data);
                                      self->requestTimer_ = 0;
                                      // As a request that timed out fails: the load stops and the page is
                                      // offered again behind the offline notice.
                                      webkit_web_view_stop_loading(self->view_.get());
                                      self->loadFailed(self->timedRequestURL_);
                                      return G_SOURCE_REMOVE;
                                  },
                                  this);
}

void Browser::loadEnded()
{
    // The end of a load that was replaced comes once the next one is under way: that one keeps its time-out.
    if (!webkit_web_view_is_loading(view_.get()))
        stopRequestTimer();
}

void Browser::stopRequestTimer()
{
    if (requestTimer_)
        g_source_remove(requestTimer_);
    requestTimer_ = 0;
}

void Browser::loadFailed(const std::optional<std::string>& failingURL)
{
    std::string retry = NavigationPolicy::home(config_).text();
    for (const auto& candidate : {failingURL, currentURI(view_.get())}) {
        if (candidate && NavigationPolicy::staysInApp(config_, Url::parse(*candidate))) {
            retry = *candidate;
            break;
        }
    }
    retryURL_ = retry;
    setNotice(Notice::offline());
}

void Browser::webContentProcessTerminated()
{
    if (cancelDeviceCalendarReads)
        cancelDeviceCalendarReads();
    stopRequestTimer();
    const auto current = currentURI(view_.get());
    retryURL_ = current && NavigationPolicy::staysInApp(config_, Url::parse(*current))
                    ? *current
                    : NavigationPolicy::home(config_).text();
    navigationRecords_.clear();
    provisionalMainFrameNavigation_.reset();
    requestedNavigation_.reset();
    committedPageURL_.reset();
    committedMainFrameURL_.reset();
    committedMainFrameURLIsKnown_ = true;
    setNotice(Notice::offline());
}

} // namespace pellomar
