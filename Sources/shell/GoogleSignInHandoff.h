#pragma once

// The rules of handing Google sign-in from the web view to the user's browser and back: which requests are handed
// off, how the pellomar://auth/google callback is read, where the sign-in then completes, and what each failure
// tells the user. Pure functions over the deployment's hosts, like the rest of NavigationPolicy.

#include "vocabulary/NavigationPolicy.h"

#include <string>
#include <string_view>
#include <variant>

namespace pellomar::NavigationPolicy {

// Appended, after a space, to the web view's user-agent application name: tells the sign-in pages that the
// hand-off is available.
inline constexpr std::string_view googleHandoffUserAgentToken = "PellomarGoogleHandoff/1";
inline constexpr std::string_view googleAuthorizationPath = "/o/oauth2/v2/auth";
inline constexpr std::size_t googleHandoffCodeLength = 43;

enum class GoogleAuthError { wrongDomain, sessionExpired, unavailable, refused, failed };

// The callback that the browser returns: a hand-off code, an error the sign-in host reported, or anything else.
struct GoogleAuthCallback {
    struct Code {
        std::string value;
        bool operator==(const Code&) const = default;
    };
    struct Invalid {
        bool operator==(const Invalid&) const = default;
    };

    std::variant<Code, GoogleAuthError, Invalid> value;

    static GoogleAuthCallback code(std::string value) { return {Code{std::move(value)}}; }
    static GoogleAuthCallback error(GoogleAuthError error) { return {error}; }
    static GoogleAuthCallback invalid() { return {Invalid{}}; }

    const std::string* codeValue() const;
    std::optional<GoogleAuthError> errorValue() const;
    bool isInvalid() const { return std::holds_alternative<Invalid>(value); }

    bool operator==(const GoogleAuthCallback&) const = default;
};

struct GoogleErrorNotice {
    std::string title;
    std::string message;
    bool restartSignIn = false;
    bool operator==(const GoogleErrorNotice&) const = default;
};

// The sign-in host's origin (on the deployment's port) + "/login/google/callback": the only redirect URI that a
// handed-off request may carry.
std::string googleCallbackURL(const DeploymentConfig& config);

// The identity provider's authorization request whose one redirect_uri is our callback URL.
bool isGoogleSignInStartURL(const DeploymentConfig& config, const std::optional<Url>& url);
// topFrame: whether the frame that would show the target is the main frame.
bool shouldStartGoogleAuthSession(const DeploymentConfig& config, const std::optional<Url>& target,
                                  const std::optional<Url>& source, const std::optional<Url>& currentPage,
                                  bool topFrame);
// pellomar://auth/google with exactly one query item: code (a hand-off code) or error (a known code).
GoogleAuthCallback parseGoogleAuthCallback(const Url& url);
// The sign-in host's completion page for a hand-off code; none for anything that is not one.
std::optional<Url> googleCompleteURL(const DeploymentConfig& config, std::string_view code);
GoogleErrorNotice googleErrorNotice(GoogleAuthError error);

// 43 bytes of the base64url alphabet, no padding.
bool isGoogleHandoffCode(std::string_view code);

} // namespace pellomar::NavigationPolicy
