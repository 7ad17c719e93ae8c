/*
 * Reduces one upload attempt to either a confirmation with the recording's id or a failure with
 * reason, status and message. A server answer enters through classify(), which looks at the status
 * first and reads the body only for a 2xx; the named factories also serve outcomes decided without
 * an answer, with status 0 or a fixed one. The result then leaves as JSON through value(), while
 * requiresOwnerAction() sorts failures by their status.
 */
#include "minutes/MinutesUploadResult.h"

#include "base/Unicode.h"
#include "vocabulary/NavigationPolicy.h"

#include <glib.h>

namespace pellomar {

namespace {

// The percent-decoded path of `location` resolved against `base`; none when either does not parse.
std::optional<std::string> redirectPath(const std::string& base, const std::string& location)
{
    if (!Url::parse(location))
        return std::nullopt;
    // The flag keeps the path's escapes as they were sent, so the unescape below decodes exactly
    // once: "%252F" becomes "%2F", not "/".
    g_autoptr(GUri) baseURI = g_uri_parse(base.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    g_autoptr(GUri) resolved = g_uri_parse_relative(baseURI, location.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (!resolved)
        return std::nullopt;
    g_autofree char* path = g_uri_unescape_string(g_uri_get_path(resolved), nullptr);
    if (!path)
        return std::nullopt;
    return std::string(path);
}

// {"recording": {"id": "<string>"}}; other keys ignored. Nothing for any other shape.
std::optional<std::string> confirmationID(std::string_view data)
{
    auto parsed = json::parse(data, MinutesUploadResult::maxConfirmationBytes);
    if (!parsed || !parsed.value->is_object())
        return std::nullopt;
    auto recording = json::member(*parsed.value, "recording");
    if (!recording.hasValue() || !recording->is_object())
        return std::nullopt;
    return json::asString(json::member(*recording, "id"));
}

} // namespace

MinutesUploadResult MinutesUploadResult::confirmed(std::string recordingID, std::int64_t status)
{
    return MinutesUploadResult(Confirmation{std::move(recordingID), status});
}

// A confirmation's status is left out: the same id confirmed with 200 and with 201 compares equal.
bool operator==(const MinutesUploadResult& a, const MinutesUploadResult& b)
{
    if (a.kind() != b.kind())
        return false;
    return a.isConfirmed() ? a.recordingID() == b.recordingID() : a.failure() == b.failure();
}

MinutesUploadResult MinutesUploadResult::failed(std::string reason, std::int64_t status, std::string message)
{
    return MinutesUploadResult(Failure{std::move(reason), status, std::move(message)});
}

MinutesUploadResult MinutesUploadResult::network()
{
    return failed("network", 0, "Could not reach the studio server. Try again.");
}

MinutesUploadResult MinutesUploadResult::tooLarge()
{
    return failed("too_large", 413, "The recording is over the 50 MB limit.");
}

MinutesUploadResult MinutesUploadResult::noAudio()
{
    // Reason and status are the same as in notRemoved(), so the message alone tells the two apart,
    // and requiresOwnerAction() compares against this whole value.
    return failed("server", 0, "No playable audio could be read. The original is still saved.");
}

MinutesUploadResult MinutesUploadResult::notRemoved()
{
    return failed("server", 0, "Could not clear the local copy. Try again.");
}

MinutesUploadResult MinutesUploadResult::notConfirmed(std::int64_t status)
{
    return failed("server", status, "The recording was not confirmed. Try again.");
}

MinutesUploadResult MinutesUploadResult::auth(std::int64_t status)
{
    return failed("auth_required", status, "Sign in with the account that recorded this take.");
}

// True for noAudio() and for 4xx except 401, 408 and 429. So 403 and 413 give true, while 401,
// 503, a 302 to the login page and network() with its status 0 give false.
bool MinutesUploadResult::requiresOwnerAction() const
{
    if (isConfirmed())
        return false;
    if (*this == noAudio())
        return true;
    const auto status = failure().status;
    return status >= 400 && status <= 499 && status != 401 && status != 408 && status != 429;
}

Json MinutesUploadResult::value() const
{
    if (isConfirmed())
        return Json{{"ok", true}, {"recording", Json{{"id", recordingID()}}}};
    const auto& failed = failure();
    return Json{{"ok", false}, {"reason", failed.reason}, {"status", failed.status}, {"message", failed.message}};
}

MinutesUploadResult MinutesUploadResult::classify(const Response& response, std::string_view data)
{
    const auto status = response.status;
    if (status == 401 || status == 403)
        return auth(status);
    if (status == 413)
        return tooLarge();
    if (status >= 300 && status <= 399) {
        if (response.location) {
            auto path = redirectPath(response.url, *response.location);
            // A redirect counts as a sign-in request only when its decoded path begins with the
            // gateway's login path; any other, or one without a usable location, is merely
            // unconfirmed.
            if (path && path->starts_with(gatewayLoginPath))
                return auth(status);
        }
        return notConfirmed(status);
    }
    // A 2xx alone proves nothing: an HTML page is taken as a sign-in page, and the JSON must name
    // the recording.
    if (status >= 200 && status <= 299) {
        // Compared as ASCII: no other character lower-cases into the letters of "text/html".
        if (response.mimeType && unicode::equalsIgnoringAsciiCase(*response.mimeType, "text/html"))
            return auth(status);
        // MinutesUpload::post() lets the body run one byte past this limit, so an oversized
        // confirmation shows up here instead of passing as a cut-off one.
        if (data.size() > maxConfirmationBytes)
            return notConfirmed(status);
        auto id = confirmationID(data);
        // Trimming only tests for a blank id; the confirmed id keeps its whitespace as received.
        if (!id || unicode::trimWhitespaceAndNewlines(*id).empty())
            return notConfirmed(status);
        return confirmed(std::move(*id), status);
    }
    // Remaining statuses, such as 404 or 503, keep their number because requiresOwnerAction()
    // decides by it.
    return notConfirmed(status);
}

std::ostream& operator<<(std::ostream& out, const MinutesUploadResult& result)
{
    if (result.isConfirmed())
        return out << "confirmed(" << result.recordingID() << ")";
    const auto& failed = result.failure();
    return out << "failed(" << failed.reason << ", " << failed.status << ", " << failed.message << ")";
}

} // namespace pellomar
