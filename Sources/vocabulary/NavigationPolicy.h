#pragma once

#include "base/DeploymentConfig.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellomar {

// A URL split into its RFC 3986 parts without any normalisation: no case folding, no IDNA, no decoding of the
// path, query or fragment, no dot-segment removal. The navigation rules compare a URL's literal text with its
// parsed parts, so the parts must be exactly what the text says.
//
// Refused outright (no URL): empty text, any byte outside printable ASCII (controls, space, DEL, non-ASCII), a
// scheme with characters RFC 3986 does not allow, an authority whose user information, host or port break RFC 3986
// syntax (a backslash included), a port above 65535, and a host whose percent-escapes do not decode to UTF-8.
// Path, query and fragment are taken as written, stray "%" included; the rules that decode them do so strictly.
class Url {
public:
    struct QueryItem {
        std::string name;
        std::optional<std::string> value; // none for an item without "="
        bool operator==(const QueryItem&) const = default;
    };

    static std::optional<Url> parse(std::string_view text);

    // The complete text, exactly as given.
    const std::string& text() const { return text_; }
    // As written (not lower-cased); none for a relative reference.
    const std::optional<std::string>& scheme() const { return scheme_; }
    bool hasAuthority() const { return hasAuthority_; }
    // Raw user and password of the user information; present (possibly empty) whenever the authority has an "@".
    const std::optional<std::string>& user() const { return user_; }
    const std::optional<std::string>& password() const { return password_; }
    // The parsed host: percent-decoded, brackets of an IP literal removed, letter case kept; none when empty.
    const std::optional<std::string>& host() const { return host_; }
    // None when there is no port or the colon is followed by nothing.
    std::optional<int> port() const { return port_; }
    const std::string& percentEncodedPath() const { return path_; }
    const std::optional<std::string>& percentEncodedQuery() const { return query_; }
    const std::optional<std::string>& percentEncodedFragment() const { return fragment_; }

    // The query split at "&" (empty parts kept), each part split at its first "=", both sides strictly
    // percent-decoded. None without a query or when any escape fails to decode; an empty query has no items.
    std::optional<std::vector<QueryItem>> queryItems() const;

    bool operator==(const Url& other) const { return text_ == other.text_; }

private:
    Url() = default;

    std::string text_;
    std::optional<std::string> scheme_;
    bool hasAuthority_ = false;
    std::optional<std::string> user_;
    std::optional<std::string> password_;
    std::optional<std::string> host_;
    std::optional<int> port_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// Which URLs belong to the web application and what happens to every other URL. Pure functions: the deployment's
// hosts come in through the config, nothing else is read.
//
// Ports: the web application's own origins (the application host and the sign-in host) are served on the
// deployment's appPort. With 443 an origin is "https://host", optionally written with ":443"; with any other port
// (development) it is exactly "https://host:port" and nothing else. The identity provider is always on 443.
namespace NavigationPolicy {

enum class Route { allow, openOutside, cancel };

inline constexpr std::string_view googleCallbackScheme = "pellomar";
// The most UTF-8 bytes of a path given to studioURLFromPath and of the full text of a deep link.
inline constexpr std::size_t maxLinkBytes = 2048;

// "https://" + application host (+ ":port" off 443) + "/".
Url home(const DeploymentConfig& config);
// "https://" + host, with ":port" only when the port is not 443 (the application's own is config.origin()).
std::string httpsOrigin(std::string_view host, int port);

// Non-empty; no leading "."; no ".."; only a-z, 0-9, "-" and ".".
bool isPlainHost(std::string_view host);
// The lower-cased host, only when the literal authority agrees with the parsed host.
std::optional<std::string> plainHost(const Url& url);
// The literal text after the first "://" up to the next "/", "?" or "#"; none without "://".
std::optional<std::string_view> authorityText(std::string_view fullText);

// Exactly the HTTPS origin of host on port (443: with or without ":443"; else exactly ":port"). Path, query and
// fragment do not matter. Used by the sign-in hand-off rules.
bool isExactHTTPSOrigin(const std::optional<Url>& url, std::string_view host, int port);

bool isBridgeOrigin(const DeploymentConfig& config, const std::optional<Url>& url);
bool isAuthOrigin(const DeploymentConfig& config, const std::optional<Url>& url);
bool allowsQuickSearch(const DeploymentConfig& config, const std::optional<Url>& url, bool hasNotice);
// The application host, any subdomain of it, or the gateway host, over HTTPS without user information; any port.
bool staysInApp(const DeploymentConfig& config, const std::optional<Url>& url);

Route route(const DeploymentConfig& config, const std::optional<Url>& url, bool topFrame);
// A navigation action: topFrame is the target frame's flag, or the source frame's when there is no target frame.
Route route(const DeploymentConfig& config, const std::optional<Url>& url, bool sourceIsMain,
            std::optional<bool> targetIsMain);
bool shouldOpenInNewWindow(const DeploymentConfig& config, Route route, bool isLinkActivated, bool isCommandClick,
                           const std::optional<Url>& url);

bool isDownloadURL(const DeploymentConfig& config, const std::optional<Url>& url);
bool allowsDownload(const DeploymentConfig& config, const std::optional<Url>& source,
                    const std::optional<Url>& target);
bool shouldDownloadNavigationAction(const DeploymentConfig& config, const std::optional<Url>& source,
                                    const std::optional<Url>& target, bool shouldPerformDownload);
// disposition: the Content-Disposition header, none when the response has none.
bool wantsDownload(const std::optional<std::string_view>& disposition, bool canShowMIME);

// Every "/"-separated segment decodes strictly, is not "." or "..", and holds no "/", "\" or control character.
bool validateEncodedPathSegments(std::string_view path);

// An absolute, percent-encoded path of the web application (query and fragment may follow) as its URL.
std::optional<Url> studioURLFromPath(const DeploymentConfig& config, std::string_view path);
// pellomar://first-segment/rest?query#fragment or pellomar:///path?query#fragment as a web-application URL.
std::optional<Url> studioURLFromDeepLink(const DeploymentConfig& config, const Url& url);

} // namespace NavigationPolicy
} // namespace pellomar
