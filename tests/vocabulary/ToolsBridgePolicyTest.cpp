/*
 * Checks how the bridge policy turns a page's JSON message into typed requests, and which frames
 * may send one or capture sound. A message first goes through the shape and action checks; the
 * payload rules for badges, notifications, windows and recordings are then tested on small JSON
 * objects of their own. Most tests walk a table of inputs with expected results, where an empty
 * optional means that the input is refused or, for the badge label, that nothing is shown. The
 * helpers at the top build fresh values on each call, so the tests share no mutable state and can
 * run in any order.
 */
#include "vocabulary/ToolsBridgePolicy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace pellomar {
namespace {

namespace Policy = ToolsBridgePolicy;
using Policy::Action;
using Policy::RecordingMode;

DeploymentConfig releaseConfig() {
    DeploymentConfig config;
    config.appHost = "studio.example";
    config.appPort = 443;
    config.gatewayHost = "gateway.example";
    config.signInHost = "login.studio.example";
    return config;
}

// Changes only the app's host and port, so the gateway and sign-in hosts stay those of the release
// configuration. The port is not the https default and therefore has to appear in the origin.
DeploymentConfig developmentConfig() {
    DeploymentConfig config = releaseConfig();
    config.appHost = "localhost";
    config.appPort = 8443;
    return config;
}

// Page numbers always arrive as doubles.
Json number(double value) {
    // The parameter type does the work: number(3) stores the double 3.0, whereas a plain 3 in a
    // Json initializer stores an integer.
    return Json(value);
}

// Keeps the optional from the parser, because the gates take an optional URL and must also cope
// with an absent one.
std::optional<Url> url(std::string_view text) {
    return Url::parse(text);
}

// The count is in pieces, not bytes: 86 euro signs of three bytes each make 258 bytes.
std::string repeated(std::string_view piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

// NaN compares false with everything, so a range check written as "below the minimum or above the
// maximum" would let it through. The number rules need a case for it beside the infinities.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Ties three things together for each action: its place in the list, its enum value and its wire
// name. Adding an action means adding its name here at the same position, or the size check or the
// loop fails.
TEST(ToolsBridgePolicyActions, WireNamesAreExactAndInWireOrder) {
    const std::vector<std::string_view> expected{
        "status", "checkForUpdates", "openToolsFolder", "launchElevations", "installSketchUpPlugin",
        "serverStatus", "connectServer", "revealProjectFolder", "setBadge", "notify", "openWindow",
        "recordingStatus", "startRecording", "stopRecording", "discardRecording", "readRecordingChunk",
        "minutesStatus", "minutesStart", "minutesStop", "minutesUpload", "minutesDiscard", "minutesListUnsent",
        "minutesPermission", "minutesOpenMicrophoneSettings", "minutesSignOut", "minutesWatch",
        "minutesCallPromptContext", "deviceCalendarEvents"};
    // This has to be fatal, since the loop below indexes allActions with positions taken from the
    // expected list.
    ASSERT_EQ(Policy::allActions.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Action action = Policy::allActions[i];
        // For example, "setBadge" stands at index 8, so the enum value of setBadge must be 8 as
        // well.
        EXPECT_EQ(static_cast<std::size_t>(action), i);
        EXPECT_EQ(Policy::wireName(action), expected[i]);
        EXPECT_EQ(Policy::actionFromWireName(expected[i]), action);
    }
    // Near misses: other letter case, a trailing space, the empty string and a mere prefix. The
    // lookup neither trims nor folds case.
    for (std::string_view other : {"Status", "STATUS", "status ", "", "minutes", "setbadge"}) {
        EXPECT_FALSE(Policy::actionFromWireName(other)) << other;
    }
}

TEST(ToolsBridgePolicyActions, RecordingModesMatchExactly) {
    EXPECT_EQ(Policy::recordingModeFromWireName("microphone"), RecordingMode::microphone);
    EXPECT_EQ(Policy::recordingModeFromWireName("callAudio"), RecordingMode::callAudio);
    EXPECT_FALSE(Policy::recordingModeFromWireName("CallAudio"));
    EXPECT_FALSE(Policy::recordingModeFromWireName("Microphone"));
}

TEST(ToolsBridgePolicyRequest, ShapeOfMessage) {
    // The extra member "x" is ignored, not refused, and the payload comes through unchanged for
    // the rule of the action to read.
    const auto parsed = Policy::request(Json{{"action", "setBadge"}, {"payload", {{"count", 1.0}}}, {"x", 1}});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->action, Action::setBadge);
    EXPECT_EQ(parsed->payload, (Json{{"count", 1.0}}));

    // The payload must be present and must be an object, even for an action such as status that is
    // sent here with nothing in it. Null, an array and the text "{}" are no substitutes, and a
    // missing payload is not filled in.
    const std::vector<Json> refused{
        Json{{"action", "status"}, {"payload", Json::array()}},
        Json{{"action", "Status"}, {"payload", Json::object()}},
        Json{{"action", "status"}},
        Json{{"action", "status"}, {"payload", nullptr}},
        Json{{"action", "status"}, {"payload", "{}"}},
        Json{{"action", 0.0}, {"payload", Json::object()}},
        Json{{"payload", Json::object()}},
        Json::array({"status", Json::object()}),
        Json("status"),
        Json(),
    };
    for (const Json& body : refused) EXPECT_FALSE(Policy::request(body)) << json::dump(body);
}

// A null count means zero, while a missing count is refused, so a page has to clear the badge
// explicitly. Otherwise only whole numbers from 0 to 9999 pass.
TEST(ToolsBridgePolicyBadge, CountBoundaries) {
    struct Case {
        Json payload;
        std::optional<int> expected;
    };
    // 9999.5 lies between the largest accepted count and the first refused one: truncating before
    // the range check would wrongly yield 9999. True is refused as well, although C++ would
    // convert it to 1.
    const std::vector<Case> cases{
        {Json::object(), std::nullopt},
        {Json{{"count", nullptr}}, 0},
        {Json{{"count", number(0)}}, 0},
        {Json{{"count", number(3.0)}}, 3},
        {Json{{"count", number(9999)}}, 9999},
        {Json{{"count", 42}}, 42}, // an integer built in C++ reads the same
        {Json{{"count", number(9999.5)}}, std::nullopt},
        {Json{{"count", number(10000)}}, std::nullopt},
        {Json{{"count", number(-1)}}, std::nullopt},
        {Json{{"count", number(0.5)}}, std::nullopt},
        {Json{{"count", number(nan)}}, std::nullopt},
        {Json{{"count", number(inf)}}, std::nullopt},
        {Json{{"count", true}}, std::nullopt},
        {Json{{"count", "3"}}, std::nullopt},
        {Json{{"count", Json::array({3.0})}}, std::nullopt},
        {Json{{"other", 3.0}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Policy::badgeCount(c.payload), c.expected) << json::dump(c.payload);
}

// Zero and negative counts have no label, 1 to 99 show their digits, and everything from 100 up
// collapses to "99+", so the label never grows beyond three characters.
TEST(ToolsBridgePolicyBadge, Label) {
    const std::vector<std::pair<int, std::optional<std::string>>> cases{
        {-5, std::nullopt}, {0, std::nullopt}, {1, "1"}, {42, "42"}, {99, "99"}, {100, "99+"}, {9999, "99+"}};
    for (const auto& [count, label] : cases) EXPECT_EQ(Policy::badgeLabel(count), label) << count;
}

TEST(ToolsBridgePolicyNotification, TitleRules) {
    const auto config = releaseConfig();
    struct Case {
        Json title;
        std::optional<std::string> expected;
    };
    // The rows fix the order of the checks: control characters are looked for in the title as
    // sent, then it is trimmed, then its length is measured. The 85 accented letters show why the
    // unit matters, as counting their 170 scalars against the limit of 120 would refuse them.
    const std::vector<Case> cases{
        {"  word  ", "word"},
        {"\u00a0word\u3000", "word"}, // separators other than the space are trimmed too
        {repeated("a", 120), repeated("a", 120)},
        {" " + repeated("a", 120) + " ", repeated("a", 120)}, // the character limit counts the trimmed title
        {repeated("a", 121), std::nullopt},
        // Characters are grapheme clusters: 85 of them made of 170 scalars (255 bytes) pass.
        {repeated("e\u0301", 85), repeated("e\u0301", 85)},
        {repeated("\u20ac", 86), std::nullopt}, // 258 bytes: fails on bytes with only 86 characters
        {"     ", std::nullopt},
        {"", std::nullopt},
        {"word\n", std::nullopt}, // a control character as sent, although trimming would drop it
        {"a\u0085b", std::nullopt},
        {"a\u007fb", std::nullopt},
        {"zero\u200bwidth", "zero\u200bwidth"}, // a format character is not a control character
        {std::string("bad\xff", 4), std::nullopt},
        {nullptr, std::nullopt},
        {number(1), std::nullopt},
    };
    // Acceptance is compared first, so a wrongly accepted or refused title is reported by itself;
    // the contents are compared only when both sides have a value. With only a title in the
    // payload, the body must be empty and the URL absent.
    for (const auto& c : cases) {
        const auto spec = Policy::notificationSpec(config, Json{{"title", c.title}});
        EXPECT_EQ(spec.has_value(), c.expected.has_value()) << json::dump(c.title);
        if (spec && c.expected) {
            EXPECT_EQ(spec->title, *c.expected);
            EXPECT_EQ(spec->body, "");
            EXPECT_FALSE(spec->url);
        }
    }
    EXPECT_FALSE(Policy::notificationSpec(config, Json::object()));
}

TEST(ToolsBridgePolicyNotification, BodyRules) {
    const auto config = releaseConfig();
    struct Case {
        Json body;
        std::optional<std::string> expected;
    };
    // Unlike the title, the body may be null or blank, which gives an empty text, and may contain
    // line feeds and tabs. Other control characters, such as carriage return and U+0085, still
    // refuse it, as does any value that is neither text nor null.
    const std::vector<Case> cases{
        {nullptr, ""},
        {"   \n ", ""},
        {"line one\n\tline two", "line one\n\tline two"},
        {" " + repeated("b", 500) + "\n", repeated("b", 500)},
        {repeated("b", 501), std::nullopt},
        {repeated("b", 1024), std::nullopt}, // within the byte cap, over the character cap
        {repeated("\u00e9", 513), std::nullopt}, // 1,026 bytes
        {"carriage\rreturn", std::nullopt},
        {"next\u0085line", std::nullopt},
        {number(5), std::nullopt},
        {false, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto spec = Policy::notificationSpec(config, Json{{"title", "T"}, {"body", c.body}});
        EXPECT_EQ(spec.has_value(), c.expected.has_value()) << json::dump(c.body);
        if (spec && c.expected) {
            EXPECT_EQ(spec->body, *c.expected);
        }
    }
}

// A null path gives a notification without a link, but a bad path refuses the whole notification
// instead of quietly dropping the link.
TEST(ToolsBridgePolicyNotification, PathRules) {
    const auto config = releaseConfig();
    // The title is valid throughout, so a refusal can only come from the path.
    const auto withPath = [&](Json path) { return Policy::notificationSpec(config, Json{{"title", "T"}, {"path", path}}); };

    const auto root = withPath("/");
    ASSERT_TRUE(root);
    ASSERT_TRUE(root->url);
    EXPECT_EQ(root->url->text(), "https://studio.example/");

    const auto page = withPath("/projects/P-1?tab=minutes");
    ASSERT_TRUE(page && page->url);
    EXPECT_EQ(page->url->text(), "https://studio.example/projects/P-1?tab=minutes");

    const auto none = withPath(nullptr);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->url);

    for (const Json& refused : {Json(""), Json("projects"), number(1)}) {
        EXPECT_FALSE(withPath(refused)) << json::dump(refused);
    }
}

// Absent and null paths both lead to the home page, whereas in a notification a null path means no
// URL at all. A path that is present but bad is refused and does not fall back to home.
TEST(ToolsBridgePolicyWindow, Target) {
    const auto config = releaseConfig();
    const auto home = NavigationPolicy::home(config);
    EXPECT_EQ(Policy::windowURL(config, Json::object()), home);
    EXPECT_EQ(Policy::windowURL(config, Json{{"path", nullptr}}), home);
    const auto page = Policy::windowURL(config, Json{{"path", "/projects"}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->text(), "https://studio.example/projects");
    for (const Json& refused : {Json(""), number(5), Json(true), Json("projects")}) {
        EXPECT_FALSE(Policy::windowURL(config, Json{{"path", refused}})) << json::dump(refused);
    }
}

// Only an absent mode defaults to the microphone. An explicit null is refused, unlike the null
// path of a window, so the two rules cannot share one "null means absent" shortcut.
TEST(ToolsBridgePolicyRecording, Mode) {
    EXPECT_EQ(Policy::recordingMode(Json::object()), RecordingMode::microphone);
    EXPECT_EQ(Policy::recordingMode(Json{{"mode", "microphone"}}), RecordingMode::microphone);
    EXPECT_EQ(Policy::recordingMode(Json{{"mode", "callAudio"}}), RecordingMode::callAudio);
    for (const Json& refused : {Json(nullptr), Json("CallAudio"), Json(""), number(1)}) {
        EXPECT_FALSE(Policy::recordingMode(Json{{"mode", refused}})) << json::dump(refused);
    }
}

TEST(ToolsBridgePolicyRecording, IdentifierInAnyLetterCase) {
    const std::string lower = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // The three spellings must give equal identifiers, since the page may send back a recording's
    // id in another letter case. Only the first is asserted; a failed parse of the others shows up
    // as a mismatch with it.
    const auto fromLower = Policy::recordingID(Json{{"recordingId", lower}});
    const auto fromUpper = Policy::recordingID(Json{{"recordingId", "0F8FAD5B-D9CB-469F-A165-70867728950E"}});
    const auto fromMixed = Policy::recordingID(Json{{"recordingId", "0f8FAD5b-d9cb-469F-a165-70867728950E"}});
    ASSERT_TRUE(fromLower);
    EXPECT_EQ(fromLower->lowercased(), lower);
    EXPECT_EQ(fromUpper, fromLower);
    EXPECT_EQ(fromMixed, fromLower);

    // Only the plain hyphenated form of 36 characters is accepted: no braces, no form without
    // hyphens, no surrounding space and no other separator.
    for (const Json& refused : {Json("{0f8fad5b-d9cb-469f-a165-70867728950e}"),
                                Json("0f8fad5bd9cb469fa16570867728950e"),
                                Json(" 0f8fad5b-d9cb-469f-a165-70867728950e"),
                                Json("0f8fad5b-d9cb-469f-a165-70867728950g"), // 36 bytes, not a UUID
                                Json("0f8fad5b-d9cb-469f-a165_70867728950e"),
                                Json(nullptr), number(1)}) {
        EXPECT_FALSE(Policy::recordingID(Json{{"recordingId", refused}})) << json::dump(refused);
    }
    EXPECT_FALSE(Policy::recordingID(Json::object()));
}

TEST(ToolsBridgePolicyRecording, StrictInt64) {
    struct Case {
        std::optional<Json> value; // none: the member is absent
        std::optional<std::int64_t> expected;
    };
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal is already
    // 9007199254740992 before the rule sees it. At the top, -2^63 fits but 2^63 does not. The
    // largest int64 rounds up to 2^63 as a double, so a "not greater than the maximum" comparison
    // in doubles would let 2^63 through to an overflowing cast.
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt},
        {Json(nullptr), std::nullopt},
        {number(0), 0},
        {number(-0.0), 0},
        {number(-42), -42},
        {number(3.0), 3},
        {number(9007199254740993.0), 9007199254740992}, // the double's own value
        {number(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min()},
        {number(9223372036854775808.0), std::nullopt}, // 2^63
        {Json(std::numeric_limits<std::int64_t>::max()), std::numeric_limits<std::int64_t>::max()},
        {Json(std::uint64_t{1} << 63), std::nullopt},
        {number(1.5), std::nullopt},
        {number(nan), std::nullopt},
        {number(inf), std::nullopt},
        {number(-inf), std::nullopt},
        {Json(true), std::nullopt},
        {Json(false), std::nullopt},
        {Json("0"), std::nullopt},
        {Json::array({1.0}), std::nullopt},
    };
    for (const auto& c : cases) {
        // A default-made member stands for a key that is not there, and must give the same empty
        // result as null.
        const auto result = c.value ? Policy::strictInt64(*c.value) : Policy::strictInt64(json::JsonMember());
        EXPECT_EQ(result, c.expected) << (c.value ? json::dump(*c.value) : "absent");
        // Runs the same rows through a pointer, where a null pointer stands for the absent key.
        EXPECT_EQ(Policy::strictInt64(c.value ? &*c.value : nullptr), c.expected);
    }
}

TEST(ToolsBridgePolicyRecording, ChunkRequestBoundaries) {
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // The identifier is valid in each call made through this helper, so a refusal comes from the
    // offset or the length.
    const auto chunk = [&](Json offset, Json length) {
        return Policy::recordingChunkRequest(Json{{"recordingId", id}, {"offset", offset}, {"length", length}});
    };

    // Both upper limits are inclusive, and the length limit is 512 * 1024 = 524,288 bytes. The
    // literals are compared with the policy's constants below, so a changed constant fails here.
    const auto atLimit = chunk(number(50'000'000), number(524'288));
    ASSERT_TRUE(atLimit);
    EXPECT_EQ(atLimit->recordingID, *Uuid::parse(id));
    EXPECT_EQ(atLimit->offset, Policy::maxRecordingFileBytes);
    EXPECT_EQ(atLimit->length, Policy::maxRecordingChunkBytes);
    EXPECT_TRUE(chunk(number(0), number(1)));

    // Each pair has one bad value beside a good one, so that one rule at a time is exercised. A
    // length of zero is refused although an offset of zero is fine.
    const std::vector<std::pair<Json, Json>> refused{
        {number(50'000'001), number(1)}, {number(-1), number(1)},     {number(0), number(0)},
        {number(0), number(524'289)},    {number(1.5), number(1)},    {Json("0"), number(1)},
        {Json(true), number(1)},         {number(0), Json(nullptr)},  {number(0), number(nan)},
    };
    for (const auto& [offset, length] : refused) {
        EXPECT_FALSE(chunk(offset, length)) << json::dump(offset) << " " << json::dump(length);
    }
    EXPECT_FALSE(Policy::recordingChunkRequest(Json{{"recordingId", id}, {"offset", 0.0}}));
    EXPECT_FALSE(Policy::recordingChunkRequest(Json{{"offset", 0.0}, {"length", 1.0}}));
}

// The name comes from the parsed identifier and not from the text as sent, so an id in any letter
// case leads to the same file, even where file names are case-sensitive.
TEST(ToolsBridgePolicyRecording, FileNameIsLowerCaseUuid) {
    const auto id = Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
    ASSERT_TRUE(id);
    EXPECT_EQ(Policy::recordingFileName(*id), "0f8fad5b-d9cb-469f-a165-70867728950e.m4a");
}

// The frame must be the main one and its URL must match the app's scheme, host and port. Writing
// out :443 changes nothing, as it is the https default; a missing URL is refused.
TEST(ToolsBridgePolicyGates, FrameGate) {
    const auto config = releaseConfig();
    EXPECT_TRUE(Policy::allowsFrame(config, true, url("https://studio.example/projects")));
    EXPECT_TRUE(Policy::allowsFrame(config, true, url("https://studio.example:443/")));
    EXPECT_FALSE(Policy::allowsFrame(config, false, url("https://studio.example/")));
    EXPECT_FALSE(Policy::allowsFrame(config, true, url("https://studio.example:8443/")));
    EXPECT_FALSE(Policy::allowsFrame(config, true, url("https://evil.example/")));
    EXPECT_FALSE(Policy::allowsFrame(config, true, url("http://studio.example/")));
    EXPECT_FALSE(Policy::allowsFrame(config, true, std::nullopt));
}

TEST(ToolsBridgePolicyGates, MediaCaptureGate) {
    struct Case {
        DeploymentConfig config;
        bool isMainFrame;
        std::string frameURL;
        std::string protocol;
        std::string host;
        // 0 stands for the scheme's default port: the release rows accept 0 and 443 alike, but
        // refuse 80 and 8443.
        int port;
        bool microphoneOnly;
        bool expected;
    };
    const auto release = releaseConfig();
    const auto development = developmentConfig();
    // The frame's URL and the reported origin are checked separately, and a mismatch in either
    // refuses the capture. Protocol and host are compared exactly, so "HTTPS" and "Studio.example"
    // fail although a URL parser would normally fold their case.
    const std::vector<Case> cases{
        {release, true, "https://studio.example/m", "https", "studio.example", 0, true, true},
        {release, true, "https://studio.example/m", "https", "studio.example", 443, true, true},
        {release, true, "https://studio.example/m", "https", "studio.example", 0, false, false}, // camera too
        {release, false, "https://studio.example/m", "https", "studio.example", 0, true, false},
        {release, true, "https://studio.example/m", "HTTPS", "studio.example", 0, true, false},
        {release, true, "https://studio.example/m", "https", "Studio.example", 0, true, false},
        {release, true, "https://studio.example/m", "https", "studio.example", 8443, true, false},
        {release, true, "https://studio.example/m", "https", "studio.example", 80, true, false},
        {release, true, "https://evil.example/m", "https", "studio.example", 0, true, false},
        // The development origin carries its port; the default port is then another origin.
        {development, true, "https://localhost:8443/m", "https", "localhost", 8443, true, true},
        {development, true, "https://localhost:8443/m", "https", "localhost", 0, true, false},
        {development, true, "https://localhost:8443/m", "https", "localhost", 443, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Policy::allowsWebMediaCapture(c.config, c.isMainFrame, url(c.frameURL), c.protocol, c.host, c.port,
                                                c.microphoneOnly),
                  c.expected)
            << c.frameURL << " " << c.protocol << " " << c.host << ":" << c.port << " main=" << c.isMainFrame
            << " mic=" << c.microphoneOnly;
    }
}

} // namespace
} // namespace pellomar
