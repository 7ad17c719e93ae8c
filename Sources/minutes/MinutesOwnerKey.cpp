// The owner-key operations of MinutesUpload: which cookies apply to a request, and the key derived from the
// access gateway's authorization cookie.

#include "minutes/MinutesUpload.h"

#include "base/Unicode.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <set>

namespace pellomar {

namespace {

// Standard Base64 with padding and nothing else: any other character, misplaced "=" or a length that is not a
// multiple of four fails (GLib's own decoder skips what it does not know, which is too lenient here).
std::optional<std::string> decodeBase64(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::size_t padding = 0;
    while (padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    if (padding > 2)
        return std::nullopt;
    auto sextet = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        int value = sextet(text[i]);
        if (value < 0)
            return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        if (++count == 4) {
            bytes.push_back(static_cast<char>(bits >> 16));
            bytes.push_back(static_cast<char>(bits >> 8));
            bytes.push_back(static_cast<char>(bits));
            bits = 0;
            count = 0;
        }
    }
    if (count == 3) { // one "=": two more bytes
        bytes.push_back(static_cast<char>(bits >> 10));
        bytes.push_back(static_cast<char>(bits >> 2));
    } else if (count == 2) { // "==": one more byte
        bytes.push_back(static_cast<char>(bits >> 4));
    }
    return bytes;
}

struct Subject {
    std::string iss;
    std::string sub;
    double exp = 0;
};

// The token's middle piece: URL-safe Base64 without padding, holding a JSON object with "iss", "sub" (strings)
// and "exp" (a number).
std::optional<Subject> subject(std::string_view payload)
{
    std::string base64(payload);
    std::replace(base64.begin(), base64.end(), '-', '+');
    std::replace(base64.begin(), base64.end(), '_', '/');
    while (base64.size() % 4 != 0)
        base64 += '=';
    auto bytes = decodeBase64(base64);
    if (!bytes)
        return std::nullopt;
    auto parsed = json::parse(*bytes, MinutesUpload::maxAuthorizationCookieBytes);
    if (!parsed || !parsed.value->is_object())
        return std::nullopt;
    auto iss = json::asString(json::member(*parsed.value, "iss"));
    auto sub = json::asString(json::member(*parsed.value, "sub"));
    auto exp = json::asDouble(json::member(*parsed.value, "exp"));
    if (!iss || !sub || !exp)
        return std::nullopt;
    return Subject{std::move(*iss), std::move(*sub), *exp};
}

std::string sha256Hex(std::string_view text)
{
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
    std::string hex = g_checksum_get_string(checksum); // lower-case hexadecimal, digest order
    g_checksum_free(checksum);
    return hex;
}

double secondsSince1970(std::chrono::system_clock::time_point time)
{
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

bool isAuthorizationCookie(const HttpCookie& cookie) { return cookie.name == MinutesUpload::authorizationCookieName; }

} // namespace

std::string MinutesUpload::recordingsPath(std::string_view projectCode)
{
    return "/api/projects/" + std::string(projectCode) + "/minutes/recordings";
}

std::vector<HttpCookie> MinutesUpload::cookiesForPath(const DeploymentConfig& config, const std::vector<HttpCookie>& cookies,
                                                      std::string_view path, std::chrono::system_clock::time_point now)
{
    const std::string host = unicode::asciiLowercased(config.appHost);
    const std::string domainForm = "." + host;
    std::vector<HttpCookie> kept;
    for (const auto& cookie : cookies) {
        const std::string domain = unicode::asciiLowercased(cookie.domain);
        if (domain != host && domain != domainForm)
            continue;
        const std::string cookiePath = cookie.path.empty() ? "/" : cookie.path;
        const std::string prefix = cookiePath.ends_with('/') ? cookiePath : cookiePath + "/";
        if (path != cookiePath && !path.starts_with(prefix))
            continue;
        if (cookie.expires && !(*cookie.expires > now))
            continue;
        kept.push_back(cookie);
    }
    return kept;
}

std::optional<std::string> MinutesUpload::ownerFor(const std::vector<HttpCookie>& cookies,
                                                   std::chrono::system_clock::time_point now)
{
    const HttpCookie* found = nullptr;
    for (const auto& cookie : cookies) {
        if (!isAuthorizationCookie(cookie))
            continue;
        if (found)
            return std::nullopt; // two in scope: whose would it be?
        found = &cookie;
    }
    if (!found || !found->httpOnly || !found->secure || found->value.size() > maxAuthorizationCookieBytes)
        return std::nullopt;

    auto pieces = unicode::splitKeepingEmpty(found->value, '.');
    if (pieces.size() != 3 || std::any_of(pieces.begin(), pieces.end(), [](auto piece) { return piece.empty(); }))
        return std::nullopt;
    auto signedIn = subject(pieces[1]);
    if (!signedIn || signedIn->iss.empty() || signedIn->sub.empty())
        return std::nullopt;
    if (!(signedIn->exp > secondsSince1970(now)))
        return std::nullopt;

    // The issuer's length first, so that no other issuer and subject can give the same text.
    const std::string ownerText = std::to_string(signedIn->iss.size()) + ":" + signedIn->iss + signedIn->sub;
    return sha256Hex(ownerText);
}

Task<std::optional<std::string>> MinutesUpload::ownerForProject(std::string projectCode) const
{
    std::vector<std::string> codes;
    codes.push_back(std::move(projectCode));
    co_return co_await ownerForProjects(std::move(codes));
}

Task<std::optional<std::string>> MinutesUpload::ownerForProjects(std::vector<std::string> projectCodes) const
{
    const auto cookies = co_await cookies_->cookies();
    const auto now = clock_->now();

    std::set<std::string> paths;
    if (projectCodes.empty())
        paths.insert("/api/projects/");
    for (const auto& code : projectCodes)
        paths.insert(recordingsPath(code));

    std::optional<std::string> key;
    for (const auto& path : paths) {
        auto selected = cookiesForPath(config_, cookies, path, now);
        if (std::none_of(selected.begin(), selected.end(), isAuthorizationCookie))
            continue;
        auto pathKey = ownerFor(selected, now);
        if (!pathKey || (key && *key != *pathKey))
            co_return std::nullopt;
        key = std::move(pathKey);
    }
    co_return key;
}

} // namespace pellomar
