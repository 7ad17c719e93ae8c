/*
 * Checks how a reply to a recording upload becomes a result, which results need the owner to act,
 * and what JSON the page receives for them. The expected values come from the same factory
 * functions that the last two tests examine directly, so a change to a factory's status or message
 * can show up in several tests. The tests share only constants and two small builders, and need no
 * network, clock or call order.
 */
#include "minutes/MinutesUploadResult.h"

#include <gtest/gtest.h>

#include <string>

namespace pellomar {
namespace {

using Result = MinutesUploadResult;

// Base for relative Location values, so its depth matters: four "../" from
// /api/projects/A1/minutes/ reach the root, while three stop at /api/ and give
// /api/cdn-cgi/access/login, which is not the login path.
const std::string endpointURL = "https://app.pellomar.test/api/projects/A1/minutes/recordings?title=x";

// The sentence counts as well as the status: a failure with reason "server" and status 0 is told
// apart from noAudio by its text alone.
Result server(std::int64_t status)
{
    return Result::failed("server", status, "The recording was not confirmed. Try again.");
}

// A JSON confirmation padded with spaces to exactly `size` bytes.
std::string confirmationOfSize(std::size_t size)
{
    std::string body = R"({"recording":{"id":"rec-1"}})";
    // The spaces go just after the opening brace, where JSON allows whitespace, so only the length
    // changes. The unpadded text is 28 bytes, so 65,536 needs 65,508 spaces; a size below 28 would
    // wrap the unsigned subtraction.
    body.insert(1, size - body.size(), ' ');
    return body;
}

TEST(MinutesUploadResultTest, ClassifiesEveryKindOfReply)
{
    struct Case {
        const char* what;
        std::int64_t status;
        // An empty optional stands for an absent header. A missing MIME type still allows a
        // confirmation, whereas text/html rules one out.
        std::optional<std::string> mime;
        std::optional<std::string> location;
        std::string body;
        Result expected;
    };
    // The extra "other" member shows that unknown fields do not spoil a confirmation.
    const std::string ok = R"({"recording":{"id":"rec-1"},"other":[1,2]})";
    // Several rows pair a valid confirmation body with 401, 404, 500 or an HTML type, to prove
    // that status and MIME type outrank the body. Redirects count as sign-in only when the
    // resolved, unescaped path is the login path; host and query are ignored. An id must hold
    // something besides whitespace, U+2028 included, but is returned untrimmed.
    const Case cases[] = {
        {"401 asks for sign-in", 401, "application/json", {}, ok, Result::auth(401)},
        {"403 is another account", 403, "text/html", {}, "", Result::auth(403)},
        {"413", 413, "text/plain", {}, "", Result::tooLarge()},
        {"302 to the gateway login", 302, {}, "/cdn-cgi/access/login", "", Result::auth(302)},
        {"302 to the login with a query", 302, {}, "/cdn-cgi/access/login?kid=1&redirect_url=%2Fapi", "",
         Result::auth(302)},
        {"307 to the login on another host", 307, {}, "https://team.gateway.test/cdn-cgi/access/login", "",
         Result::auth(307)},
        {"303 relative, resolving to the login", 303, {}, "../../../../cdn-cgi/access/login", "", Result::auth(303)},
        {"303 relative, resolving elsewhere", 303, {}, "../../../cdn-cgi/access/login", "", server(303)},
        {"302 to an escaped login path", 302, {}, "/cdn-cgi/access/%6Cogin", "", Result::auth(302)},
        {"302 elsewhere", 302, {}, "/projects/A1", "", server(302)},
        {"302 without Location", 302, {}, {}, "", server(302)},
        {"302 with an unparseable Location", 302, {}, "/cdn-cgi/access/login page", "", server(302)},
        {"200 HTML is a sign-in page", 200, "text/html", {}, ok, Result::auth(200)},
        {"201 HTML in capitals", 201, "Text/HTML", {}, ok, Result::auth(201)},
        {"200 confirmation", 200, "application/json", {}, ok, Result::confirmed("rec-1")},
        {"200 confirmation without a MIME type", 200, {}, {}, ok, Result::confirmed("rec-1")},
        {"id with spaces around it is kept as sent", 200, "application/json", {}, R"({"recording":{"id":"  r 1\n"}})",
         Result::confirmed("  r 1\n")},
        {"id of only spaces", 200, "application/json", {}, R"({"recording":{"id":"   "}})", server(200)},
        {"id of only line breaks", 202, "application/json", {}, R"({"recording":{"id":"\n\r\u2028"}})", server(202)},
        {"id that is a number", 200, "application/json", {}, R"({"recording":{"id":42}})", server(200)},
        {"no recording object", 200, "application/json", {}, R"({"id":"rec-1"})", server(200)},
        {"recording that is not an object", 200, "application/json", {}, R"({"recording":"rec-1"})", server(200)},
        {"empty body", 200, "application/json", {}, "", server(200)},
        {"bad JSON", 200, "application/json", {}, R"({"recording":{"id":"rec-1"})", server(200)},
        {"trailing bytes", 200, "application/json", {}, ok + "x", server(200)},
        {"body of exactly 65,536 bytes", 200, "application/json", {}, confirmationOfSize(65'536),
         Result::confirmed("rec-1")},
        {"body of 65,537 bytes", 200, "application/json", {}, confirmationOfSize(65'537), server(200)},
        {"404", 404, "application/json", {}, ok, server(404)},
        {"408", 408, {}, {}, "", server(408)},
        {"500", 500, "application/json", {}, ok, server(500)},
        {"1xx", 100, {}, {}, ok, server(100)},
    };
    for (const Case& c : cases) {
        const Result::Response response{c.status, c.mime, c.location, endpointURL};
        EXPECT_EQ(Result::classify(response, c.body), c.expected) << c.what;
    }
}

// Among server failures, 404 and 409 need the owner, while 408, 429, 500 and 0 do not. For auth
// only 403 does, since a plain sign-in can settle the other auth rows.
TEST(MinutesUploadResultTest, OnlyFailuresThatWaitingCannotCureRequireTheOwner)
{
    struct Case {
        Result result;
        bool requiresOwner;
    };
    const Case cases[] = {
        {Result::confirmed("rec-1"), false},
        {Result::noAudio(), true},
        {Result::tooLarge(), true},
        {Result::auth(403), true},
        {server(404), true},
        {server(409), true},
        {Result::notRemoved(), false},
        {Result::network(), false},
        {Result::auth(), false},
        {Result::auth(302), false},
        {Result::auth(200), false},
        {server(408), false},
        {server(429), false},
        {server(500), false},
        {server(0), false},
        // Same reason and status as noAudio, another sentence: not noAudio.
        {Result::failed("server", 0, "No playable audio."), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.result.requiresOwnerAction(), c.requiresOwner) << c.result;
}

// Whole dumps are compared as text, which also fixes member order: sorted keys would put "message"
// first and fail.
TEST(MinutesUploadResultTest, PageDictionaries)
{
    EXPECT_EQ(json::dump(Result::confirmed("rec-1").value()), R"({"ok":true,"recording":{"id":"rec-1"}})");
    EXPECT_EQ(json::dump(Result::tooLarge().value()),
              R"({"ok":false,"reason":"too_large","status":413,"message":"The recording is over the 50 MB limit."})");
    EXPECT_EQ(json::dump(Result::auth(403).value()),
              R"({"ok":false,"reason":"auth_required","status":403,"message":"Sign in with the account that recorded this take."})");
    const Json network = Result::network().value();
    // No HTTP status exists when the server was not reached, yet the page must still get an
    // integer here rather than null.
    EXPECT_TRUE(network["status"].is_number_integer());
    EXPECT_EQ(network["message"], "Could not reach the studio server. Try again.");
    EXPECT_EQ(Result::notRemoved().value()["message"], "Could not clear the local copy. Try again.");
    EXPECT_EQ(Result::noAudio().value()["message"], "No playable audio could be read. The original is still saved.");
}

} // namespace
} // namespace pellomar
