#pragma once

// How far a partly sent take has got: the server's id for part 1, how many parts there are and how many are
// confirmed, where the rest go, and the back-off of failed background sends. Stored beside the take's parts as
// "upload-progress.json"; its presence marks the take as partly sent.

#include "base/Json.h"
#include "vocabulary/MinutesTake.h" // MinutesDecodingError

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellomar {

struct MinutesUploadProgress {
    // Where the remaining parts go.
    class Destination {
    public:
        enum class Kind : std::uint8_t {
            awaitingNote,    // part 1 is on the server, which has not made a note from it yet
            append,          // the remaining parts go to the note noteID()
            separateMinutes, // the remaining parts go as minutes of their own
            visibleFallback, // handed back to the page, to be sent by hand
        };

        static Destination awaitingNote() { return Destination(Kind::awaitingNote); }
        static Destination append(std::string noteID);
        static Destination separateMinutes(bool expireIfUnsent);
        static Destination visibleFallback() { return Destination(Kind::visibleFallback); }

        Kind kind() const noexcept { return kind_; }
        // append only; empty otherwise.
        const std::string& noteID() const noexcept { return noteID_; }
        // separateMinutes only: hand the take back to the page once 24 hours have passed since part 1.
        bool expireIfUnsent() const noexcept { return expireIfUnsent_; }

        // {"awaitingNote":{}}, {"append":{"noteID":...}}, {"separateMinutes":{"expireIfUnsent":...}},
        // {"visibleFallback":{}}
        Json toJson() const;
        // Exactly one of the four keys (others ignored) whose value is an object with the case's payload.
        // Throws MinutesDecodingError.
        static Destination fromJson(const Json& value);

        bool operator==(const Destination&) const = default;

    private:
        explicit Destination(Kind kind) : kind_(kind) {}

        Kind kind_ = Kind::awaitingNote;
        std::string noteID_;
        bool expireIfUnsent_ = false;
    };

    // When the next background send may be tried after a failure.
    struct PostRetry {
        // Back-off steps in seconds; doubling stops at one hour.
        static constexpr std::array<double, 7> delays{60, 120, 240, 480, 960, 1'920, 3'600};

        std::int64_t delayIndex = 0; // the step last used, 0 to 6
        SystemTime notBefore;

        // The step after `previous` (none: the first), counted from now.
        static PostRetry after(const std::optional<PostRetry>& previous, SystemTime now);

        bool valid() const;
        Json toJson() const;
        static PostRetry fromJson(const Json& value); // throws MinutesDecodingError

        bool operator==(const PostRetry&) const = default;
    };

    std::string firstRecordingID;     // the server's id for part 1
    std::optional<std::string> title; // the title part 1 was sent with
    SystemTime uploadedAt;            // when part 1 was confirmed; the 24-hour rules count from here
    std::int64_t lastPart = 0;
    double duration = 0;              // seconds of the whole take
    std::int64_t largestPartBytes = 0;
    std::int64_t confirmedThrough = 1;
    Destination destination = Destination::awaitingNote();
    std::optional<PostRetry> postRetry;

    static constexpr double expirySeconds = 86'400;

    // The rules every stored record meets; a record whose every part is confirmed is not valid.
    bool valid() const;
    // 24 hours or more since part 1 was confirmed.
    bool isExpired(SystemTime now) const;
    // Still waiting for its note after 24 hours: the project is polled once more.
    bool needsExpiryPoll(SystemTime now) const;
    // Handed back to the page's list of unsent takes.
    bool isVisible(SystemTime now) const;

    Json toJson() const;
    // Throws json::EncodingError for a number JSON text cannot carry.
    std::string encoded() const;
    // Any key order, other keys ignored; "confirmedThrough" and "destination" are required. Validity is not
    // checked here. Throws MinutesDecodingError.
    static MinutesUploadProgress fromJson(const Json& object);
    static MinutesUploadProgress decode(std::string_view bytes);

    bool operator==(const MinutesUploadProgress&) const = default;
};

} // namespace pellomar
