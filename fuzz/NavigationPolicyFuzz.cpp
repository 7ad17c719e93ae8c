// Feeds arbitrary text to the URL splitter and every navigation rule. Beyond "no crash", anything the rules
// accept as the web application's own must, read as plain text, be exactly on the configured origin.

#include "base/PercentEncoding.h"
#include "base/Unicode.h"
#include "shell/GoogleSignInHandoff.h"
#include "vocabulary/NavigationPolicy.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace pellomar;

namespace {

// Aborting is what makes libFuzzer report the input as a failure. The text is a view with no
// terminating NUL, so its length goes in as the precision, which printf takes as an int.
[[noreturn]] void violated(const char* what, std::string_view text)
{
    std::fprintf(stderr, "property violated: %s\ninput: %.*s\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

// The literal authority of an "https://" text, lower-cased; empty when the text is not HTTPS.
std::string httpsAuthority(std::string_view text)
{
    const std::string lower = unicode::asciiLowercased(text);
    if (!lower.starts_with("https://"))
        return {};
    const std::string rest = lower.substr(8);
    return rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
}

// Exactly "https://host" or "https://host:port" as served on that port, then the end, "/", "?" or "#".
bool isOnOrigin(const std::string& host, int port, std::string_view text)
{
    // The comparison covers the whole authority, so user info, a trailing dot or a longer host
    // fails it. Just the text is lower-cased, so the configured host must already be in lower
    // case.
    const std::string authority = httpsAuthority(text);
    if (port == 443)
        return authority == host || authority == host + ":443";
    return authority == host + ":" + std::to_string(port);
}

bool isOnConfiguredOrigin(const DeploymentConfig& config, std::string_view text)
{
    return isOnOrigin(config.appHost, config.appPort, text);
}

// "https://" and a host that is the application host, one of its subdomains or the gateway, on any port.
bool isOnApplicationHost(const DeploymentConfig& config, std::string_view text)
{
    std::string authority = httpsAuthority(text);
    if (authority.empty() || authority.find_first_of("@[\\%") != std::string::npos)
        return false;
    // Bracketed IPv6 hosts are already refused, so the last colon can only introduce a port.
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string::npos)
        authority.resize(colon);
    // The leading dot keeps the match on a label boundary: "login.pellomar.example" passes,
    // "notpellomar.example" does not.
    return authority == config.appHost || authority == config.gatewayHost
           || authority.ends_with("." + config.appHost);
}

void checkWebApplicationURL(const DeploymentConfig& config, const Url& url, std::string_view input)
{
    if (!isOnConfiguredOrigin(config, url.text()))
        violated("a mapped URL left the application origin", input);
    if (!url.text().starts_with(config.homePage()))
        violated("a mapped URL does not start with the origin and a slash", input);
    if (!NavigationPolicy::isBridgeOrigin(config, url))
        violated("a mapped URL is not the bridge origin", input);
}

void checkURL(const DeploymentConfig& config, const Url& url, std::string_view input)
{
    using namespace NavigationPolicy;

    // The same text must give the same parts again. A failed second parse is tested first, since
    // the comparisons dereference the result.
    const auto again = Url::parse(url.text());
    if (!again || again->scheme() != url.scheme() || again->host() != url.host() || again->port() != url.port()
        || again->user() != url.user() || again->percentEncodedPath() != url.percentEncodedPath()
        || again->percentEncodedQuery() != url.percentEncodedQuery()
        || again->percentEncodedFragment() != url.percentEncodedFragment())
        violated("parsing is not repeatable", input);

    // This check and the next two run one way: a rule may refuse a URL that the plain-text reading
    // accepts, but must not accept one it refuses.
    if (isBridgeOrigin(config, url) && !isOnConfiguredOrigin(config, url.text()))
        violated("isBridgeOrigin accepted another origin", input);
    if (isAuthOrigin(config, url) && !isOnOrigin(config.signInHost, config.appPort, url.text()))
        violated("isAuthOrigin accepted another host", input);
    if (staysInApp(config, url) && !isOnApplicationHost(config, url.text()))
        violated("staysInApp accepted another host", input);
    for (const bool topFrame : {true, false}) {
        const Route route = NavigationPolicy::route(config, url, topFrame);
        // "about:blank" has no authority, so it is exempted by its exact text.
        if (route == Route::allow && url.text() != "about:blank" && !isOnApplicationHost(config, url.text()))
            violated("route allowed a foreign URL", input);
        // The converse of the check above: a URL on an application host may get another route, but
        // not this one.
        if (route == Route::openOutside && isOnApplicationHost(config, url.text()))
            violated("route sent an application URL outside", input);
    }
    if (isDownloadURL(config, url)) {
        const std::string_view inner =
            unicode::asciiLowercased(url.text()).starts_with("blob:") ? std::string_view(url.text()).substr(5) : url.text();
        if (!isOnApplicationHost(config, inner))
            violated("isDownloadURL accepted a foreign URL", input);
    }
    if (const auto mapped = studioURLFromDeepLink(config, url))
        checkWebApplicationURL(config, *mapped, input);

    const auto callback = parseGoogleAuthCallback(url);
    if (const auto* code = callback.codeValue()) {
        if (!isGoogleHandoffCode(*code))
            violated("a callback code is not a hand-off code", input);
        const auto complete = googleCompleteURL(config, *code);
        if (!complete || !isAuthOrigin(config, complete))
            violated("a hand-off code gave no completion URL on the sign-in origin", input);
    }
    // The port is fixed at 443 instead of the configured one, so the development setup on 8443
    // expects the same start URL origin.
    if (isGoogleSignInStartURL(config, url) && !isOnOrigin(config.identityProviderHost, 443, url.text()))
        violated("a start URL is not on the identity provider's host", input);
}

DeploymentConfig release()
{
    DeploymentConfig config;
    config.appHost = "pellomar.example";
    config.signInHost = "login.pellomar.example";
    config.gatewayHost = "access-gateway.example";
    config.lookalikeHost = "xn--pellmar-n4a.example";
    config.identityProviderHost = "accounts.idp.example";
    return config;
}

DeploymentConfig development()
{
    // Starts from the release values, so the gateway and identity provider hosts stay the same.
    // Port 8443 exercises the branch of isOnOrigin that demands a written port.
    DeploymentConfig config = release();
    config.appHost = "localhost";
    config.appPort = 8443;
    config.signInHost = "login.localhost";
    return config;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // Built on the first call and reused for later inputs.
    static const DeploymentConfig configs[] = {release(), development()};

    if (const auto decoded = strictlyPercentDecode(input); decoded && !unicode::isValidUtf8(*decoded))
        violated("strict decoding gave invalid UTF-8", input);

    const auto url = Url::parse(input);
    // The checks read url.text(), so they judge the input itself only as long as parsing keeps it
    // byte for byte.
    if (url && url->text() != input)
        violated("the URL's text differs from its input", input);
    for (const auto& config : configs) {
        if (url)
            checkURL(config, *url, input);
        // The path mapping takes the raw input, so it runs even when the input does not parse as a
        // URL.
        if (const auto mapped = NavigationPolicy::studioURLFromPath(config, input))
            checkWebApplicationURL(config, *mapped, input);
    }
    return 0;
}
