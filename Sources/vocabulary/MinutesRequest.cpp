/*
 * Turns the JSON payload of a Minutes action into a typed MinutesRequest, or into nothing as soon
 * as one rule fails; no partial request is returned. minutesRequest() checks that the payload is
 * an object, then picks a parser by action. The parsers check which keys are present, read each
 * value and pass it to the shared validators, and the MinutesRequest factories pair the result
 * with its kind. Meeting dates go through an ICU formatter built afresh for each use, so no state
 * is shared between calls.
 */
#include "vocabulary/MinutesRequest.h"

#include "base/Unicode.h"

#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/parsepos.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <unordered_set>

namespace pellomar::ToolsBridgePolicy {

namespace {

// The limits count different things: ASCII characters for codes and note ids, UTF-16 units for
// titles, grapheme clusters for project names and bytes for endpoints.
constexpr std::size_t maxProjectCodeLength = 64;
constexpr std::size_t maxNoteIDLength = 128;
constexpr std::size_t maxTitleUtf16Units = 200;
constexpr std::size_t maxProjectNameCharacters = 200;
constexpr std::size_t maxEndpointBytes = 2'048;

// Written as plain ranges so that the locale has no say and bytes outside ASCII match nothing.
bool isIdentifierCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool isIdentifier(std::string_view text, std::size_t maxLength) {
    return !text.empty() && text.size() <= maxLength && std::ranges::all_of(text, isIdentifierCharacter);
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Four digits, "-", two digits, "-", two digits: nothing more, nothing less.
bool hasMeetingDateShape(std::string_view text) {
    // The length is tested first, which keeps the fixed indexes here and in the loop within the
    // text.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (!isDigit(text[i])) return false;
    }
    return true;
}

// Every key of the object is one of `allowed`.
bool hasOnlyKeys(const Json& object, std::initializer_list<std::string_view> allowed) {
    // Only unexpected keys fail here; a missing key, or an empty object, passes and is left to the
    // caller.
    for (const auto& [key, value] : object.items()) {
        if (std::ranges::find(allowed, std::string_view(key)) == allowed.end()) return false;
    }
    return true;
}

// The shape test comes first, so badly shaped text is refused without building an ICU formatter.
bool isMeetingDate(std::string_view text) {
    if (!hasMeetingDateShape(text)) return false;
    // Formatting the parsed day must give the same text back, so dates the calendar lacks fail.
    return minutesDateFormatter().readsBackUnchanged(text);
}

std::optional<MinutesStart> parseStart(const Json& payload) {
    // Two of the three keys are optional, so the number of keys proves nothing here and the names
    // themselves are checked.
    if (!hasOnlyKeys(payload, {"projectCode", "targetNoteId", "meetingDate"})) return std::nullopt;

    MinutesStart start;
    // This key has no branch that skips it: unless it reads as a string that passes the rule, the
    // whole start is refused.
    const auto projectCode = json::asString(json::member(payload, "projectCode"));
    if (!projectCode || !validMinutesProject(*projectCode)) return std::nullopt;
    start.projectCode = *projectCode;

    // A null note id reads as absent.
    const auto noteID = json::member(payload, "targetNoteId");
    if (noteID.hasValue()) {
        const auto text = json::asString(noteID);
        if (!text || !validMinutesNoteID(*text)) return std::nullopt;
        start.targetNoteId = *text;
    }

    // Unlike the note id, a null date is refused.
    const auto meetingDate = json::member(payload, "meetingDate");
    if (!meetingDate.isAbsent()) {
        const auto text = json::asString(meetingDate);
        if (!text || !isMeetingDate(*text)) return std::nullopt;
        start.meetingDate = *text;
    }
    return start;
}

std::optional<CallPromptProject> parseProject(const Json& entry) {
    // Exactly two entries, both of which must then be read by name, leaves no room for an unknown
    // key. The other parsers with a size test rely on the same reasoning.
    if (!entry.is_object() || entry.size() != 2) return std::nullopt;
    const auto code = json::asString(json::member(entry, "code"));
    const auto name = json::asString(json::member(entry, "name"));
    if (!code || !name || !validMinutesProject(*code)) return std::nullopt;
    // UTF-8 validity is tested before the character scan and the grapheme count, so both work on
    // well-formed text. A letter with combining marks counts as one character.
    if (name->empty() || !unicode::isValidUtf8(*name) || unicode::containsCcOrCf(*name) ||
        unicode::graphemeCount(*name) > maxProjectNameCharacters) {
        return std::nullopt;
    }
    return CallPromptProject{*code, *name};
}

std::optional<CallPromptContextRequest> parseCallPromptContext(const Json& payload) {
    if (payload.size() != 2) return std::nullopt;
    const auto enabled = json::asBool(json::member(payload, "enabled"));
    const auto projects = json::member(payload, "projects");
    // The project list is required even when enabled is false; an empty array will do.
    if (!enabled || !projects.hasValue() || !projects->is_array()) return std::nullopt;
    // The cap applies to the list as sent, before duplicates are dropped: 1,001 entries with one
    // shared code are refused, although they would leave a single project.
    if (projects->size() > maxCallPromptProjects) return std::nullopt;

    CallPromptContextRequest context;
    context.enabled = *enabled;
    std::unordered_set<std::string> seenCodes;
    for (const Json& entry : *projects) {
        auto project = parseProject(entry);
        // One bad entry refuses the whole context rather than being dropped from it.
        if (!project) return std::nullopt;
        // The first entry of each code wins; later ones are still checked above.
        if (!seenCodes.insert(project->code).second) continue;
        // The set holds its own copy of the code, so moving the project out does not disturb the
        // duplicate check.
        context.projects.push_back(std::move(*project));
    }
    return context;
}

std::optional<MinutesRequest> parseUpload(const DeploymentConfig& config, const Json& payload) {
    if (payload.size() != 2) return std::nullopt;
    const auto localID = minutesLocalID(json::member(payload, "localId"));
    const auto endpointText = json::asString(json::member(payload, "endpointUrl"));
    if (!localID || !endpointText) return std::nullopt;
    auto endpoint = minutesEndpoint(config, *endpointText);
    if (!endpoint) return std::nullopt;
    return MinutesRequest::upload(*localID, std::move(*endpoint));
}

std::optional<MinutesRequest> parseDiscard(const Json& payload) {
    if (payload.size() != 1) return std::nullopt;
    const auto localID = minutesLocalID(json::member(payload, "localId"));
    if (!localID) return std::nullopt;
    return MinutesRequest::discard(*localID);
}

std::optional<MinutesRequest> withoutPayload(const Json& payload, MinutesRequest::Kind kind) {
    if (!payload.empty()) return std::nullopt;
    return MinutesRequest::withoutPayload(kind);
}

std::optional<std::chrono::system_clock::time_point> fromUDate(UDate milliseconds) {
    using Clock = std::chrono::system_clock;
    // The clock's largest duration in milliseconds, about 9.22e12 if the clock ticks in
    // nanoseconds. As a double it may be rounded up, which is why the test below refuses the limit
    // itself; its negated form also refuses NaN.
    const auto limit = std::chrono::duration<double, std::milli>(Clock::duration::max()).count();
    // Checked against the clock's range first: converting a larger value would overflow.
    if (!(milliseconds > -limit && milliseconds < limit)) return std::nullopt;
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(milliseconds)));
}

