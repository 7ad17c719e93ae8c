/*
 * Splits URL text into parts without normalising it and decides from those parts, and from the
 * literal text, where a navigation, download or deep link may go. Url::parse refuses malformed
 * text, so the rules work on printable ASCII with a well-formed authority. plainHost then requires
 * the written authority to match the parsed host; the origin checks and staysInApp build on it,
 * and routing and downloads build on those. Deep links are rewritten as a path, which
 * studioURLFromPath appends to the configured origin and checks again. Nothing here keeps state
 * between calls.
 */
#include "vocabulary/NavigationPolicy.h"

#include "base/PercentEncoding.h"
#include "base/Unicode.h"

#include <algorithm>

namespace pellomar {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return unicode::hexDigitValue(c) >= 0; }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }
// The parameter is unsigned so that UTF-8 bytes from 0x80 up do not count as controls; as negative
// chars they would compare below 0x20.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool containsControl(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) { return isControl(static_cast<unsigned char>(c)); });
}

// Only what RFC 3986 allows in user information and a registered name, escapes included (checked for shape here,
// decoded later).
bool isAuthorityPart(std::string_view text, bool allowColon)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // An escape needs two more characters: in "%4" at i = 0, i + 2 equals the size and the
            // text is refused, while "%41" passes and the loop skips its digits.
            if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2]))
                return false;
            i += 2;
        } else if (!(isUnreserved(c) || isSubDelim(c) || (allowColon && c == ':'))) {
            return false;
        }
    }
    return true;
}

bool isValidScheme(std::string_view text)
{
    if (text.empty() || !isAlpha(text.front()))
        return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; });
}

bool schemeIs(const Url& url, std::string_view expected)
{
    return url.scheme() && unicode::asciiLowercased(*url.scheme()) == expected;
}

bool hasUserInfo(const Url& url) { return url.user().has_value() || url.password().has_value(); }

} // namespace

std::optional<Url> Url::parse(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    // Checking every byte first lets the rest of the parser and the literal-text comparisons work
    // on single-byte characters.
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F)
            return std::nullopt;
    }

    Url url;
    url.text_ = std::string(text);
    std::size_t pos = 0;

    // Whichever delimiter comes first decides: "/a:b" is a relative path, because the slash
    // precedes the colon, while "app:443/x" has the scheme "app" and the path "443/x".
    const std::size_t firstDelimiter = text.find_first_of(":/?#");
    if (firstDelimiter != std::string_view::npos && text[firstDelimiter] == ':') {
        // A colon before any "/", "?" or "#" can only end a scheme.
        const std::string_view scheme = text.substr(0, firstDelimiter);
        if (!isValidScheme(scheme))
            return std::nullopt;
        url.scheme_ = std::string(scheme);
        pos = firstDelimiter + 1;
    }

    if (text.substr(pos, 2) == "//") {
        pos += 2;
        const std::size_t end = std::min(text.find_first_of("/?#", pos), text.size());
        std::string_view authority = text.substr(pos, end - pos);
        pos = end;
        url.hasAuthority_ = true;

        // The last "@" ends the user information. An earlier one stays inside it and is refused by
        // isAuthorityPart, so "a@b@host" is no URL.
        const std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            const std::string_view userInfo = authority.substr(0, at);
            if (!isAuthorityPart(userInfo, true))
                return std::nullopt;
            // The first colon separates the two, so the password may hold more: "u:p:q@h" gives
            // the user "u" and the password "p:q". Without a colon the password stays none.
            const std::size_t colon = userInfo.find(':');
            url.user_ = std::string(userInfo.substr(0, colon));
            if (colon != std::string_view::npos)
                url.password_ = std::string(userInfo.substr(colon + 1));
            authority = authority.substr(at + 1);
        }

        std::string_view host;
        std::string_view portText;
        bool hasPortColon = false;
        // A bracketed host is cut out before any search for a port, as its own colons would be
        // mistaken for the port's: "[::1]:8443" gives the host "::1" and the port 8443.
        if (!authority.empty() && authority.front() == '[') {
            const std::size_t close = authority.find(']');
            if (close == std::string_view::npos)
                return std::nullopt;
            host = authority.substr(1, close - 1);
            if (host.empty() || !isAuthorityPart(host, true))
                return std::nullopt;
            const std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':')
                    return std::nullopt;
                hasPortColon = true;
                portText = after.substr(1);
            }
        } else {
            // Splitting at the first colon pushes extra ones into the port text, where the digit
            // test refuses them: "h:1:2" leaves "1:2".
            const std::size_t colon = authority.find(':');
            host = authority.substr(0, colon);
            if (colon != std::string_view::npos) {
                hasPortColon = true;
                portText = authority.substr(colon + 1);
            }
            if (!isAuthorityPart(host, false))
                return std::nullopt;
            // An escaped host is stored decoded, and the raw view is then cleared so that the
            // assignment below does not overwrite it. text_ keeps the escapes, which is how
            // plainHost notices the difference: "ex%61mple" parses to "example" but does not match
            // it literally.
            if (host.find('%') != std::string_view::npos) {
                auto decoded = strictlyPercentDecode(host);
                if (!decoded)
                    return std::nullopt;
                if (!decoded->empty())
                    url.host_ = std::move(*decoded);
                host = {};
            }
        }
        if (!host.empty())
            url.host_ = std::string(host);

        if (hasPortColon && !portText.empty()) {
            // The cap of five digits keeps std::stoi within int, so it cannot throw here. Leading
            // zeros count towards it: "00443" is port 443, "000443" is refused.
            if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), isDigit))
                return std::nullopt;
            const int port = std::stoi(std::string(portText));
            if (port > 65535)
                return std::nullopt;
            url.port_ = port;
        }
    }

    // The query has to be looked for before the fragment, and only up to the first "#", because a
    // "?" after "#" belongs to the fragment.
    const std::size_t pathEnd = std::min(text.find_first_of("?#", pos), text.size());
    url.path_ = std::string(text.substr(pos, pathEnd - pos));
    pos = pathEnd;
    if (pos < text.size() && text[pos] == '?') {
        const std::size_t queryEnd = std::min(text.find('#', pos), text.size());
        url.query_ = std::string(text.substr(pos + 1, queryEnd - pos - 1));
        pos = queryEnd;
    }
    if (pos < text.size() && text[pos] == '#')
        url.fragment_ = std::string(text.substr(pos + 1));
    return url;
}

