// The web view's decisions: navigations, pop-ups, responses, downloads, permissions and failed loads.
//
// WebKitGTK does not tell a navigation's source and target frames apart, nor whether either is the main frame.
// The decisions take the main frame's committed page as the source (while a load is under way the view's URI is
// already the request's), and count a navigation as one of the main frame when
// the user started it (a click, a key) or when it is a server redirect while the main frame is loading; a
// navigation the page started by itself is taken for a frame's. So a page's own script can never send the user
// to the browser or start the sign-in hand-off, and an outside frame inside a page is dropped, not opened.
//
// A download's server redirects come here too, as navigations the page did not start: one that leaves the
// application is cancelled before its request is made, which fails the download (Downloads tells the user).
#include "shell/Browser.h"

#include "base/Unicode.h"
#include "platform/Workspace.h"
#include "shell/Downloads.h"
#include "vocabulary/NavigationPolicy.h"

#include <webkit2/webkit2.h>

namespace pellomar {
namespace {

std::optional<std::string> text(const char* value)
{
    if (!value || !*value)
        return std::nullopt;
    return std::string(value);
}

std::optional<Url> parse(const std::optional<std::string>& text)
{
    return text ? Url::parse(*text) : std::nullopt;
}

bool hasScheme(const std::optional<Url>& url, std::string_view scheme)
{
    return url && url->scheme() && unicode::asciiLowercased(*url->scheme()) == scheme;
}

} // namespace

void Browser::decideNavigationAction(WebKitPolicyDecision* decision)
{
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const auto requestText = text(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    const auto url = parse(requestText);
    const auto currentPage = parse(text(webkit_web_view_get_uri(view_.get())));
    const auto source = parse(committedPageURL_);
    const bool mainFrame = webkit_navigation_action_is_user_gesture(action)
                           || (webkit_navigation_action_is_redirect(action) && provisionalMainFrameNavigation_);

    if (mainFrame && NavigationPolicy::shouldStartGoogleAuthSession(config_, url, source, currentPage, true)) {
        webkit_policy_decision_ignore(decision);
        startGoogleAuthSession(url->text());
        return;
    }
    // A link's download attribute is not reported here: WebKit turns the allowed navigation into a download,
    // which downloadStarted() admits or cancels.
    if (hasScheme(url, "blob")) {
        if (NavigationPolicy::allowsDownload(config_, currentPage, url))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return;
    }
    const auto route = NavigationPolicy::route(config_, url, mainFrame);
    const bool isLinkActivated =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    // Ctrl is this desktop's form of the Command key.
    const bool isCommandClick = (webkit_navigation_action_get_modifiers(action) & GDK_CONTROL_MASK) != 0;
    if (NavigationPolicy::shouldOpenInNewWindow(config_, route, isLinkActivated, isCommandClick, url)
        && onOpenNewWindow) {
        webkit_policy_decision_ignore(decision);
        onOpenNewWindow(url->text());
        return;
    }
    switch (route) {
    case NavigationPolicy::Route::allow:
        webkit_policy_decision_use(decision);
        break;
    case NavigationPolicy::Route::openOutside:
        webkit_policy_decision_ignore(decision);
        openOutside(requestText);
        break;
    case NavigationPolicy::Route::cancel:
        webkit_policy_decision_ignore(decision);
        break;
    }
}

void Browser::decideNewWindowAction(WebKitPolicyDecision* decision)
{
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    // The page never gets a window of its own; what it asked for is decided here.
    webkit_policy_decision_ignore(decision);
    newWindowRequested(action);
}

void Browser::newWindowRequested(WebKitNavigationAction* action)
{
    const auto requestText = text(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    const auto url = parse(requestText);
    const auto currentPage = parse(text(webkit_web_view_get_uri(view_.get())));
    const bool isCommandClick = (webkit_navigation_action_get_modifiers(action) & GDK_CONTROL_MASK) != 0;
    const bool userStarted = webkit_navigation_action_is_user_gesture(action);

    if (userStarted
        && NavigationPolicy::shouldStartGoogleAuthSession(config_, url, parse(committedPageURL_), currentPage, true)) {
        startGoogleAuthSession(url->text());
        return;
    }
    const auto route = NavigationPolicy::route(config_, url, userStarted, std::nullopt);
    openNewWindowRequest(requestText.value_or(""), route, isCommandClick);
}

void Browser::openNewWindowRequest(const std::string& url, NavigationPolicy::Route route, bool isCommandClick)
{
    switch (route) {
    case NavigationPolicy::Route::allow:
        if (!NavigationPolicy::staysInApp(config_, Url::parse(url)))
            return;
        if (isCommandClick && onOpenNewWindow)
            onOpenNewWindow(url);
        else
            openGuarded(url);
        break;
    case NavigationPolicy::Route::openOutside:
        if (!url.empty())
            openOutside(url);
        break;
    case NavigationPolicy::Route::cancel:
        break;
    }
}

void Browser::openOutside(const std::optional<std::string>& url)
{
    if (url)
        services_.workspace.openURL(*url);
}

void Browser::decideResponse(WebKitPolicyDecision* decision)
{
    auto* responseDecision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    auto* response = webkit_response_policy_decision_get_response(responseDecision);
    const auto urlText = text(webkit_uri_response_get_uri(response));
    const auto url = parse(urlText);
    std::optional<std::string> disposition;
    if (auto* headers = webkit_uri_response_get_http_headers(response))
        disposition = text(soup_message_headers_get_one(headers, "Content-Disposition"));
    const bool canShow = webkit_response_policy_decision_is_mime_type_supported(responseDecision);
    const bool mainFrame = webkit_response_policy_decision_is_main_frame_main_resource(responseDecision);

    if (hasScheme(url, "blob")) {
        if (NavigationPolicy::isDownloadURL(config_, url) && canShow) {
            if (mainFrame)
                noteMainFrameResponse(url->text());
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return;
    }
    if (NavigationPolicy::wantsDownload(disposition, canShow)) {
        if (NavigationPolicy::isDownloadURL(config_, url))
            webkit_policy_decision_download(decision);
        else
            webkit_policy_decision_ignore(decision);
        return;
    }
    switch (NavigationPolicy::route(config_, url, mainFrame)) {
    case NavigationPolicy::Route::allow:
        if (mainFrame)
            noteMainFrameResponse(url->text());
        webkit_policy_decision_use(decision);
        break;
    case NavigationPolicy::Route::openOutside:
        webkit_policy_decision_ignore(decision);
        openOutside(urlText);
        break;
    case NavigationPolicy::Route::cancel:
        webkit_policy_decision_ignore(decision);
        break;
    }
}

void Browser::downloadStarted(WebKitDownload* download)
{
    if (webkit_download_get_web_view(download) != view_.get())
        return;
    const auto request = parse(text(webkit_uri_request_get_uri(webkit_download_get_request(download))));
    const auto page = text(webkit_web_view_get_uri(view_.get()));
    const bool allowed = page ? NavigationPolicy::allowsDownload(config_, parse(page), request)
                              : NavigationPolicy::isDownloadURL(config_, request);
    if (!allowed) {
        webkit_download_cancel(download);
        return;
    }
    downloads_->adopt(download, page.value_or(""));
}

bool Browser::permissionRequested(WebKitPermissionRequest* request)
{
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) || !mediaCaptureDecision) {
        webkit_permission_request_deny(request);
        return true;
    }
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    const bool microphoneOnly = webkit_user_media_permission_is_for_audio_device(media)
                                && !webkit_user_media_permission_is_for_video_device(media);
    // The request stays pending until the decision answers; the answer comes once.
    auto pending = GObjectRef<WebKitPermissionRequest>::retain(request);
    // The request names no frame; the page it belongs to is the last committed main-frame document.
    mediaCaptureDecision(true, committedMainFrameURL_.value_or(""), microphoneOnly, documentCancellation_.token(),
                         [pending, weak = anchor_.weak(), document = document_](bool allow) {
                             auto* self = weak.get();
                             if (allow && self && self->document_ == document)
                                 self->microphoneAllowedDocument_ = document;
                             if (allow)
                                 webkit_permission_request_allow(pending.get());
                             else
                                 webkit_permission_request_deny(pending.get());
                             // A capture that starts under a mute put on an earlier one may change no state
                             // WebKit reports, and so tell nothing: it is looked at now.
                             if (allow && self && self->document_ == document)
                                 self->microphoneCaptureChanged();
                         });
    return true;
}

// A capture starts. One the user allowed in this document runs (unmuted, should it start under the mute put on an
// earlier one). Any other came from a grant WebKit kept from an earlier document of the page: it is muted at once,
// which also makes WebKit ask for the page's next request instead of reusing the grant, and the user is asked as
// for a new request. Record lets it run; any refusal ends it, and with it the grant. A capture still reported from
// before the document committed, in the state it had then, is the earlier document's, which the commit ended: no
// one is asked about it.
void Browser::microphoneCaptureChanged()
{
    const auto state = webkit_web_view_get_microphone_capture_state(view_.get());
    if (state == WEBKIT_MEDIA_CAPTURE_STATE_NONE) {
        earlierCaptureReported_.reset();
        return;
    }
    if (microphoneAllowedDocument_ == document_) {
        if (state == WEBKIT_MEDIA_CAPTURE_STATE_MUTED && microphoneMutedHere_) {
            microphoneMutedHere_ = false;
            setMicrophoneCapture(WEBKIT_MEDIA_CAPTURE_STATE_ACTIVE);
        }
        return;
    }
    // The replaced document's capture goes on being reported as it was when the next one committed; a state it
    // did not have then is this document's own capture, granted from the engine's kept permission.
    if (earlierCaptureReported_ == static_cast<int>(state))
        return;
    earlierCaptureReported_.reset();
    if (state == WEBKIT_MEDIA_CAPTURE_STATE_ACTIVE) {
        microphoneMutedHere_ = true;
        setMicrophoneCapture(WEBKIT_MEDIA_CAPTURE_STATE_MUTED);
    }
    if (askingAboutCapture_)
        return;
    if (!mediaCaptureDecision) {
        setMicrophoneCapture(WEBKIT_MEDIA_CAPTURE_STATE_NONE);
        return;
    }
    askingAboutCapture_ = true;
    mediaCaptureDecision(true, committedMainFrameURL_.value_or(""), true, documentCancellation_.token(),
                         [weak = anchor_.weak(), document = document_](bool allow) {
                             auto* self = weak.get();
                             if (!self)
                                 return;
                             Browser& browser = *self;
                             browser.askingAboutCapture_ = false;
                             if (browser.document_ != document) {
                                 // That document's capture ended with it; a newer one may be waiting to be asked.
                                 browser.microphoneCaptureChanged();
                                 return;
                             }
                             if (!allow) {
                                 browser.setMicrophoneCapture(WEBKIT_MEDIA_CAPTURE_STATE_NONE);
                                 return;
                             }
                             browser.microphoneAllowedDocument_ = document;
                             browser.microphoneCaptureChanged();
                         });
}

void Browser::setMicrophoneCapture(int state)
{
    webkit_web_view_set_microphone_capture_state(view_.get(), static_cast<WebKitMediaCaptureState>(state));
}

} // namespace pellomar