UDate toUDate(std::chrono::system_clock::time_point time) {
    return std::chrono::duration<double, std::milli>(time.time_since_epoch()).count();
}

} // namespace

// MARK: MinutesRequest

MinutesRequest MinutesRequest::start(MinutesStart start) {
    return MinutesRequest(Kind::start, std::move(start));
}

MinutesRequest MinutesRequest::callPromptContext(CallPromptContextRequest context) {
    return MinutesRequest(Kind::callPromptContext, std::move(context));
}

MinutesRequest MinutesRequest::discard(Uuid localID) {
    return MinutesRequest(Kind::discard, localID);
}

MinutesRequest MinutesRequest::upload(Uuid localID, MinutesEndpoint endpoint) {
    return MinutesRequest(Kind::upload, Upload{localID, std::move(endpoint)});
}

MinutesRequest MinutesRequest::withoutPayload(Kind kind) {
    // A new kind that carries a payload must join this list, or the default branch would build it
    // with an empty payload and its accessor would throw later.
    switch (kind) {
    case Kind::start:
    case Kind::callPromptContext:
    case Kind::discard:
    case Kind::upload:
        throw std::invalid_argument("this Minutes request kind carries a payload");
    default:
        return MinutesRequest(kind, std::monostate{});
    }
}

const MinutesStart& MinutesRequest::startRequest() const {
    return std::get<MinutesStart>(payload_);
}

