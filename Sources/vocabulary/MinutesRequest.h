#pragma once

// The Minutes payload rules of the bridge policy and the validators the Minutes code shares with it: project
// codes, note ids, titles, local take ids, upload endpoints and meeting dates. Pure functions; nothing is cached
// or logged; callable from any thread. Include vocabulary/ToolsBridgePolicy.h, which brings this header in.

#include "vocabulary/ToolsBridgePolicy.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pellomar::ToolsBridgePolicy {

// The payload of a new take.
struct MinutesStart {
    std::string projectCode;                 // passes validMinutesProject
    std::optional<std::string> targetNoteId; // passes validMinutesNoteID when present
    std::optional<std::string> meetingDate;  // a real "yyyy-MM-dd" date when present

    bool operator==(const MinutesStart&) const = default;
};

// A validated upload endpoint of one project.
struct MinutesEndpoint {
    std::string projectCode; // the code taken from the path
    Url components;          // the endpoint as parsed; at most one "title" query item

    bool operator==(const MinutesEndpoint&) const = default;
};

// A project the page offers to the call prompt.
struct CallPromptProject {
    std::string code; // passes validMinutesProject; unique within one context
    std::string name; // 1 to 200 characters, no Cc or Cf character

    bool operator==(const CallPromptProject&) const = default;
};

inline constexpr std::size_t maxCallPromptProjects = 1'000;

// The page's call-prompt context push.
struct CallPromptContextRequest {
    bool enabled = false;                   // false withdraws the context
    std::vector<CallPromptProject> projects; // at most 1,000, codes unique, in the page's order

    bool operator==(const CallPromptContextRequest&) const = default;
};

// One parsed Minutes action.
class MinutesRequest {
public:
    enum class Kind : std::uint8_t {
        start,
        callPromptContext,
        discard,
        upload,
        status,
        stop,
        listUnsent,
        permission,
        openMicrophoneSettings,
        signOut,
        watch,
    };

    static MinutesRequest start(MinutesStart start);
    static MinutesRequest callPromptContext(CallPromptContextRequest context);
    static MinutesRequest discard(Uuid localID);
    static MinutesRequest upload(Uuid localID, MinutesEndpoint endpoint);
    // A kind without payload; throws std::invalid_argument for the four kinds that carry one.
    static MinutesRequest withoutPayload(Kind kind);

    Kind kind() const noexcept { return kind_; }

    // Accessors of the payload; each throws std::bad_variant_access when the kind carries another one.
    const MinutesStart& startRequest() const;
    const CallPromptContextRequest& contextRequest() const;
    const Uuid& localID() const;                // discard and upload
    const MinutesEndpoint& endpoint() const;    // upload

    bool operator==(const MinutesRequest&) const = default;

private:
    struct Upload {
        Uuid localID;
        MinutesEndpoint endpoint;
        bool operator==(const Upload&) const = default;
    };
    using Payload = std::variant<std::monostate, MinutesStart, CallPromptContextRequest, Uuid, Upload>;

    MinutesRequest(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    Payload payload_;
};

// Formats and parses Minutes dates: "yyyy-MM-dd" in the Gregorian calendar, locale en_US_POSIX, time zone
// Europe/London. Not thread-safe: make one per use (minutesDateFormatter()).
class MinutesDateFormatter {
public:
    MinutesDateFormatter();
    ~MinutesDateFormatter();
    MinutesDateFormatter(MinutesDateFormatter&&) noexcept;
    MinutesDateFormatter& operator=(MinutesDateFormatter&&) noexcept;

    // The calendar date of `time` in London.
    std::string string(std::chrono::system_clock::time_point time) const;
    // The start of that day in London; nothing for text the format does not read in full (strict), and for
    // days outside the clock's range (before 1678 or after 2261).
    std::optional<std::chrono::system_clock::time_point> date(std::string_view text) const;
    // The text is a day this formatter reads and writes back unchanged (any year the calendar has).
    bool readsBackUnchanged(std::string_view text) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// True for the eleven actions whose wire name begins with "minutes".
bool isMinutesAction(Action action) noexcept;

// The typed request of a Minutes action, or nothing for another action or a payload that breaks a rule.
std::optional<MinutesRequest> minutesRequest(const DeploymentConfig& config, Action action, const Json& payload);

// 1 to 64 of A-Z, a-z, 0-9, "_" and "-".
bool validMinutesProject(std::string_view code);
// 1 to 128 of the same characters.
bool validMinutesNoteID(std::string_view noteID);
// At most 200 UTF-16 code units and no Cc or Cf character; the empty title passes.
bool validMinutesTitle(std::string_view title);

// A string of canonical UUID text in lower case (exactly 36 bytes); any other value or case gives nothing.
std::optional<Uuid> minutesLocalID(json::JsonMember value);
std::optional<Uuid> minutesLocalID(std::string_view text);

// The web application's origin with the path "/api/projects/<code>/minutes/recordings" and no query or a single
// "title" query item; at most 2,048 bytes.
std::optional<MinutesEndpoint> minutesEndpoint(const DeploymentConfig& config, std::string_view text);

MinutesDateFormatter minutesDateFormatter();

} // namespace pellomar::ToolsBridgePolicy
