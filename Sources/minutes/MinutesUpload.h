#pragma once

// The HTTP client of the Minutes recordings: sends one audio part of a take per request to the web
// application's server and reads the project to learn what became of a take's first part. It keeps no state
// between calls (each call makes its own HTTP session and ends it before returning) and sends a request only
// while the owner key of the signed-in user equals the take's owner.
//
// The owner key names the signed-in web-application user without asking any server: a SHA-256 digest of the
// issuer and subject read from the access gateway's authorization cookie. The token's signature is not checked
// here, so the key identifies a user and never authorises anything; the token itself is never logged.
//
// Every operation runs on the main thread; the object must outlive the tasks it returns. HTTPS only: requests go
// to the web application's origin and nowhere else, so its cookies never travel unencrypted or elsewhere.

#include "base/Clock.h"
#include "base/DeploymentConfig.h"
#include "base/async/Cancellation.h"
#include "base/async/Task.h"
#include "minutes/MinutesUploadResult.h"
#include "platform/CookieSource.h"
#include "vocabulary/MinutesSavedTake.h"
#include "vocabulary/MinutesTake.h"
#include "vocabulary/ToolsBridgePolicy.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace pellomar {

// Time-outs of one call. `idle` is how long the transfer may wait for the next byte either way; `total` bounds the
// whole exchange.
struct MinutesUploadTimeouts {
    std::chrono::seconds idle;
    std::chrono::nanoseconds total;
};

struct MinutesUploadOptions {
    MinutesUploadTimeouts upload{std::chrono::seconds(60), std::chrono::seconds(900)};
    MinutesUploadTimeouts poll{std::chrono::seconds(20), std::chrono::seconds(30)};
};

class MinutesUpload {
public:
    using Segment = MinutesSavedTake::Segment;

    // What the server made of a take's first part.
    class FirstPartStatus {
    public:
        enum class Kind : std::uint8_t {
            ready,        // a note was made from it; later parts go to that note
            waiting,      // no decision can be read yet (also every poll without a usable answer)
            failedOrGone, // it failed, or the project no longer lists it
        };

        static FirstPartStatus ready(std::string noteID) { return FirstPartStatus(Kind::ready, std::move(noteID)); }
        static FirstPartStatus waiting() { return FirstPartStatus(Kind::waiting, {}); }
        static FirstPartStatus failedOrGone() { return FirstPartStatus(Kind::failedOrGone, {}); }

        Kind kind() const noexcept { return kind_; }
        // The note's id when ready; empty otherwise.
        const std::string& noteID() const noexcept { return noteID_; }

        friend bool operator==(const FirstPartStatus&, const FirstPartStatus&) = default;
        friend std::ostream& operator<<(std::ostream& out, const FirstPartStatus& status);

    private:
        FirstPartStatus(Kind kind, std::string noteID) : kind_(kind), noteID_(std::move(noteID)) {}
        Kind kind_;
        std::string noteID_;
    };

    using Timeouts = MinutesUploadTimeouts;
    using Options = MinutesUploadOptions;

    static constexpr std::string_view authorizationCookieName = "CF_Authorization";
    static constexpr std::size_t maxAuthorizationCookieBytes = 16'384;
    // Longest playable part, in seconds.
    static constexpr double maxPartDurationSeconds = 28'800;
    // Largest project reply that a poll reads.
    static constexpr std::size_t maxProjectReplyBytes = 8'000'000;
    static constexpr std::string_view defaultTitle = "Meeting minutes";
    static constexpr std::size_t maxTitleUTF16Units = 200;

    // `cookies`: the web view's cookie store. `clock`: the current time of the owner-key checks.
    MinutesUpload(DeploymentConfig config, std::shared_ptr<CookieSource> cookies, Options options = {},
                  const Clock& clock = SystemClock::shared());

    const DeploymentConfig& config() const noexcept { return config_; }

    // ---- Owner key

    // "/api/projects/" + code + "/minutes/recordings"
    static std::string recordingsPath(std::string_view projectCode);

    // The cookies of the web application's host that apply to a request for `path` at `now`, in their order.
    static std::vector<HttpCookie> cookiesForPath(const DeploymentConfig& config, const std::vector<HttpCookie>& cookies,
                                                  std::string_view path, std::chrono::system_clock::time_point now);
    // The owner key (64 lower-case hexadecimal digits) from the one authorization cookie in `cookies`, or none.
    static std::optional<std::string> ownerFor(const std::vector<HttpCookie>& cookies,
                                               std::chrono::system_clock::time_point now);
    // The owner key that applies to this project's recordings path, or none.
    Task<std::optional<std::string>> ownerForProject(std::string projectCode) const;
    // The one owner key consistent across the recordings paths of these projects ("/api/projects/" for none),
    // or none: no path has an authorization cookie, one path's cookie gives no key, or two paths disagree.
    Task<std::optional<std::string>> ownerForProjects(std::vector<std::string> projectCodes) const;

    // ---- Parts and polls
    //
    // Each throws MinutesBridgeError(invalid) when its request cannot be formed and CancelledError when `token`
    // is cancelled (the transfer is stopped); everything the server or the network answers is a result.

    // Part 1 of a take to the endpoint the page gave.
    Task<MinutesUploadResult> sendFirst(Segment segment, MinutesTake take, ToolsBridgePolicy::MinutesEndpoint endpoint,
                                        CancellationToken token = {}) const;
    // A later part appended to the note the server made from part 1.
    Task<MinutesUploadResult> sendContinuation(Segment segment, MinutesTake take, std::string noteID,
                                               CancellationToken token = {}) const;
    // A later part as minutes of its own, titled after the first part's title (if any) and the part number.
    Task<MinutesUploadResult> sendAsOwnMinutes(Segment segment, MinutesTake take, std::optional<std::string> originalTitle,
                                               CancellationToken token = {}) const;
    // What became of part 1, whose confirmation carried `firstRecordingID`.
    Task<FirstPartStatus> pollFirstPart(std::string firstRecordingID, MinutesTake take,
                                        CancellationToken token = {}) const;

    // The title of a part sent as its own minutes: the trimmed original (or "Meeting minutes"), cut on
    // character boundaries so that with " (part N)" it stays within 200 UTF-16 code units.
    static std::string ownMinutesTitle(const std::optional<std::string>& originalTitle, std::int64_t partNumber);

private:
    struct AuthorizedRequest;

    Task<MinutesUploadResult> post(Segment segment, MinutesTake take, Url components, std::string clientID,
                                   std::optional<std::string> noteID, CancellationToken token) const;
    Task<std::optional<AuthorizedRequest>> authorizedRequest(const Url& url, const MinutesTake& take,
                                                             const CancellationToken& token) const;
    Url continuationEndpoint(const MinutesTake& take) const;

    DeploymentConfig config_;
    std::shared_ptr<CookieSource> cookies_;
    Options options_;
    const Clock* clock_;
};

} // namespace pellomar