// Splits before decoding, so an escaped "&" or "=" stays part of its name or value. "a=1&&b" gives
// three items: "a" with "1", an empty name without a value, and "b" without a value. One bad
// escape discards the whole list, not just its item.
std::optional<std::vector<Url::QueryItem>> Url::queryItems() const
{
    if (!query_)
        return std::nullopt;
    std::vector<QueryItem> items;
    if (query_->empty())
        return items;
    std::string_view rest = *query_;
    while (true) {
        const std::size_t amp = rest.find('&');
        const std::string_view part = rest.substr(0, amp);
        const std::size_t eq = part.find('=');
        QueryItem item;
        auto name = strictlyPercentDecode(part.substr(0, eq));
        if (!name)
            return std::nullopt;
        item.name = std::move(*name);
        if (eq != std::string_view::npos) {
            auto value = strictlyPercentDecode(part.substr(eq + 1));
            if (!value)
                return std::nullopt;
            item.value = std::move(*value);
        }
        items.push_back(std::move(item));
        if (amp == std::string_view::npos)
            break;
        rest = rest.substr(amp + 1);
    }
    return items;
}

namespace NavigationPolicy {

std::string httpsOrigin(std::string_view host, int port)
{
    std::string text = "https://" + std::string(host);
    if (port != 443)
        text += ":" + std::to_string(port);
    return text;
}

Url home(const DeploymentConfig& config)
{
    // The start-up check guarantees that the configured host makes a URL.
    return *Url::parse(config.homePage());
}

// Upper case is refused, so callers lower-case the host first.
bool isPlainHost(std::string_view host)
{
    if (host.empty() || host.front() == '.' || host.find("..") != std::string_view::npos)
        return false;
    return std::all_of(host.begin(), host.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || isDigit(c) || c == '-' || c == '.'; });
}

std::optional<std::string_view> authorityText(std::string_view fullText)
{
    const std::size_t start = fullText.find("://");
    if (start == std::string_view::npos)
        return std::nullopt;
    const std::string_view rest = fullText.substr(start + 3);
    return rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
}

std::optional<std::string> plainHost(const Url& url)
{
    if (!url.host())
        return std::nullopt;
    const std::string host = unicode::asciiLowercased(*url.host());
    if (!isPlainHost(host))
        return std::nullopt;
    const auto authority = authorityText(url.text());
    if (!authority)
        return std::nullopt;
    std::string text = unicode::asciiLowercased(*authority);
    const std::size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        // An empty port passes, since a test over no characters is true: "example.com:" is cut to
        // "example.com".
        if (!std::all_of(text.begin() + colon + 1, text.end(), isDigit))
            return std::nullopt;
        text.resize(colon);
    }
    if (text != host)
        return std::nullopt;
    return host;
}

