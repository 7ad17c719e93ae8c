// libFuzzer target for the page request rules: nothing crashes, and everything a parser accepts passes the
// rules again when re-checked from the outside.
//
// Input: the first byte picks the road. 0: the rest is the text of a Minutes upload endpoint. Otherwise the rest
// is a bridge message as JSON text, turned into page values (every number a double; the strings "NaN", "Inf"
// and "-Inf" become those numbers, which JSON text cannot carry).

#include "vocabulary/ToolsBridgePolicy.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <unordered_set>

namespace {

using namespace pellomar;
namespace Policy = ToolsBridgePolicy;

// Aborts in any build, unlike assert, which NDEBUG removes. libFuzzer reports the abort as a crash
// and keeps the input.
void require(bool condition) {
    if (!condition) std::abort();
}

DeploymentConfig config() {
    DeploymentConfig value;
    value.appHost = "studio.example";
    // 443 is the default HTTPS port, which is why checkEndpoint takes the origin both with and
    // without it.
    value.appPort = 443;
    value.gatewayHost = "gateway.example";
    value.signInHost = "login.studio.example";
    value.lookalikeHost = "xn--stdio-kva.example";
    return value;
}

// Rebuilds the value recursively. Booleans and null fall through to the last line unchanged, and
// object keys stay as they are, even a key spelled "NaN".
Json toPageValue(const Json& value) {
    // Integers become doubles as well, so 7 turns into 7.0 and whole numbers beyond 2^53 may be
    // rounded, as they are in a page.
    if (value.is_number()) return Json(value.get<double>());
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text == "NaN") return Json(std::numeric_limits<double>::quiet_NaN());
        if (text == "Inf") return Json(std::numeric_limits<double>::infinity());
        if (text == "-Inf") return Json(-std::numeric_limits<double>::infinity());
        return value;
    }
    if (value.is_array()) {
        Json list = Json::array();
        for (const auto& element : value) list.push_back(toPageValue(element));
        return list;
    }
    if (value.is_object()) {
        Json object = Json::object();
        for (const auto& [key, element] : value.items()) object[key] = toPageValue(element);
        return object;
    }
    return value;
}

// A check of its own, made byte by byte on ASCII ranges. It does not depend on the locale, and any
// byte of a non-ASCII character fails it.
bool isIdentifier(const std::string& text, std::size_t maxLength) {
    if (text.empty() || text.size() > maxLength) return false;
    for (char c : text) {
        const bool letterOrDigit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!letterOrDigit && c != '_' && c != '-') return false;
    }
    return true;
}

// Serves both roads: the bare endpoint text and the endpointUrl of an upload message.
void checkEndpoint(const DeploymentConfig& deployment, const std::string& text, const Policy::MinutesEndpoint& endpoint) {
    require(text.size() <= 2048);
    // The components must give back the very text that came in, so a parser that quietly
    // normalises its input is caught.
    require(endpoint.components.text() == text);
    require(isIdentifier(endpoint.projectCode, 64));
    require(NavigationPolicy::isBridgeOrigin(deployment, endpoint.components));
    require(!endpoint.components.user() && !endpoint.components.password());
    require(!endpoint.components.percentEncodedFragment());
    // The path is compared in its encoded form, so an escaped spelling of the same path does not
    // match. For project P-1 it has to be exactly /api/projects/P-1/minutes/recordings.
    require(endpoint.components.percentEncodedPath() == "/api/projects/" + endpoint.projectCode + "/minutes/recordings");
    const std::string prefix = "https://" + deployment.appHost;
    require(text.starts_with(prefix + "/") || text.starts_with(prefix + ":443/"));
    if (endpoint.components.percentEncodedQuery()) {
        const auto items = endpoint.components.queryItems();
        // The order counts: front() is reached only once the list is known to hold one item. A
        // title without a value fails, while an empty value passes.
        require(items && items->size() == 1 && items->front().name == "title" && items->front().value);
        const std::string& title = *items->front().value;
        // The limit is in UTF-16 units of the decoded title, so a character above U+FFFF counts
        // twice and 100 of them fill it.
        require(unicode::isValidUtf8(title) && unicode::utf16Length(title) <= 200 && !unicode::containsCcOrCf(title));
    }
    // Parsing is a pure function of the text.
    require(Policy::minutesEndpoint(deployment, text) == endpoint);
}

