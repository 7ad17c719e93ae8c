#pragma once

// The rules every page request passes before anything runs: the closed action set, the recording limits,
// the frame gates, the message shape and the payload parsers of the tool actions. Pure functions, no state;
// safe on any thread. Nothing here logs.
//
// The namespace is split by subsystem: the Minutes rules are in vocabulary/MinutesRequest.h (included at the end
// of this header, so this one header gives the whole bridge policy) and the studio rules in studio/.
//
// Payloads are page values (see base/Json.h): numbers arrive as doubles, Booleans are never numbers, and an
// absent key is told apart from a null one where a rule says so. Text that is not well-formed UTF-8 is refused
// by every text rule.

#include "base/DeploymentConfig.h"
#include "base/Json.h"
#include "base/Unicode.h"
#include "vocabulary/NavigationPolicy.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellomar::ToolsBridgePolicy {

// The bridge actions, in wire order (the order is also the ordinal).
enum class Action : std::uint8_t {
    status,
    checkForUpdates,
    openToolsFolder,
    launchElevations,
    installSketchUpPlugin,
    serverStatus,
    connectServer,
    revealProjectFolder,
    setBadge,
    notify,
    openWindow,
    recordingStatus,
    startRecording,
    stopRecording,
    discardRecording,
    readRecordingChunk,
    minutesStatus,
    minutesStart,
    minutesStop,
    minutesUpload,
    minutesDiscard,
    minutesListUnsent,
    minutesPermission,
    minutesOpenMicrophoneSettings,
    minutesSignOut,
    minutesWatch,
    minutesCallPromptContext,
    deviceCalendarEvents,
};

inline constexpr std::size_t actionCount = 28;
// Every action, in wire order.
extern const std::array<Action, actionCount> allActions;

// The wire name of an action: its case name exactly.
std::string_view wireName(Action action) noexcept;
// Exact, case-sensitive match against the 28 wire names.
std::optional<Action> actionFromWireName(std::string_view name) noexcept;

enum class RecordingMode : std::uint8_t {
    microphone, // the microphone alone
    callAudio,  // the microphone mixed with the system's audio output
};

inline constexpr std::array<RecordingMode, 2> allRecordingModes{RecordingMode::microphone, RecordingMode::callAudio};

// "microphone" or "callAudio".
std::string_view wireName(RecordingMode mode) noexcept;
// Exact, case-sensitive.
std::optional<RecordingMode> recordingModeFromWireName(std::string_view name) noexcept;

// Largest recording file, Minutes segment or uploaded part; also the largest chunk offset the page may ask for.
inline constexpr std::int64_t maxRecordingFileBytes = 50'000'000;
// Longest recording: four hours.
inline constexpr double maxRecordingDurationSeconds = 14'400;
// Largest chunk the page may read in one request (512 KiB).
inline constexpr int maxRecordingChunkBytes = 524'288;

// A validated "notify" request.
struct NotificationSpec {
    std::string title;      // trimmed, 1 to 120 characters, no control character
    std::string body;       // trimmed, 0 to 500 characters; tab and line feed allowed
    std::optional<Url> url; // the web-application page a click opens; none when no path was given

    bool operator==(const NotificationSpec&) const = default;
};

// A validated "readRecordingChunk" request; whether the offset lies inside the recording is the recorder's call.
struct RecordingChunkRequest {
    Uuid recordingID;
    std::int64_t offset = 0; // 0 to maxRecordingFileBytes
    int length = 0;          // 1 to maxRecordingChunkBytes

    bool operator==(const RecordingChunkRequest&) const = default;
};

// One bridge message: the action and its payload object.
struct Request {
    Action action;
    Json payload; // always an object

    bool operator==(const Request&) const = default;
};

// The frame may use the bridge: the main frame, on exactly the web application's HTTPS origin.
bool allowsFrame(const DeploymentConfig& config, bool isMainFrame, const std::optional<Url>& url);

// The page's own microphone request may go on to consent: a microphone-only request of the main frame on the
// web application's origin, whose security origin is "https", the application host and its port. The web view
// reports the scheme's default port as 0, which stands for 443.
bool allowsWebMediaCapture(const DeploymentConfig& config, bool isMainFrame, const std::optional<Url>& url,
                           std::string_view securityProtocol, std::string_view securityHost, int securityPort,
                           bool isMicrophoneOnly);

// {"action": one of the wire names, "payload": an object}; other keys are ignored.
std::optional<Request> request(const Json& body);

// "setBadge": absent "count" gives nothing, null gives 0, a whole number 0...9999 gives itself.
std::optional<int> badgeCount(const Json& payload);
// Nothing below 1, "99+" above 99, else the decimal count.
std::optional<std::string> badgeLabel(int count);

std::optional<NotificationSpec> notificationSpec(const DeploymentConfig& config, const Json& payload);

// "openWindow": no "path" (or null) opens the home page; a non-empty string is a web-application path.
std::optional<Url> windowURL(const DeploymentConfig& config, const Json& payload);

// "startRecording": no "mode" records the microphone; a string must be a mode's wire name.
std::optional<RecordingMode> recordingMode(const Json& payload);

// "recordingId": canonical UUID text in any letter case.
std::optional<Uuid> recordingID(const Json& payload);

// A whole number that is not a Boolean, finite and within [-2^63, 2^63), as its own 64-bit value.
// An absent member (a null pointer included), strings, Booleans, fractions, NaN and infinities give nothing.
std::optional<std::int64_t> strictInt64(json::JsonMember value);

std::optional<RecordingChunkRequest> recordingChunkRequest(const Json& payload);

// The lower-case canonical UUID text followed by ".m4a".
std::string recordingFileName(const Uuid& id);

} // namespace pellomar::ToolsBridgePolicy

#include "vocabulary/MinutesRequest.h" // IWYU pragma: export