const CallPromptContextRequest& MinutesRequest::contextRequest() const {
    return std::get<CallPromptContextRequest>(payload_);
}

const Uuid& MinutesRequest::localID() const {
    // Two kinds carry an id in different variant alternatives. Upload is tried first; for anything
    // but a discard, the get below then throws.
    if (const auto* upload = std::get_if<Upload>(&payload_)) return upload->localID;
    return std::get<Uuid>(payload_);
}

const MinutesEndpoint& MinutesRequest::endpoint() const {
    return std::get<Upload>(payload_).endpoint;
}

// MARK: MinutesDateFormatter

struct MinutesDateFormatter::Impl {
    std::unique_ptr<icu::SimpleDateFormat> format;

    std::string string(UDate date) const {
        icu::UnicodeString text;
        format->format(date, text);
        std::string result;
        text.toUTF8String(result);
        return result;
    }

    std::optional<UDate> parse(std::string_view text) const {
        const auto unicodeText = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
        icu::ParsePosition position(0);
        const UDate parsed = format->parse(unicodeText, position);
        // ICU may stop before the end of the text without reporting an error, so the end position
        // is compared too. With "2024-03-05x" it stops at 10 of 11 units, and the text is refused.
        if (position.getErrorIndex() != -1 || position.getIndex() != unicodeText.length()) return std::nullopt;
        return parsed;
    }
};

MinutesDateFormatter::MinutesDateFormatter() : impl_(std::make_unique<Impl>()) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale("en_US_POSIX");
    auto format = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString(u"yyyy-MM-dd"), locale, status);
    auto calendar = std::make_unique<icu::GregorianCalendar>(locale, status);
    // ICU constructors do nothing once status holds a failure, so this one check covers both the
    // format and the calendar.
    if (U_FAILURE(status)) throw std::logic_error("ICU cannot build the Minutes date format");
    // An unknown zone leaves the calendar's default zone in place.
    const std::unique_ptr<icu::TimeZone> london(icu::TimeZone::createTimeZone(u"Europe/London"));
    if (london && *london != icu::TimeZone::getUnknown()) calendar->setTimeZone(*london);
    // The format takes ownership of the calendar, hence release(); the zone set on it decides
    // where a day begins and ends.
    format->adoptCalendar(calendar.release());
    // Must follow adoptCalendar, because strictness is also kept in the calendar and a new one is
    // lenient. A lenient calendar would read "2023-02-29" as 1 March instead of refusing it.
    format->setLenient(false);
    impl_->format = std::move(format);
}

MinutesDateFormatter::~MinutesDateFormatter() = default;
MinutesDateFormatter::MinutesDateFormatter(MinutesDateFormatter&&) noexcept = default;
MinutesDateFormatter& MinutesDateFormatter::operator=(MinutesDateFormatter&&) noexcept = default;

std::string MinutesDateFormatter::string(std::chrono::system_clock::time_point time) const {
    return impl_->string(toUDate(time));
}

std::optional<std::chrono::system_clock::time_point> MinutesDateFormatter::date(std::string_view text) const {
    const auto parsed = impl_->parse(text);
    if (!parsed) return std::nullopt;
    return fromUDate(*parsed);
}

// Works on ICU's own time value and skips fromUDate, so a year such as 9999 is judged by the
// calendar and not by the clock's range. Text that parses but would be written differently, such
// as a month without its leading zero, fails the comparison.
bool MinutesDateFormatter::readsBackUnchanged(std::string_view text) const {
    const auto parsed = impl_->parse(text);
    return parsed && impl_->string(*parsed) == text;
}

MinutesDateFormatter minutesDateFormatter() {
    return MinutesDateFormatter();
}

// MARK: Rules

bool isMinutesAction(Action action) noexcept {
    return wireName(action).starts_with("minutes");
}