// The host must be passed in lower case, as it is compared with lower-cased text.
bool isExactHTTPSOrigin(const std::optional<Url>& url, std::string_view host, int port)
{
    if (!url || !schemeIs(*url, "https") || hasUserInfo(*url))
        return false;
    const auto plain = plainHost(*url);
    if (!plain || *plain != host)
        return false;
    const auto authority = authorityText(url->text());
    if (!authority)
        return false;
    const std::string text = unicode::asciiLowercased(*authority);
    const std::string withPort = std::string(host) + ":" + std::to_string(port);
    // Both the parsed port and its spelling must fit. On 443, "host" and "host:443" pass, but
    // "host:" and "host:0443" do not, although the latter also parses to 443.
    if (port == 443)
        return text == host || (url->port() == 443 && text == withPort);
    return url->port() == port && text == withPort;
}

bool isBridgeOrigin(const DeploymentConfig& config, const std::optional<Url>& url)
{
    return isExactHTTPSOrigin(url, config.appHost, config.appPort);
}

bool isAuthOrigin(const DeploymentConfig& config, const std::optional<Url>& url)
{
    return isExactHTTPSOrigin(url, config.signInHost, config.appPort);
}

bool allowsQuickSearch(const DeploymentConfig& config, const std::optional<Url>& url, bool hasNotice)
{
    return !hasNotice && isBridgeOrigin(config, url);
}

bool staysInApp(const DeploymentConfig& config, const std::optional<Url>& url)
{
    if (!url || !schemeIs(*url, "https") || hasUserInfo(*url))
        return false;
    const auto host = plainHost(*url);
    if (!host)
        return false;
    // The leading dot makes the match end at a label boundary: for "app.example", "x.app.example"
    // stays in the app and "myapp.example" does not. The gateway host gets no such suffix rule and
    // must match exactly.
    const std::string subdomainSuffix = "." + config.appHost;
    return *host == config.appHost || *host == config.gatewayHost
           || (host->size() > subdomainSuffix.size() && host->ends_with(subdomainSuffix));
}

// The order of the tests matters. Our own URLs are allowed in every frame before the subframe
// rule, which admits nothing else but the literal "about:blank". They must also be allowed before
// the protected-name search near the end, because that search would cancel them for containing our
// host.
Route route(const DeploymentConfig& config, const std::optional<Url>& url, bool topFrame)
{
    if (!url || hasUserInfo(*url))
        return Route::cancel;
    // Tested ahead of the schemes so that it also covers "mailto" and "tel", which go outside
    // without passing through plainHost.
    if (url->host() && url->host()->starts_with('.'))
        return Route::cancel;
    if (staysInApp(config, url))
        return Route::allow;
    if (!topFrame)
        return url->text() == "about:blank" ? Route::allow : Route::cancel;
    if (!url->scheme())
        return Route::cancel;
    const std::string scheme = unicode::asciiLowercased(*url->scheme());
    if (scheme == "mailto" || scheme == "tel")
        return Route::openOutside;
    if (scheme != "https")
        return Route::cancel;
    const auto host = plainHost(*url);
    if (!host)
        return Route::cancel;
    // A name that merely contains one of ours is treated as an impostor, not as an ordinary outside site.
    for (const std::string* protectedHost : {&config.appHost, &config.gatewayHost, &config.lookalikeHost})
        if (host->find(*protectedHost) != std::string::npos)
            return Route::cancel;
    return Route::openOutside;
}

Route route(const DeploymentConfig& config, const std::optional<Url>& url, bool sourceIsMain,
            std::optional<bool> targetIsMain)
{
    return route(config, url, targetIsMain.value_or(sourceIsMain));
}

bool shouldOpenInNewWindow(const DeploymentConfig& config, Route route, bool isLinkActivated, bool isCommandClick,
                           const std::optional<Url>& url)
{
    // The URL is checked again because Route::allow alone is not enough: "about:blank" in a
    // subframe is allowed too, yet is not a page of the application.
    return route == Route::allow && isLinkActivated && isCommandClick && staysInApp(config, url);
}

