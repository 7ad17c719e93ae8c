/*
 * Turns untrusted-shaped page JSON into typed requests for the tool actions, and decides which
 * frames may send them. A message body goes through request(), which yields a known action and an
 * object payload; the payload then suits the parser of that action, such as badgeCount or
 * recordingChunkRequest. Each parser gives nullopt when a value breaks its rule, so a bad value is
 * refused and not clamped or shortened. The functions share only constant tables and limits, and
 * the origin and path decisions are left to NavigationPolicy.
 */
#include "vocabulary/ToolsBridgePolicy.h"

namespace pellomar::ToolsBridgePolicy {

namespace {

// Indexed by the ordinal of Action, so the order must match the enum exactly. A name too few still
// compiles and leaves an empty view at the end, while a swapped pair would make the page run the
// wrong action.
constexpr std::array<std::string_view, actionCount> actionNames{
    "status",
    "checkForUpdates",
    "openToolsFolder",
    "launchElevations",
    "installSketchUpPlugin",
    "serverStatus",
    "connectServer",
    "revealProjectFolder",
    "setBadge",
    "notify",
    "openWindow",
    "recordingStatus",
    "startRecording",
    "stopRecording",
    "discardRecording",
    "readRecordingChunk",
    "minutesStatus",
    "minutesStart",
    "minutesStop",
    "minutesUpload",
    "minutesDiscard",
    "minutesListUnsent",
    "minutesPermission",
    "minutesOpenMicrophoneSettings",
    "minutesSignOut",
    "minutesWatch",
    "minutesCallPromptContext",
    "deviceCalendarEvents",
};

constexpr std::array<std::string_view, 2> modeNames{"microphone", "callAudio"};

constexpr std::array<Action, actionCount> makeAllActions() {
    std::array<Action, actionCount> actions{};
    for (std::size_t i = 0; i < actionCount; ++i) actions[i] = static_cast<Action>(i);
    return actions;
}

constexpr int maxBadgeCount = 9'999;

constexpr std::size_t maxTitleBytes = 256;
constexpr std::size_t maxTitleCharacters = 120;
constexpr std::size_t maxBodyBytes = 1'024;
constexpr std::size_t maxBodyCharacters = 500;

// The web view reports the scheme's default port as 0.
bool isApplicationPort(const DeploymentConfig& config, int port) {
    // With appPort 443, both 443 and 0 pass; with appPort 8443, only 8443 does, because 0 stands
    // for the scheme's default and not for the configured port.
    if (port == config.appPort) return true;
    return port == 0 && config.appPort == 443;
}

} // namespace

const std::array<Action, actionCount> allActions = makeAllActions();

std::string_view wireName(Action action) noexcept {
    return actionNames[static_cast<std::size_t>(action)];
}

std::optional<Action> actionFromWireName(std::string_view name) noexcept {
    for (std::size_t i = 0; i < actionCount; ++i) {
        if (actionNames[i] == name) return static_cast<Action>(i);
    }
    return std::nullopt;
}

std::string_view wireName(RecordingMode mode) noexcept {
    // The mode is used as an index without a range check, so it must be one of the enumerators.
    return modeNames[static_cast<std::size_t>(mode)];
}

std::optional<RecordingMode> recordingModeFromWireName(std::string_view name) noexcept {
    for (RecordingMode mode : allRecordingModes) {
        if (wireName(mode) == name) return mode;
    }
    return std::nullopt;
}

bool allowsFrame(const DeploymentConfig& config, bool isMainFrame, const std::optional<Url>& url) {
    return isMainFrame && NavigationPolicy::isBridgeOrigin(config, url);
}

bool allowsWebMediaCapture(const DeploymentConfig& config, bool isMainFrame, const std::optional<Url>& url,
                           std::string_view securityProtocol, std::string_view securityHost, int securityPort,
                           bool isMicrophoneOnly) {
    // Every test here must hold: the frame's URL and the security origin are checked separately,
    // and a match of one does not make up for the other.
    if (!isMainFrame || !isMicrophoneOnly) return false;
    if (!NavigationPolicy::isBridgeOrigin(config, url)) return false;
    if (securityProtocol != "https") return false;
    if (securityHost != config.appHost) return false;
    return isApplicationPort(config, securityPort);
}

std::optional<Request> request(const Json& body) {
    if (!body.is_object()) return std::nullopt;
    const auto action = json::member(body, "action");
    const auto payload = json::member(body, "payload");
    // The string check has to come before get_ref below, which throws when the value has another
    // type.
    if (!json::isString(action) || !payload.hasValue() || !payload->is_object()) return std::nullopt;
    const auto parsed = actionFromWireName(action->get_ref<const std::string&>());
    if (!parsed) return std::nullopt;
    return Request{*parsed, *payload};
}

std::optional<int> badgeCount(const Json& payload) {
    const auto count = json::member(payload, "count");
    if (count.isAbsent()) return std::nullopt;
    // Null is a valid request for no badge: it becomes 0, for which badgeLabel gives no text. An
    // absent key is refused instead.
    if (count.isNull()) return 0;
    const auto whole = strictInt64(count);
    // The range is checked on the 64-bit value, before the cast to int can lose anything; 9,999
    // passes and 10,000 is refused.
    if (!whole || *whole < 0 || *whole > maxBadgeCount) return std::nullopt;
    return static_cast<int>(*whole);
}

std::optional<std::string> badgeLabel(int count) {
    if (count < 1) return std::nullopt;
    if (count > 99) return std::string("99+");
    return std::to_string(count);
}

std::optional<NotificationSpec> notificationSpec(const DeploymentConfig& config, const Json& payload) {
    const auto title = json::asString(json::member(payload, "title"));
    if (!title) return std::nullopt;
    // Byte and control-character limits apply to the text as sent; the character limit to the trimmed text.
    if (title->size() > maxTitleBytes || !unicode::isValidUtf8(*title) || unicode::containsCc(*title)) {
        return std::nullopt;
    }
    NotificationSpec spec;
    spec.title = unicode::trimWhitespaceAndNewlines(*title);
    // A title of spaces alone is empty once trimmed and is refused; a body that trims to nothing
    // is accepted.
    if (spec.title.empty() || unicode::graphemeCount(spec.title) > maxTitleCharacters) return std::nullopt;

    const auto body = json::member(payload, "body");
    if (body.hasValue()) {
        const auto text = json::asString(body);
        if (!text || text->size() > maxBodyBytes || !unicode::isValidUtf8(*text) ||
            unicode::containsCc(*text, U"\t\n")) {
            return std::nullopt;
        }
        spec.body = unicode::trimWhitespaceAndNewlines(*text);
        if (unicode::graphemeCount(spec.body) > maxBodyCharacters) return std::nullopt;
    }

    const auto path = json::member(payload, "path");
    if (path.hasValue()) {
        const auto text = json::asString(path);
        if (!text || text->empty()) return std::nullopt;
        spec.url = NavigationPolicy::studioURLFromPath(config, *text);
        // A path that gives no URL refuses the whole notification, rather than showing one without
        // its link.
        if (!spec.url) return std::nullopt;
    }
    return spec;
}

std::optional<Url> windowURL(const DeploymentConfig& config, const Json& payload) {
    const auto path = json::member(payload, "path");
    if (!path.hasValue()) return NavigationPolicy::home(config);
    const auto text = json::asString(path);
    if (!text || text->empty()) return std::nullopt;
    return NavigationPolicy::studioURLFromPath(config, *text);
}

std::optional<RecordingMode> recordingMode(const Json& payload) {
    const auto mode = json::member(payload, "mode");
    // Only a missing key selects the default; a null mode goes on to the string check.
    if (mode.isAbsent()) return RecordingMode::microphone;
    const auto text = json::asString(mode);
    if (!text) return std::nullopt;
    return recordingModeFromWireName(*text);
}

std::optional<Uuid> recordingID(const Json& payload) {
    const auto text = json::asString(json::member(payload, "recordingId"));
    if (!text) return std::nullopt;
    return Uuid::parse(*text);
}

std::optional<std::int64_t> strictInt64(json::JsonMember value) {
    return json::asInt64(value);
}

std::optional<RecordingChunkRequest> recordingChunkRequest(const Json& payload) {
    const auto id = recordingID(payload);
    if (!id) return std::nullopt;
    const auto offset = strictInt64(json::member(payload, "offset"));
    // The upper bound is inclusive, and offset and length are limited separately: offset
    // 50,000,000 with length 1 passes here.
    if (!offset || *offset < 0 || *offset > maxRecordingFileBytes) return std::nullopt;
    const auto length = strictInt64(json::member(payload, "length"));
    if (!length || *length < 1 || *length > maxRecordingChunkBytes) return std::nullopt;
    return RecordingChunkRequest{*id, *offset, static_cast<int>(*length)};
}

std::string recordingFileName(const Uuid& id) {
    // Built from the parsed id and not from the page's text, so two spellings of one id that
    // differ in letter case name the same file.
    return id.lowercased() + ".m4a";
}

} // namespace pellomar::ToolsBridgePolicy