// Compares the accepted request with the payload it came from, so a value that was altered or made
// up on the way shows as well as one that breaks a rule.
void checkMinutes(const DeploymentConfig& deployment, const Json& payload, const Policy::MinutesRequest& request) {
    using Kind = Policy::MinutesRequest::Kind;
    switch (request.kind()) {
    case Kind::start: {
        const auto& start = request.startRequest();
        require(isIdentifier(start.projectCode, 64));
        require(payload.at("projectCode") == start.projectCode);
        if (start.targetNoteId) require(isIdentifier(*start.targetNoteId, 128));
        if (start.meetingDate) {
            require(start.meetingDate->size() == 10);
            // The length alone would let 2024-99-99 through; reading the date back unchanged is
            // the stronger test.
            require(Policy::minutesDateFormatter().readsBackUnchanged(*start.meetingDate));
        }
        // A start request with any further key should have been refused as a whole, not accepted
        // with the key ignored.
        for (const auto& [key, value] : payload.items()) {
            require(key == "projectCode" || key == "targetNoteId" || key == "meetingDate");
        }
        break;
    }
    case Kind::callPromptContext: {
        const auto& context = request.contextRequest();
        require(payload.size() == 2 && payload.at("enabled").is_boolean());
        require(context.enabled == payload.at("enabled").get<bool>());
        // The accepted list may be shorter than the posted one but not longer, so entries can be
        // dropped and none invented.
        require(context.projects.size() <= 1000 && context.projects.size() <= payload.at("projects").size());
        std::unordered_set<std::string> codes;
        for (const auto& project : context.projects) {
            // insert reports false for a code already seen, so two accepted projects with one code
            // abort.
            require(codes.insert(project.code).second);
            require(isIdentifier(project.code, 64));
            require(!project.name.empty() && unicode::isValidUtf8(project.name));
            require(!unicode::containsCcOrCf(project.name) && unicode::graphemeCount(project.name) <= 200);
        }
        break;
    }
    case Kind::discard:
        // The comparison is with the lowercase form, so an accepted localId must have been posted
        // in lowercase.
        require(payload.size() == 1 && payload.at("localId") == request.localID().lowercased());
        break;
    case Kind::upload: {
        require(payload.size() == 2 && payload.at("localId") == request.localID().lowercased());
        const auto& text = payload.at("endpointUrl").get_ref<const std::string&>();
        checkEndpoint(deployment, text, request.endpoint());
        break;
    }
    default:
        // The kinds not named above carry no data, so a payload with any key at all should have
        // been refused.
        require(payload.empty());
        break;
    }
}

// Runs all the tool parsers on one payload whatever its action. A refusal is a fine answer; what
// is accepted must keep within the limits.
void checkToolPayload(const DeploymentConfig& deployment, const Json& payload) {
    if (const auto count = Policy::badgeCount(payload)) require(*count >= 0 && *count <= 9999);
    if (const auto spec = Policy::notificationSpec(deployment, payload)) {
        require(!spec->title.empty() && unicode::graphemeCount(spec->title) <= 120 && !unicode::containsCc(spec->title));
        // Unlike the title, the body may be empty and may hold tabs and line feeds.
        require(unicode::graphemeCount(spec->body) <= 500 && !unicode::containsCc(spec->body, U"\t\n"));
        if (spec->url) require(NavigationPolicy::isBridgeOrigin(deployment, spec->url));
    }
    if (const auto url = Policy::windowURL(deployment, payload)) require(NavigationPolicy::isBridgeOrigin(deployment, url));
    if (const auto chunk = Policy::recordingChunkRequest(payload)) {
        // The offset may equal the file limit, whereas a chunk has at least one byte.
        require(chunk->offset >= 0 && chunk->offset <= Policy::maxRecordingFileBytes);
        require(chunk->length >= 1 && chunk->length <= Policy::maxRecordingChunkBytes);
        require(Policy::recordingFileName(chunk->recordingID).size() == 40);
    }
    // The result is dropped: this call tests just that the parser survives the payload.
    Policy::recordingMode(payload);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // Built at the first input and shared by the later ones, which cannot change it.
    static const DeploymentConfig deployment = config();
    // Built from a length, so zero bytes inside the input are kept; an input of one byte gives an
    // empty text.
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    if (data[0] == 0) {
        if (const auto endpoint = Policy::minutesEndpoint(deployment, text)) checkEndpoint(deployment, text, *endpoint);
        return 0;
    }

    const auto parsed = json::parse(text, 1 << 20, 32);
    if (!parsed) return 0;
    const Json body = toPageValue(*parsed.value);
    const auto request = Policy::request(body);
    if (!request) return 0;
    require(request->payload.is_object());
    // The action must map back to the very word in the message, which catches two words read as
    // the same action.
    require(Policy::wireName(request->action) == body.at("action").get_ref<const std::string&>());

    if (Policy::isMinutesAction(request->action)) {
        if (const auto minutes = Policy::minutesRequest(deployment, request->action, request->payload)) {
            checkMinutes(deployment, request->payload, *minutes);
        }
    } else {
        // The Minutes parser must refuse an action that is not its own, however well the payload
        // would fit.
        require(!Policy::minutesRequest(deployment, request->action, request->payload));
        checkToolPayload(deployment, request->payload);
    }
    return 0;
}
