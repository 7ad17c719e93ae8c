/*
 * Checks how the payload of a minutes action becomes a typed request or is refused. Most tests go
 * through parse(), which calls minutesRequest with a fixed configuration and yields an empty
 * optional on refusal; others call the endpoint, identifier, title and date helpers directly.
 * Tables pair an input with the expected verdict and place accepted and refused values on either
 * side of a limit. Accepted requests are also read back through the accessor for their kind. The
 * tests share only constants and small builders, so they can run in any order.
 */
#include "vocabulary/ToolsBridgePolicy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace pellomar {
namespace {

namespace Policy = ToolsBridgePolicy;
using Policy::Action;
using Kind = Policy::MinutesRequest::Kind;

// Sets only the application's host and port and the gateway's host; the remaining members keep
// their defaults. Tests that need another origin copy this and change it.
DeploymentConfig releaseConfig() {
    DeploymentConfig config;
    config.appHost = "studio.example";
    config.appPort = 443;
    config.gatewayHost = "gateway.example";
    return config;
}

// The count is in pieces, not bytes or characters: a nine-byte escape repeated 180 times gives
// 1,620 bytes. A count of 0 gives an empty string.
std::string repeated(std::string_view piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

// Lower case with hyphens is the one spelling that the identifier rules below accept.
const std::string takeID = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Port 443 is the default for https and is left out here. The tests append queries, fragments and
// slashes to this text, so it must itself be valid and end without a slash.
const std::string endpointURL = "https://studio.example/api/projects/P-1/minutes/recordings";

std::optional<Policy::MinutesRequest> parse(Action action, const Json& payload) {
    return Policy::minutesRequest(releaseConfig(), action, payload);
}

TEST(MinutesRequestActions, ExactlyTheElevenMinutesActions) {
    // Collected in the order of allActions, so the comparison below fails when an action is added,
    // removed or moved.
    std::vector<std::string_view> minutes;
    for (Action action : Policy::allActions) {
        if (Policy::isMinutesAction(action)) minutes.push_back(Policy::wireName(action));
    }
    EXPECT_EQ(minutes, (std::vector<std::string_view>{
                           "minutesStatus", "minutesStart", "minutesStop", "minutesUpload", "minutesDiscard",
                           "minutesListUnsent", "minutesPermission", "minutesOpenMicrophoneSettings",
                           "minutesSignOut", "minutesWatch", "minutesCallPromptContext"}));
    // An action outside the minutes group gives no request, even with the empty payload that
    // several minutes actions accept.
    EXPECT_FALSE(parse(Action::status, Json::object()));
    EXPECT_FALSE(parse(Action::deviceCalendarEvents, Json::object()));
}

TEST(MinutesRequestActions, ActionsWithoutPayload) {
    const std::vector<std::pair<Action, Kind>> cases{
        {Action::minutesStatus, Kind::status},         {Action::minutesStop, Kind::stop},
        {Action::minutesListUnsent, Kind::listUnsent}, {Action::minutesPermission, Kind::permission},
        {Action::minutesOpenMicrophoneSettings, Kind::openMicrophoneSettings},
        {Action::minutesSignOut, Kind::signOut},       {Action::minutesWatch, Kind::watch},
    };
    for (const auto& [action, kind] : cases) {
        const auto request = parse(action, Json::object());
        ASSERT_TRUE(request) << Policy::wireName(action);
        EXPECT_EQ(request->kind(), kind);
        // An unknown key refuses the whole payload instead of being ignored, and a null value,
        // tried next, does not excuse it.
        EXPECT_FALSE(parse(action, Json{{"since", 1.0}})) << Policy::wireName(action);
        EXPECT_FALSE(parse(action, Json{{"x", nullptr}})) << Policy::wireName(action);
    }
}

TEST(MinutesRequestStart, PayloadRules) {
    struct Case {
        Json payload;
        std::optional<Policy::MinutesStart> expected;
    };
    // Null is treated differently by the two optional fields: a null targetNoteId counts as
    // absent, while a null meetingDate is refused. An empty targetNoteId is refused too. The
    // lengths are tried at the limit and one past it: 64 and 65 for the project code, 128 and 129
    // for the note. The code takes ASCII letters, digits, "_" and "-", so both a dot and an
    // accented letter fail.
    const std::vector<Case> cases{
        {Json{{"projectCode", "ABC_1-x"}}, Policy::MinutesStart{"ABC_1-x", std::nullopt, std::nullopt}},
        {Json{{"projectCode", "P"}, {"targetNoteId", nullptr}}, Policy::MinutesStart{"P", std::nullopt, std::nullopt}},
        {Json{{"projectCode", "P"}, {"targetNoteId", repeated("n", 128)}, {"meetingDate", "2024-02-29"}},
         Policy::MinutesStart{"P", repeated("n", 128), "2024-02-29"}},
        {Json{{"projectCode", repeated("a", 64)}}, Policy::MinutesStart{repeated("a", 64), std::nullopt, std::nullopt}},
        {Json{{"projectCode", repeated("a", 65)}}, std::nullopt},
        {Json{{"projectCode", "ABC.1"}}, std::nullopt},
        {Json{{"projectCode", ""}}, std::nullopt},
        {Json{{"projectCode", "\u00c5BC"}}, std::nullopt},
        {Json{{"projectCode", 1.0}}, std::nullopt},
        {Json{{"projectCode", nullptr}}, std::nullopt},
        {Json::object(), std::nullopt},
        {Json{{"projectCode", "P"}, {"title", "Weekly"}}, std::nullopt},
        {Json{{"projectCode", "P"}, {"targetNoteId", ""}}, std::nullopt},
        {Json{{"projectCode", "P"}, {"targetNoteId", repeated("n", 129)}}, std::nullopt},
        {Json{{"projectCode", "P"}, {"targetNoteId", 7.0}}, std::nullopt},
        {Json{{"projectCode", "P"}, {"meetingDate", nullptr}}, std::nullopt},
        {Json{{"projectCode", "P"}, {"meetingDate", "2023-02-29"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto request = parse(Action::minutesStart, c.payload);
        // Must be fatal: the comparison below dereferences c.expected, which is safe only when
        // both sides agree that there is a value.
        ASSERT_EQ(request.has_value(), c.expected.has_value()) << json::dump(c.payload);
        if (request) {
            ASSERT_EQ(request->kind(), Kind::start);
            EXPECT_EQ(request->startRequest(), *c.expected);
        }
    }
}

TEST(MinutesRequestStart, MeetingDates) {
    // The refusals fall into two groups: dates with the right shape that the calendar lacks, such
    // as 30 February or month 13, and texts with the wrong shape, such as a one-digit month,
    // slashes, a trailing space or a time. 2024 is a leap year and 2023 is not, so the same day is
    // valid in one and refused in the other.
    const std::vector<std::pair<std::string, bool>> cases{
        {"2024-02-29", true},  {"2023-02-29", false}, {"2024-02-30", false}, {"2024-13-01", false},
        {"2024-00-10", false}, {"2024-04-31", false}, {"2024-12-31", true},  {"2024-2-09", false},
        {"24-02-09", false},   {"2024/02/09", false}, {"2024-02-09 ", false}, {"2024-02-09T00:00", false},
        {"", false},           {"\uff12\uff10\uff12\uff14-02-09", false}, // full-width digits
        {"2024-03-31", true}, // the day the clocks go forward in London
        // Days outside the system clock's range are still calendar days; there is no year 0.
        {"0001-01-01", true},  {"9999-12-31", true},  {"0000-01-01", false},
    };
    for (const auto& [date, valid] : cases) {
        // The project code is valid in each case, so the date alone decides the result.
        const auto request = parse(Action::minutesStart, Json{{"projectCode", "P"}, {"meetingDate", date}});
        EXPECT_EQ(request.has_value(), valid) << date;
    }
}

TEST(MinutesRequestUpload, EndpointRules) {
    // The origin must match the configured one as written: lower-case scheme and host, no user
    // part, and port 443 either stated or left out. Escapes in the host or the project code are
    // refused even where they would decode to allowed text. The query may be absent, but if there
    // is a "?" it must hold exactly one title with an equals sign. Titles count in UTF-16 units
    // after decoding: 100 four-byte emoji make 200 units, so the added "a" is unit 201 and fails.
    const std::vector<std::pair<std::string, bool>> cases{
        {endpointURL, true},
        {"https://studio.example:443/api/projects/P-1/minutes/recordings", true},
        {endpointURL + "?title=Weekly%20sync", true},
        {endpointURL + "?title=", true}, // an empty title has a value
        {endpointURL + "?title=" + repeated("a", 200), true},
        {endpointURL + "?title=" + repeated("a", 201), false},
        {endpointURL + "?title=" + repeated("%F0%9F%98%80", 50), true}, // 100 UTF-16 units
        {endpointURL + "?title=" + repeated("%F0%9F%98%80", 100) + "a", false},
        {endpointURL + "?title=a%E2%80%8Bb", false}, // a format character
        {endpointURL + "?title=a%0Ab", false},
        {endpointURL + "?title=%ZZ", false},
        {endpointURL + "?", false},
        {endpointURL + "?title", false},
        {endpointURL + "?title=a&title=b", false},
        {endpointURL + "?name=a", false},
        {endpointURL + "?title=a&", false},
        {endpointURL + "#part", false},
        {endpointURL + "/", false},
        {"https://studio.example:8443/api/projects/P-1/minutes/recordings", false},
        {"https://studio.example:444/api/projects/P-1/minutes/recordings", false},
        {"http://studio.example/api/projects/P-1/minutes/recordings", false},
        {"HTTPS://studio.example/api/projects/P-1/minutes/recordings", false},
        {"https://Studio.example/api/projects/P-1/minutes/recordings", false},
        {"https://studio%2Eexample/api/projects/P-1/minutes/recordings", false},
        {"https://user@studio.example/api/projects/P-1/minutes/recordings", false},
        {"https://user:pw@studio.example/api/projects/P-1/minutes/recordings", false},
        {"https://evil.example/api/projects/P-1/minutes/recordings", false},
        {"https://studio.example.evil.example/api/projects/P-1/minutes/recordings", false},
        {"https://studio.example/api/projects/P.1/minutes/recordings", false},
        {"https://studio.example/api/projects/P%2D1/minutes/recordings", false},
        {"https://studio.example/api/projects//minutes/recordings", false},
        {"https://studio.example/api/projects/P-1/minutes/recordings/x", false},
        {"https://studio.example/api/projects/P-1/minutes/Recordings", false},
        {"https://studio.example/api/projects/P-1/../P-2/minutes/recordings", false},
        {"https://studio.example//api/projects/P-1/minutes/recordings", false},
        {"/api/projects/P-1/minutes/recordings", false},
        {"", false},
        {"https://studio.example/api/projects/" + repeated("a", 64) + "/minutes/recordings", true},
        {"https://studio.example/api/projects/" + repeated("a", 65) + "/minutes/recordings", false},
    };
    const auto config = releaseConfig();
    for (const auto& [text, valid] : cases) {
        const auto endpoint = Policy::minutesEndpoint(config, text);
        EXPECT_EQ(endpoint.has_value(), valid) << text;
        if (endpoint) {
            // An accepted address is kept as it was written; the explicit ":443", for example, is
            // not normalised away.
            EXPECT_EQ(endpoint->components.text(), text);
        }
    }
}

TEST(MinutesRequestUpload, EndpointByteCap) {
    // A valid title cannot fill 2,048 bytes by itself, so a long application host makes up the rest:
    // 180 escaped three-byte characters and 10 letters stay well within the title's 200 units.
    const std::string path = "/api/projects/P/minutes/recordings?title=";
    // 180 escapes of 9 bytes and 10 letters are 1,630 bytes but decode to only 190 units, so the
    // title's own limit stays out of play.
    const std::string title = repeated("%E2%82%AC", 180) + repeated("a", 10);
    // Comes to 2048 - 8 - 41 - 1630 = 369 bytes. The 8 taken off below is the length of
    // ".example", which leaves 361 letters "h".
    const std::size_t hostLength = 2048 - std::string("https://").size() - path.size() - title.size();
    DeploymentConfig config = releaseConfig();
    config.appHost = repeated("h", hostLength - 8) + ".example";

    const std::string atCap = "https://" + config.appHost + path + title;
    // Guards the arithmetic above: if the path or title changes and the sum goes wrong, the two
    // checks below would no longer test the cap.
    ASSERT_EQ(atCap.size(), 2048u);
    EXPECT_TRUE(Policy::minutesEndpoint(config, atCap));
    // The extra letter makes 2,049 bytes but only 191 title units, so the byte cap is what refuses
    // it.
    EXPECT_FALSE(Policy::minutesEndpoint(config, atCap + "a"));
}

TEST(MinutesRequestUpload, EndpointKeepsCodeAndComponents) {
    const auto endpoint = Policy::minutesEndpoint(releaseConfig(), endpointURL + "?title=Weekly%20sync");
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->projectCode, "P-1");
    // The components keep the query percent-encoded, while queryItems() decodes it:
    // "Weekly%20sync" here, "Weekly sync" below.
    EXPECT_EQ(endpoint->components.percentEncodedQuery(), "title=Weekly%20sync");
    const auto items = endpoint->components.queryItems();
    // Tests the optional before its size, and is fatal because front() below needs exactly this
    // one item.
    ASSERT_TRUE(items && items->size() == 1);
    EXPECT_EQ(items->front().value, "Weekly sync");
}

TEST(MinutesRequestUpload, DevelopmentOriginCarriesItsPort) {
    DeploymentConfig development = releaseConfig();
    development.appHost = "localhost";
    development.appPort = 8443;
    // A port other than 443 has to be written out. Without one, https means 443, which is not this
    // origin, so the address without a port is refused just like the one with ":443".
    EXPECT_TRUE(Policy::minutesEndpoint(development, "https://localhost:8443/api/projects/P/minutes/recordings"));
    EXPECT_FALSE(Policy::minutesEndpoint(development, "https://localhost/api/projects/P/minutes/recordings"));
    EXPECT_FALSE(Policy::minutesEndpoint(development, "https://localhost:443/api/projects/P/minutes/recordings"));
}

TEST(MinutesRequestUpload, PayloadRules) {
    const auto upload = parse(Action::minutesUpload, Json{{"localId", takeID}, {"endpointUrl", endpointURL}});
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->kind(), Kind::upload);
    EXPECT_EQ(upload->localID().lowercased(), takeID);
    EXPECT_EQ(upload->endpoint().projectCode, "P-1");

    // Starting from the accepted payload, each entry breaks one rule: a missing key, an extra key,
    // a misspelt key, a fragment in the address, a null address, and an identifier in upper case.
    const std::vector<Json> refused{
        Json{{"localId", takeID}},
        Json{{"localId", takeID}, {"endpointUrl", endpointURL}, {"extra", 1.0}},
        Json{{"localId", takeID}, {"endpoint", endpointURL}},
        Json{{"localId", takeID}, {"endpointUrl", endpointURL + "#x"}},
        Json{{"localId", takeID}, {"endpointUrl", nullptr}},
        Json{{"localId", "0F8FAD5B-D9CB-469F-A165-70867728950E"}, {"endpointUrl", endpointURL}},
    };
    for (const Json& payload : refused) EXPECT_FALSE(parse(Action::minutesUpload, payload)) << json::dump(payload);
}

TEST(MinutesRequestDiscard, LocalIdentifierRules) {
    const auto discard = parse(Action::minutesDiscard, Json{{"localId", takeID}});
    ASSERT_TRUE(discard);
    EXPECT_EQ(discard->kind(), Kind::discard);
    EXPECT_EQ(discard->localID().lowercased(), takeID);

    // These are spellings that a lenient UUID parser might take for the same identifier: upper or
    // mixed case, braces, no hyphens, a trailing space. Only one spelling is accepted, so equal
    // identifiers are also equal as text.
    for (const Json& refused : {Json("0F8FAD5B-D9CB-469F-A165-70867728950E"), Json("0f8fad5b-D9cb-469f-a165-70867728950e"),
                                Json("{" + takeID + "}"), Json("0f8fad5bd9cb469fa16570867728950e"),
                                Json(takeID + " "), Json(nullptr), Json(1.0)}) {
        EXPECT_FALSE(parse(Action::minutesDiscard, Json{{"localId", refused}})) << json::dump(refused);
        // The helper is tried directly as well, so the refusal is shown to come from the
        // identifier and not from the payload around it.
        EXPECT_FALSE(Policy::minutesLocalID(refused)) << json::dump(refused);
    }
    EXPECT_FALSE(parse(Action::minutesDiscard, Json{{"localId", takeID}, {"x", 1.0}}));
    EXPECT_FALSE(parse(Action::minutesDiscard, Json::object()));
    // A default-constructed member, with no JSON value given to it, is refused like the wrong
    // values above.
    EXPECT_FALSE(Policy::minutesLocalID(json::JsonMember()));
}

Json project(std::string code, std::string name) {
    return Json{{"code", std::move(code)}, {"name", std::move(name)}};
}

TEST(MinutesRequestCallPromptContext, DuplicateCodesKeepTheFirst) {
    // Five entries reduce to three. The second "A" has a different name, which shows that the
    // first name wins, and the second "B" is an exact repeat. The survivors stay in the order of
    // their first appearance.
    const Json payload{{"enabled", true},
                       {"projects", Json::array({project("A", "Alpha"), project("B", "Beta"), project("A", "Again"),
                                                 project("C", "Gamma"), project("B", "Beta")})}};
    const auto request = parse(Action::minutesCallPromptContext, payload);
    ASSERT_TRUE(request);
    ASSERT_EQ(request->kind(), Kind::callPromptContext);
    EXPECT_TRUE(request->contextRequest().enabled);
    EXPECT_EQ(request->contextRequest().projects,
              (std::vector<Policy::CallPromptProject>{{"A", "Alpha"}, {"B", "Beta"}, {"C", "Gamma"}}));
}

TEST(MinutesRequestCallPromptContext, PayloadRules) {
    // Holds "enabled" valid and fixed, so the verdict of these cases depends on the projects
    // alone.
    const auto withProjects = [](Json projects) { return Json{{"enabled", true}, {"projects", std::move(projects)}}; };
    Json thousand = Json::array();
    // The codes P0 to P999 are all different, so dropping duplicates cannot shrink the list and
    // hide the limit on its length.
    for (int i = 0; i < 1000; ++i) thousand.push_back(project("P" + std::to_string(i), "Project"));
    Json thousandAndOne = thousand;
    thousandAndOne.push_back(project("Q", "One more"));

    // Project names are limited in visible characters, unlike titles. The building sign with its
    // variation selector takes two code points and three UTF-16 units, so 200 of them are 600
    // units and still pass, while 201 plain letters fail. "enabled" must be a real boolean: 1.0
    // and null are refused. "projects" must be an array, of objects with exactly a code and a
    // name.
    const std::vector<std::pair<Json, bool>> cases{
        {Json{{"enabled", false}, {"projects", Json::array()}}, true},
        {withProjects(thousand), true},
        {withProjects(thousandAndOne), false},
        {withProjects(Json::array({project("A", repeated("\U0001F3D7\uFE0F", 200))})), true}, // 200 characters
        {withProjects(Json::array({project("A", repeated("n", 201))})), false},
        {withProjects(Json::array({project("A", "")})), false},
        {withProjects(Json::array({project("A", "line\nfeed")})), false},
        {withProjects(Json::array({project("A", "zero\u200bwidth")})), false},
        {withProjects(Json::array({project("A.B", "Name")})), false},
        // A later duplicate is skipped, but it must still be a valid entry.
        {withProjects(Json::array({project("A", "Alpha"), project("A", "")})), false},
        {withProjects(Json::array({Json{{"code", "A"}, {"name", "N"}, {"extra", 1.0}}})), false},
        {withProjects(Json::array({Json{{"code", "A"}}})), false},
        {withProjects(Json::array({"A"})), false},
        {withProjects(Json::object()), false},
        {Json{{"enabled", 1.0}, {"projects", Json::array()}}, false},
        {Json{{"enabled", nullptr}, {"projects", Json::array()}}, false},
        {Json{{"enabled", true}}, false},
        {Json{{"enabled", true}, {"projects", Json::array()}, {"owner", "x"}}, false},
    };
    for (const auto& [payload, valid] : cases) {
        // Cut to 200 bytes in the failure message, because the payloads with a thousand projects
        // would flood the output.
        const auto dumped = json::dump(payload);
        EXPECT_EQ(parse(Action::minutesCallPromptContext, payload).has_value(), valid) << dumped.substr(0, 200);
    }
}

TEST(MinutesRequestValidators, IdentifiersAndTitles) {
    EXPECT_TRUE(Policy::validMinutesProject("a-Z_09"));
    EXPECT_FALSE(Policy::validMinutesProject("a b"));
    EXPECT_TRUE(Policy::validMinutesNoteID(repeated("x", 128)));
    EXPECT_FALSE(Policy::validMinutesNoteID(repeated("x", 129)));
    EXPECT_FALSE(Policy::validMinutesNoteID(""));

    // These are decoded titles, passed without percent escapes. The limit of 200 is neither bytes
    // nor code points: the emoji use two units each and the accented letter only one, although it
    // takes two bytes. Control and invisible formatting characters are refused at any length. The
    // last text ends in a UTF-8 lead byte with nothing after it, so it is not valid UTF-8.
    const std::vector<std::pair<std::string, bool>> titles{
        {"", true},
        {repeated("a", 200), true},
        {repeated("a", 201), false},
        {repeated("\U0001F600", 100), true}, // surrogate pairs: 200 UTF-16 units
        {repeated("\U0001F600", 100) + "a", false},
        {repeated("\u00e9", 200), true}, // 400 bytes, 200 units
        {"tab\there", false},
        {"soft\u00adhyphen", false}, // Cf
        {"bidi\u202eoverride", false},
        {std::string("bad\xc3", 4), false},
    };
    for (const auto& [title, valid] : titles) EXPECT_EQ(Policy::validMinutesTitle(title), valid) << title;
}

TEST(MinutesRequestValidators, DateFormatterUsesLondonDays) {
    using namespace std::chrono;
    const auto formatter = Policy::minutesDateFormatter();
    // 23:30 UTC on 30 June is already 1 July in London (summer time); in winter London is on UTC.
    EXPECT_EQ(formatter.string(sys_days{2024y / June / 30} + 23h + 30min), "2024-07-01");
    EXPECT_EQ(formatter.string(sys_days{2024y / January / 31} + 23h + 30min), "2024-01-31");

    // Parsing gives the instant at which the day starts in London. In February that is midnight
    // UTC; on 1 July, an hour ahead, it is 23:00 UTC on 30 June.
    EXPECT_EQ(formatter.date("2024-02-29"), sys_days{2024y / February / 29});
    EXPECT_EQ(formatter.date("2024-07-01"), sys_days{2024y / June / 30} + 23h);
    // The whole text has to match, so one character after a valid date is enough for a refusal.
    EXPECT_FALSE(formatter.date("2024-07-01x"));
    EXPECT_FALSE(formatter.date("July 1"));
}

} // namespace
} // namespace pellomar
