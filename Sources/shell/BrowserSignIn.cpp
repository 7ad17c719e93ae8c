// The sign-in hand-off: the identity provider's page opens outside the web view, and the callback that comes
// back through the application's scheme completes the sign-in in the window that started it.
#include "shell/Browser.h"

#include "platform/AuthSession.h"
#include "shell/GoogleSignInHandoff.h"

#include <webkit2/webkit2.h>

namespace pellomar {

// The generation goes up before the cancel, so a completion that arrives during or after it
// carries an old number and is ignored by googleAuthCompleted. For example, a session started at 4
// reports 4 while the counter already stands at 5.
void Browser::endGoogleAuthSession()
{
    ++googleAuthGeneration_;
    if (auto session = std::move(googleAuthSession_))
        session->cancel();
}

void Browser::cancelPendingAuth() { endGoogleAuthSession(); }

void Browser::startGoogleAuthSession(const std::string& url)
{
    // Must come before the generation is read below: it raises the counter, and a number captured
    // earlier would make the new session's own completion look stale.
    endGoogleAuthSession();
    if (!window()) {
        setNotice(Notice::googleError(NavigationPolicy::GoogleAuthError::failed));
        return;
    }
    const auto generation = googleAuthGeneration_;
    const auto weak = anchor_.weak();
    googleAuthSession_ = services_.authSessions.makeSession(
        url, std::string(NavigationPolicy::googleCallbackScheme),
        [weak, generation](AuthSession::Outcome outcome, const std::optional<std::string>& callbackURL) {
            if (auto* self = weak.get())
                self->googleAuthCompleted(generation, outcome, callbackURL);
        });
    // A session that does not start is dropped at once, and a late completion from it then finds
    // no session and does nothing.
    if (!googleAuthSession_->start()) {
        googleAuthSession_.reset();
        setNotice(Notice::googleError(NavigationPolicy::GoogleAuthError::failed));
    }
}

void Browser::googleAuthCompleted(std::int64_t generation, AuthSession::Outcome outcome,
                                  const std::optional<std::string>& callbackURL)
{
    // Lets through one completion per session: an older generation fails the first test, and a
    // repeated completion fails the second because the session is reset below.
    if (generation != googleAuthGeneration_ || !googleAuthSession_)
        return;
    googleAuthSession_.reset();

    using NavigationPolicy::GoogleAuthError;
    switch (outcome) {
    // Cancelling is the user's own choice, so the page stays as it is and no notice appears.
    case AuthSession::Outcome::cancelled:
        return;
    case AuthSession::Outcome::failed:
        setNotice(Notice::googleError(GoogleAuthError::failed));
        return;
    case AuthSession::Outcome::callback:
        break;
    }
    // A missing callback URL and one that does not parse both end up as nullopt and share the
    // failure notice.
    const auto url = callbackURL ? Url::parse(*callbackURL) : std::nullopt;
    if (!url) {
        setNotice(Notice::googleError(GoogleAuthError::failed));
        return;
    }
    const auto callback = NavigationPolicy::parseGoogleAuthCallback(*url);
    if (const auto* code = callback.codeValue()) {
        const auto complete = NavigationPolicy::googleCompleteURL(config_, *code);
        if (!complete) {
            setNotice(Notice::googleError(GoogleAuthError::failed));
            return;
        }
        setNotice(std::nullopt);
        // Straight to the web view, as the sign-in pages expect; not an ordinary load of the application.
        webkit_web_view_load_uri(view_.get(), complete->text().c_str());
        return;
    }
    // Without a code, the error named by the callback is shown, or the general failure when it
    // names none.
    setNotice(Notice::googleError(callback.errorValue().value_or(GoogleAuthError::failed)));
}

} // namespace pellomar
