// The part uploads and the project poll of MinutesUpload (the owner key is in MinutesOwnerKey.cpp).

#include "minutes/MinutesUpload.h"

#include "base/PercentEncoding.h"
#include "base/PrivateFiles.h"
#include "base/Unicode.h"
#include "base/async/Errors.h"
#include "minutes/MinutesExchange.h"
#include "vocabulary/CallRecorderRecords.h"
#include "vocabulary/MinutesBridgeError.h"
#include "vocabulary/NavigationPolicy.h"

#include <glib.h>

#include <algorithm>
#include <cmath>

namespace pellomar {

struct MinutesUpload::AuthorizedRequest {
    std::string url;          // the request's absolute HTTPS URL
    std::string cookieHeader; // the selected cookies, "name=value" joined by "; "; empty when none
};

namespace {

[[noreturn]] void throwInvalid()
{
    throw MinutesBridgeError(MinutesBridgeError::Kind::invalid);
}

// Every byte but the unreserved ones is escaped, so no value can add, end or change a query item ("+" included,
// which servers read as a space).
std::string percentEncodeAllButUnreserved(std::string_view text)
{
    g_autofree char* encoded =
        g_uri_escape_bytes(reinterpret_cast<const guint8*>(text.data()), text.size(), nullptr); // upper-case hex
    return encoded;
}

std::string encodeQuery(const std::vector<Url::QueryItem>& items)
{
    std::string query;
    for (const auto& item : items) {
        if (!query.empty())
            query += '&';
        query += percentEncodeAllButUnreserved(item.name);
        if (item.value)
            query += '=' + percentEncodeAllButUnreserved(*item.value);
    }
    return query;
}

// The web application's own HTTPS origin, the components' path and `query`; none for components of any other
// origin (there is no plain-HTTP path: cookies go to the application over TLS or not at all).
std::optional<Url> applicationURL(const DeploymentConfig& config, const Url& components,
                                  const std::optional<std::string>& query)
{
    if (!NavigationPolicy::isExactHTTPSOrigin(components, config.appHost, config.appPort) ||
        components.percentEncodedFragment() || !components.percentEncodedPath().starts_with('/'))
        return std::nullopt;
    std::string text = config.origin() + components.percentEncodedPath();
    if (query)
        text += '?' + *query;
    return Url::parse(text);
}

// The request's headers that every Minutes request carries.
std::vector<std::string> authorizationHeaders(const std::string& cookieHeader)
{
    std::vector<std::string> headers{"Accept: application/json"};
    if (!cookieHeader.empty())
        headers.push_back("Cookie: " + cookieHeader);
    return headers;
}

// The part file, opened without following a link and checked to still hold the measured number of bytes.
UniqueFd openPart(const std::filesystem::path& path, std::int64_t bytes)
{
    try {
        // Non-blocking, so a FIFO put in a part's place cannot hold the open until a writer comes.
        UniqueFd fd = openFileAt(AT_FDCWD, path.string(), O_RDONLY | O_NONBLOCK);
        const FileStatus status = statFd(fd.get());
        if (!status.isRegularFile() || status.size != static_cast<std::uint64_t>(bytes))
            return {};
        return fd;
    } catch (const FileError&) {
        return {};
    }
}

std::optional<std::string> stringOrNull(json::JsonMember member, bool& valid)
{
    if (member.isAbsent() || member.isNull())
        return std::nullopt;
    auto text = json::asString(member);
    if (!text)
        valid = false;
    return text;
}

// {"minutesRecordings": [{"id": string, "note_id": string or null (optional), "status": string}, ...]}
MinutesUpload::FirstPartStatus firstPartStatus(std::string_view body, const std::string& firstRecordingID)
{
    using Status = MinutesUpload::FirstPartStatus;
    auto parsed = json::parse(body, MinutesUpload::maxProjectReplyBytes);
    if (!parsed || !parsed.value->is_object())
        return Status::waiting();
    auto list = json::member(*parsed.value, "minutesRecordings");
    if (!list.hasValue() || !list->is_array())
        return Status::waiting();

    struct Recording {
        std::string id;
        std::optional<std::string> noteID;
        std::string status;
    };
    std::vector<Recording> recordings;
    for (const auto& entry : *list) {
        if (!entry.is_object())
            return Status::waiting();
        bool valid = true;
        auto id = json::asString(json::member(entry, "id"));
        auto status = json::asString(json::member(entry, "status"));
        auto noteID = stringOrNull(json::member(entry, "note_id"), valid);
        if (!id || !status || !valid)
            return Status::waiting(); // one bad entry makes the whole reply unusable
        recordings.push_back(Recording{std::move(*id), std::move(noteID), std::move(*status)});
    }

    auto first = std::find_if(recordings.begin(), recordings.end(),
                              [&](const Recording& recording) { return recording.id == firstRecordingID; });
    if (first == recordings.end() || first->status == "failed")
        return Status::failedOrGone();
    if (first->status == "done" && first->noteID && ToolsBridgePolicy::validMinutesNoteID(*first->noteID))
        return Status::ready(*first->noteID);
    return Status::waiting();
}

} // namespace

std::ostream& operator<<(std::ostream& out, const MinutesUpload::FirstPartStatus& status)
{
    switch (status.kind()) {
    case MinutesUpload::FirstPartStatus::Kind::ready:
        return out << "ready(" << status.noteID() << ")";
    case MinutesUpload::FirstPartStatus::Kind::waiting:
        return out << "waiting";
    case MinutesUpload::FirstPartStatus::Kind::failedOrGone:
        return out << "failedOrGone";
    }
    return out;
}

MinutesUpload::MinutesUpload(DeploymentConfig config, std::shared_ptr<CookieSource> cookies, Options options,
                             const Clock& clock)
    : config_(std::move(config)), cookies_(std::move(cookies)), options_(options), clock_(&clock)
{
}

std::string MinutesUpload::ownMinutesTitle(const std::optional<std::string>& originalTitle, std::int64_t partNumber)
{
    std::string base = originalTitle ? unicode::trimWhitespaceAndNewlines(*originalTitle) : std::string();
    if (base.empty())
        base = defaultTitle;
    const std::string suffix = " (part " + std::to_string(partNumber) + ")";
    const std::size_t suffixUnits = unicode::utf16Length(suffix);
    const std::size_t budget = suffixUnits < maxTitleUTF16Units ? maxTitleUTF16Units - suffixUnits : 0;
    return unicode::prefixWithin(base, {.utf16Units = budget}) + suffix;
}

Url MinutesUpload::continuationEndpoint(const MinutesTake& take) const
{
    if (!ToolsBridgePolicy::validMinutesProject(take.projectCode))
        throwInvalid();
    auto endpoint = ToolsBridgePolicy::minutesEndpoint(
        config_, config_.origin() + recordingsPath(take.projectCode));
    if (!endpoint)
        throwInvalid();
    return endpoint->components;
}

Task<MinutesUploadResult> MinutesUpload::sendFirst(Segment segment, MinutesTake take,
                                                   ToolsBridgePolicy::MinutesEndpoint endpoint, CancellationToken token) const
{
    if (endpoint.projectCode != take.projectCode)
        throwInvalid();
    if (segment.number != 1)
        co_return MinutesUploadResult::noAudio();
    auto clientID = take.clientRecordingId;
    auto noteID = take.targetNoteId;
    co_return co_await post(std::move(segment), std::move(take), std::move(endpoint.components), std::move(clientID),
                            std::move(noteID), std::move(token));
}

Task<MinutesUploadResult> MinutesUpload::sendContinuation(Segment segment, MinutesTake take, std::string noteID,
                                                          CancellationToken token) const
{
    auto components = continuationEndpoint(take);
    auto clientID = take.clientRecordingId + "-p" + std::to_string(segment.number);
    co_return co_await post(std::move(segment), std::move(take), std::move(components), std::move(clientID),
                            std::move(noteID), std::move(token));
}

Task<MinutesUploadResult> MinutesUpload::sendAsOwnMinutes(Segment segment, MinutesTake take,
                                                          std::optional<std::string> originalTitle,
                                                          CancellationToken token) const
{
    const auto base = continuationEndpoint(take);
    const auto title = ownMinutesTitle(originalTitle, segment.number);
    auto components = Url::parse(base.text() + "?title=" + percentEncodeAllButUnreserved(title));
    if (!components)
        throwInvalid();
    auto clientID = take.clientRecordingId + "-p" + std::to_string(segment.number) + "-own";
    co_return co_await post(std::move(segment), std::move(take), std::move(*components), std::move(clientID),
                            std::nullopt, std::move(token));
}

Task<std::optional<MinutesUpload::AuthorizedRequest>> MinutesUpload::authorizedRequest(const Url& url, const MinutesTake& take,
                                                                                         const CancellationToken& token) const
{
    const auto cookies = co_await cookies_->cookies();
    const auto now = clock_->now();
    const auto path = strictlyPercentDecode(url.percentEncodedPath()).value_or(url.percentEncodedPath());
    const auto selected = cookiesForPath(config_, cookies, path, now);
    token.throwIfCancelled();

    const auto key = ownerFor(selected, now);
    if (!key || *key != take.owner)
        co_return std::nullopt;
    std::string header;
    for (const auto& cookie : selected) {
        if (!header.empty())
            header += "; ";
        header += cookie.name + "=" + cookie.value;
    }
    co_return AuthorizedRequest{url.text(), std::move(header)};
}

Task<MinutesUploadResult> MinutesUpload::post(Segment segment, MinutesTake take, Url components, std::string clientID,
                                              std::optional<std::string> noteID, CancellationToken token) const
{
    // The part is checked before anything touches the network.
    if (segment.bytes > ToolsBridgePolicy::maxRecordingFileBytes)
        co_return MinutesUploadResult::tooLarge();
    if (segment.bytes <= 0 || !(segment.duration > 0) || segment.duration > maxPartDurationSeconds)
        co_return MinutesUploadResult::noAudio();

    std::vector<Url::QueryItem> items;
    if (components.percentEncodedQuery()) {
        auto existing = components.queryItems();
        if (!existing)
            throwInvalid();
        items = std::move(*existing);
    }
    items.push_back({"name", "meeting-" + take.meetingDate + ".m4a"});
    items.push_back({"bytes", std::to_string(segment.bytes)});
    items.push_back({"duration", std::to_string(std::llround(segment.duration))});
    items.push_back({"noteDate", take.meetingDate});
    items.push_back({"clientRecordingId", clientID});
    if (noteID)
        items.push_back({"noteId", *noteID});
    auto url = applicationURL(config_, components, encodeQuery(items));
    if (!url)
        throwInvalid();

    auto request = co_await authorizedRequest(*url, take, token);
    if (!request)
        co_return MinutesUploadResult::auth(401);

    // Over HTTP/1.x the body waits for the server's go-ahead where the server gives one: a refusal sent before
    // the server reads a part (sign-in, size) then arrives as that refusal, and the refused part is not sent at
    // all. A server that refuses the expectation itself (417), or answers it with another interim answer (102,
    // 103), gets the part once more, on a connection of its own, without it.
    bool expectContinue = true;
    for (;;) {
        MinutesExchange::Request post;
        post.method = "POST";
        post.url = request->url;
        post.headers = authorizationHeaders(request->cookieHeader);
        post.headers.push_back("Origin: " + config_.origin());
        post.headers.push_back(std::string("Content-Type: ") + CallRecorderRecords::recordingMimeType);
        // Streamed from the file: memory does not grow with the part's size.
        post.body = openPart(segment.url, segment.bytes);
        if (!post.body)
            co_return MinutesUploadResult::noAudio(); // gone or changed since it was measured: it can never be sent
        post.bodyBytes = segment.bytes;
        post.expectContinue = expectContinue;
        // Only a success's body is read: the confirmation, up to one byte past its limit.
        post.wantsBody = [](const MinutesExchange::Answer& answer) {
            return answer.status >= 200 && answer.status <= 299 && answer.wholeBodySent;
        };
        post.bodyLimit = MinutesUploadResult::maxConfirmationBytes;

        MinutesExchange exchange(options_.upload.idle, options_.upload.total, token, config_);
        auto answer = co_await exchange.send(std::move(post));
        if (token.isCancelled())
            throw CancelledError();
        if (!answer && exchange.repeatWithoutExpectation() && expectContinue) {
            expectContinue = false;
            continue;
        }
        if (!answer)
            co_return MinutesUploadResult::network();

        MinutesUploadResult::Response response;
        response.status = answer->status;
        response.mimeType = answer->mimeType;
        response.location = answer->location;
        response.url = request->url;
        if (response.status == 417 && expectContinue) {
            expectContinue = false;
            continue;
        }
        if (response.status >= 200 && response.status <= 299) {
            // A success for a part the server has not all of stores a part cut short: it is not delivery, and the
            // part goes again (the server knows it again by its client id).
            if (!answer->wholeBodySent)
                co_return MinutesUploadResult::notConfirmed(response.status);
            if (!answer->bodyRead)
                co_return MinutesUploadResult::network();
            co_return MinutesUploadResult::classify(response, answer->body);
        }
        co_return MinutesUploadResult::classify(response, {});
    }
}

Task<MinutesUpload::FirstPartStatus> MinutesUpload::pollFirstPart(std::string firstRecordingID, MinutesTake take,
                                                                  CancellationToken token) const
{
    if (!ToolsBridgePolicy::validMinutesProject(take.projectCode))
        co_return FirstPartStatus::waiting();
    auto url = Url::parse(config_.origin() + "/api/projects/" + take.projectCode);
    if (!url)
        co_return FirstPartStatus::waiting();

    auto request = co_await authorizedRequest(*url, take, token);
    if (!request)
        co_return FirstPartStatus::waiting();
    MinutesExchange::Request get;
    get.url = request->url;
    get.headers = authorizationHeaders(request->cookieHeader);
    // Only a JSON success is read, and never more than the cap, announced or not.
    get.wantsBody = [](const MinutesExchange::Answer& answer) {
        return answer.status >= 200 && answer.status <= 299 && answer.mimeType &&
               unicode::equalsIgnoringAsciiCase(*answer.mimeType, "application/json") &&
               answer.announcedLength.value_or(0) <= static_cast<std::int64_t>(maxProjectReplyBytes);
    };
    get.bodyLimit = maxProjectReplyBytes;

    MinutesExchange exchange(options_.poll.idle, options_.poll.total, token, config_);
    auto answer = co_await exchange.send(std::move(get));
    if (token.isCancelled())
        throw CancelledError();
    if (!answer || !answer->bodyRead || answer->body.size() > maxProjectReplyBytes)
        co_return FirstPartStatus::waiting();
    const std::string& body = answer->body;
    co_return firstPartStatus(body, firstRecordingID);
}

} // namespace pellomar