std::optional<MinutesRequest> minutesRequest(const DeploymentConfig& config, Action action, const Json& payload) {
    // The parsers count keys without checking the type again. Without this test an empty array
    // would pass as the empty payload of an action such as minutesStatus.
    if (!payload.is_object()) return std::nullopt;
    using Kind = MinutesRequest::Kind;
    switch (action) {
    case Action::minutesStart: {
        auto start = parseStart(payload);
        if (!start) return std::nullopt;
        return MinutesRequest::start(std::move(*start));
    }
    case Action::minutesUpload:
        return parseUpload(config, payload);
    case Action::minutesDiscard:
        return parseDiscard(payload);
    case Action::minutesCallPromptContext: {
        auto context = parseCallPromptContext(payload);
        if (!context) return std::nullopt;
        return MinutesRequest::callPromptContext(std::move(*context));
    }
    case Action::minutesStatus:
        return withoutPayload(payload, Kind::status);
    case Action::minutesStop:
        return withoutPayload(payload, Kind::stop);
    case Action::minutesListUnsent:
        return withoutPayload(payload, Kind::listUnsent);
    case Action::minutesPermission:
        return withoutPayload(payload, Kind::permission);
    case Action::minutesOpenMicrophoneSettings:
        return withoutPayload(payload, Kind::openMicrophoneSettings);
    case Action::minutesSignOut:
        return withoutPayload(payload, Kind::signOut);
    case Action::minutesWatch:
        return withoutPayload(payload, Kind::watch);
    // A new Minutes action needs its own case above: isMinutesAction() would accept it by its
    // name, but here it would give nothing.
    default:
        return std::nullopt;
    }
}

bool validMinutesProject(std::string_view code) {
    return isIdentifier(code, maxProjectCodeLength);
}

bool validMinutesNoteID(std::string_view noteID) {
    return isIdentifier(noteID, maxNoteIDLength);
}

// A character outside the basic plane takes two UTF-16 units, so 100 such emoji fill the limit and
// one more is refused.
bool validMinutesTitle(std::string_view title) {
    return unicode::isValidUtf8(title) && unicode::utf16Length(title) <= maxTitleUtf16Units &&
           !unicode::containsCcOrCf(title);
}

std::optional<Uuid> minutesLocalID(json::JsonMember value) {
    const auto text = json::asString(value);
    if (!text) return std::nullopt;
    return minutesLocalID(*text);
}

std::optional<Uuid> minutesLocalID(std::string_view text) {
    return Uuid::parseLowercase(text);
}

std::optional<MinutesEndpoint> minutesEndpoint(const DeploymentConfig& config, std::string_view text) {
    // Bounds the work: longer text is refused before it is parsed.
    if (text.size() > maxEndpointBytes) return std::nullopt;
    auto url = Url::parse(text);
    if (!url) return std::nullopt;
    if (url->scheme() != "https") return std::nullopt;

    if (url->percentEncodedFragment()) return std::nullopt;
    // The host as written (before any decoding) and as parsed must both be the application host.
    const auto authority = NavigationPolicy::authorityText(url->text());
    if (!authority) return std::nullopt;
    // The cut at the first ":" drops a port; without one, the whole authority stays. Text like
    // "name:word@host" yields "name", so the written host alone does not settle it and the parsed
    // host must match as well. Both are compared byte for byte.
    const auto writtenHost = authority->substr(0, authority->find(':'));
    if (writtenHost != config.appHost || url->host() != config.appHost) return std::nullopt;
    // No user information, and the port of the application's origin.
    if (!NavigationPolicy::isBridgeOrigin(config, url)) return std::nullopt;

    // "/api/projects/AB-1/minutes/recordings" splits into six pieces, the first empty, with the
    // code at index 3. A trailing slash makes seven and is refused. The identifier rule has no
    // "%", so a percent-encoded code fails; comparing the rebuilt path then checks the remaining
    // pieces.
    const auto pieces = unicode::splitKeepingEmpty(url->percentEncodedPath(), '/');
    if (pieces.size() != 6 || !validMinutesProject(pieces[3])) return std::nullopt;
    const std::string code(pieces[3]);
    if (url->percentEncodedPath() != "/api/projects/" + code + "/minutes/recordings") return std::nullopt;

    // A missing query is accepted, but one that is present must hold exactly one item, named
    // "title" and with a value. Repeating the title is refused.
    if (url->percentEncodedQuery()) {
        const auto items = url->queryItems();
        if (!items || items->size() != 1) return std::nullopt;
        const auto& item = items->front();
        if (item.name != "title" || !item.value || !validMinutesTitle(*item.value)) return std::nullopt;
    }
    return MinutesEndpoint{code, std::move(*url)};
}

} // namespace pellomar::ToolsBridgePolicy