bool isDownloadURL(const DeploymentConfig& config, const std::optional<Url>& url)
{
    if (!url)
        return false;
    if (schemeIs(*url, "blob"))
        return staysInApp(config, Url::parse(std::string_view(url->text()).substr(5)));
    return staysInApp(config, url);
}

// Both ends must belong to the application: the page that asks for the download and the address it
// comes from.
bool allowsDownload(const DeploymentConfig& config, const std::optional<Url>& source, const std::optional<Url>& target)
{
    return staysInApp(config, source) && isDownloadURL(config, target);
}

bool shouldDownloadNavigationAction(const DeploymentConfig& config, const std::optional<Url>& source,
                                    const std::optional<Url>& target, bool shouldPerformDownload)
{
    return shouldPerformDownload && allowsDownload(config, source, target);
}

// Only the type before the first ";" counts, in any letter case, so "Attachment; filename=a"
// downloads even when the content could be shown. Any other type leaves the choice to canShowMIME.
bool wantsDownload(const std::optional<std::string_view>& disposition, bool canShowMIME)
{
    if (disposition) {
        const std::string_view type = disposition->substr(0, std::min(disposition->find(';'), disposition->size()));
        if (unicode::asciiLowercased(unicode::trimWhitespaceAndNewlines(type)) == "attachment")
            return true;
    }
    return !canShowMIME;
}

// Segments are cut at literal slashes and judged after decoding, so "%2e%2e" is refused as ".."
// and "a%2Fb" for its hidden slash. Empty segments are skipped, which the one before a leading "/"
// requires.
bool validateEncodedPathSegments(std::string_view path)
{
    while (true) {
        const std::size_t slash = path.find('/');
        const std::string_view segment = path.substr(0, slash);
        if (!segment.empty()) {
            const auto decoded = strictlyPercentDecode(segment);
            if (!decoded || *decoded == "." || *decoded == ".." || decoded->find_first_of("/\\") != std::string::npos
                || containsControl(*decoded))
                return false;
        }
        if (slash == std::string_view::npos)
            return true;
        path = path.substr(slash + 1);
    }
}

std::optional<Url> studioURLFromPath(const DeploymentConfig& config, std::string_view path)
{
    // The limit applies to everything passed in, query and fragment included, and is tested before
    // any parsing.
    if (!path.starts_with('/') || path.starts_with("//") || path.size() > maxLinkBytes)
        return std::nullopt;
    if (path.find('\\') != std::string_view::npos)
        return std::nullopt;
    // The parser refuses control characters. The path cannot reach the authority, so the URL's scheme, host, user
    // information and port are the origin's, which isBridgeOrigin checks against the deployment.
    auto url = Url::parse(config.origin() + std::string(path));
    // isBridgeOrigin must come first: it is false for an empty URL, and only that keeps the
    // dereference after it valid.
    if (!isBridgeOrigin(config, url) || !validateEncodedPathSegments(url->percentEncodedPath()))
        return std::nullopt;
    return url;
}

std::optional<Url> studioURLFromDeepLink(const DeploymentConfig& config, const Url& url)
{
    if (!schemeIs(url, googleCallbackScheme))
        return std::nullopt;
    if (url.text().size() > maxLinkBytes)
        return std::nullopt;
    const auto authority = authorityText(url.text());
    if (!authority || hasUserInfo(url) || url.port())
        return std::nullopt;
    // The literal text is searched as well because a colon with nothing after it leaves port()
    // empty.
    if (authority->find_first_of(":@\\") != std::string_view::npos)
        return std::nullopt;

    std::string path;
    if (authority->empty()) {
        path = url.percentEncodedPath().empty() ? std::string("/") : url.percentEncodedPath();
    } else {
        // The authority is the first path segment; "auth" is kept for the sign-in callback.
        const auto decoded = strictlyPercentDecode(*authority);
        if (!decoded || decoded->empty() || *decoded == "." || *decoded == ".." || unicode::asciiLowercased(*decoded) == "auth"
            || decoded->find_first_of("/\\") != std::string::npos || containsControl(*decoded))
            return std::nullopt;
        // The authority is added as written, not decoded, because studioURLFromPath expects an
        // encoded path and decodes each segment itself.
        path = "/" + std::string(*authority) + url.percentEncodedPath();
    }
    if (url.percentEncodedQuery())
        path += "?" + *url.percentEncodedQuery();
    if (url.percentEncodedFragment())
        path += "#" + *url.percentEncodedFragment();
    return studioURLFromPath(config, path);
}

} // namespace NavigationPolicy
} // namespace pellomar
