/*
 * Decides which Google authorization requests leave the web view for the browser and reads what
 * the browser brings back. shouldStartGoogleAuthSession joins the shape of the request with the
 * page that made it. On the return, parseGoogleAuthCallback yields a code, a known error or an
 * invalid callback; googleCompleteURL takes such a code, googleErrorNotice words such an error.
 * The functions keep no state, and input that fails a check gives false, invalid or no URL rather
 * than a partial result.
 */
#include "shell/GoogleSignInHandoff.h"

#include "base/Unicode.h"

#include <algorithm>

namespace pellomar::NavigationPolicy {
namespace {

// The match is exact and case-sensitive. An unlisted code gives nullopt, which
// parseGoogleAuthCallback turns into an invalid callback, not into `failed`.
std::optional<GoogleAuthError> errorForCode(std::string_view code)
{
    if (code == "wrong_domain")
        return GoogleAuthError::wrongDomain;
    if (code == "session_expired")
        return GoogleAuthError::sessionExpired;
    if (code == "google_unavailable")
        return GoogleAuthError::unavailable;
    if (code == "provider_refused")
        return GoogleAuthError::refused;
    // Maps to `failed`, not to `refused`: the notice for `refused` says the sign-in was cancelled,
    // which is kept for "provider_refused".
    if (code == "google_refused")
        return GoogleAuthError::failed;
    return std::nullopt;
}

} // namespace

// The pointer leads into this callback's own variant, so it must not outlive the callback. It is
// null for an error or an invalid callback.
const std::string* GoogleAuthCallback::codeValue() const
{
    const auto* code = std::get_if<Code>(&value);
    return code ? &code->value : nullptr;
}

std::optional<GoogleAuthError> GoogleAuthCallback::errorValue() const
{
    const auto* error = std::get_if<GoogleAuthError>(&value);
    return error ? std::optional(*error) : std::nullopt;
}

std::string googleCallbackURL(const DeploymentConfig& config)
{
    return httpsOrigin(config.signInHost, config.appPort) + "/login/google/callback";
}

bool isGoogleHandoffCode(std::string_view code)
{
    // Plain ASCII ranges keep the locale out of the test. None of the accepted characters needs
    // percent-encoding in a query, which is why googleCompleteURL can append the code as it is.
    return code.size() == googleHandoffCodeLength && std::all_of(code.begin(), code.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'
                      || c == '-';
           });
}

bool isGoogleSignInStartURL(const DeploymentConfig& config, const std::optional<Url>& url)
{
    // The identity provider is not ours: it is always on the standard port.
    if (!isExactHTTPSOrigin(url, config.identityProviderHost, 443))
        return false;
    if (url->percentEncodedPath() != googleAuthorizationPath)
        return false;
    const auto items = url->queryItems();
    if (!items || items->empty())
        return false;
    const auto isRedirect = [](const Url::QueryItem& item) { return item.name == "redirect_uri"; };
    // With two redirect_uri items the search below would compare the first and leave the second
    // unchecked, so a repeat is refused outright.
    if (std::count_if(items->begin(), items->end(), isRedirect) != 1)
        return false;
    const auto redirect = std::find_if(items->begin(), items->end(), isRedirect);
    // Whole strings are compared: another port or a trailing slash is enough to fail. An item
    // without a value fails before it is dereferenced.
    return redirect->value && *redirect->value == googleCallbackURL(config);
}

bool shouldStartGoogleAuthSession(const DeploymentConfig& config, const std::optional<Url>& target,
                                  const std::optional<Url>& source, const std::optional<Url>& currentPage,
                                  bool topFrame)
{
    return topFrame && isGoogleSignInStartURL(config, target)
           && (isAuthOrigin(config, source) || isAuthOrigin(config, currentPage));
}

GoogleAuthCallback parseGoogleAuthCallback(const Url& url)
{
    const auto invalid = GoogleAuthCallback::invalid();
    if (!url.scheme() || unicode::asciiLowercased(*url.scheme()) != googleCallbackScheme)
        return invalid;
    // Bounds the length before the authority, path and query are taken apart.
    if (url.text().size() > maxLinkBytes)
        return invalid;
    const auto authority = authorityText(url.text());
    if (!authority)
        return invalid;
    if (url.user() || url.password() || url.port() || url.percentEncodedFragment())
        return invalid;
    // Scheme and authority ignore ASCII case, the path does not: "/Google" and "/google/" are both
    // invalid.
    if (unicode::asciiLowercased(*authority) != "auth" || url.percentEncodedPath() != "/google")
        return invalid;
    const auto items = url.queryItems();
    // A callback that carries both a code and an error has two items and is invalid, so neither
    // has to win over the other.
    if (!items || items->size() != 1)
        return invalid;
    const Url::QueryItem& item = items->front();
    if (!item.value)
        return invalid;
    if (item.name == "code")
        return isGoogleHandoffCode(*item.value) ? GoogleAuthCallback::code(*item.value) : invalid;
    if (item.name == "error") {
        const auto error = errorForCode(*item.value);
        return error ? GoogleAuthCallback::error(*error) : invalid;
    }
    return invalid;
}

std::optional<Url> googleCompleteURL(const DeploymentConfig& config, std::string_view code)
{
    if (!isGoogleHandoffCode(code))
        return std::nullopt;
    auto url = Url::parse(httpsOrigin(config.signInHost, config.appPort) + "/login/google/complete?code="
                          + std::string(code));
    // Checks the parsed result rather than trusting the concatenation: only a URL that still lies
    // on the sign-in origin is returned.
    if (!isAuthOrigin(config, url))
        return std::nullopt;
    return url;
}

GoogleErrorNotice googleErrorNotice(GoogleAuthError error)
{
    switch (error) {
    case GoogleAuthError::wrongDomain:
        return {"Use your Pellomar Google account",
                "That Google account cannot sign in here. Use your Pellomar Google account, or go back and sign in "
                "with an email code.",
                false};
    case GoogleAuthError::sessionExpired:
        return {"Your sign-in took too long", "Start sign-in again from Pellomar.", true};
    case GoogleAuthError::unavailable:
        return {"Google sign-in is unavailable", "Try again shortly or sign in with an email code.", false};
    case GoogleAuthError::refused:
        return {"Google sign-in was cancelled", "Try again or sign in with an email code.", false};
    case GoogleAuthError::failed:
        // Leaves the switch for the general notice below, which thereby also serves a value
        // outside the enumerators.
        break;
    }
    return {"Could not sign in with Google", "Try again or sign in with an email code.", false};
}

} // namespace pellomar::NavigationPolicy
