#include "minutes/MinutesUpload.h"

#include "support/FakeClock.h"
#include "support/FakeCookieSource.h"
#include "support/MainLoopPump.h"

#include <gtest/gtest.h>

#include <chrono>

namespace pellomar {
namespace {

using namespace std::chrono_literals;
using testcookies::authorization;
using testcookies::token;
using Time = std::chrono::system_clock::time_point;

const Time now = Time(std::chrono::seconds(1'800'000'000));

DeploymentConfig config()
{
    DeploymentConfig config;
    config.appHost = "app.pellomar.test";
    config.appPort = 443;
    return config;
}

HttpCookie cookie(std::string name, std::string domain, std::string path, std::optional<Time> expires = std::nullopt)
{
    return HttpCookie{std::move(name), "v", std::move(domain), std::move(path), expires, false, false};
}

std::vector<std::string> names(const std::vector<HttpCookie>& cookies)
{
    std::vector<std::string> result;
    for (const auto& cookie : cookies)
        result.push_back(cookie.name);
    return result;
}

TEST(MinutesOwnerKeyTest, CookiesForPathKeepTheApplicationHostsCookiesInScope)
{
    const std::vector<HttpCookie> cookies = {
        cookie("host", "app.pellomar.test", "/"),
        cookie("domainForm", ".app.pellomar.test", "/"),
        cookie("mixedCase", "APP.Pellomar.TEST", "/"),
        cookie("parent", ".pellomar.test", "/"),
        cookie("sibling", "other.pellomar.test", "/"),
        cookie("emptyPath", "app.pellomar.test", ""),
        cookie("api", "app.pellomar.test", "/api"),
        cookie("apiSlash", "app.pellomar.test", "/api/"),
        cookie("apix", "app.pellomar.test", "/apix"),
        cookie("projectA1", "app.pellomar.test", "/api/projects/A1/minutes/recordings"),
        cookie("session", "app.pellomar.test", "/", std::nullopt),
        cookie("expiresNow", "app.pellomar.test", "/", now),
        cookie("expired", "app.pellomar.test", "/", now - 1s),
        cookie("expiresLater", "app.pellomar.test", "/", now + 1ms),
    };
    struct Case {
        std::string path;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {"/api", {"host", "domainForm", "mixedCase", "emptyPath", "api", "session", "expiresLater"}},
        {"/api/projects/",
         {"host", "domainForm", "mixedCase", "emptyPath", "api", "apiSlash", "session", "expiresLater"}},
        {"/api/projects/A1/minutes/recordings",
         {"host", "domainForm", "mixedCase", "emptyPath", "api", "apiSlash", "projectA1", "session", "expiresLater"}},
        {"/apix/1", {"host", "domainForm", "mixedCase", "emptyPath", "apix", "session", "expiresLater"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(names(MinutesUpload::cookiesForPath(config(), cookies, c.path, now)), c.kept) << c.path;
}

TEST(MinutesOwnerKeyTest, KeyFromTheAuthorizationCookie)
{
    const std::string payload = R"({"iss":"abc","sub":"xyz","exp":1800000001,"email":"a@b.test"})";
    const std::string abcxyz = "c8461ec950b7e8d7133e930e3e66c9b60774f04f329ba2aff7489d329543b516"; // SHA-256 of 3:abcxyz
    const std::string host = "app.pellomar.test";

    auto withValue = [&](std::string value) { return std::vector<HttpCookie>{authorization(host, std::move(value))}; };
    auto withFlags = [&](bool httpOnly, bool secure) {
        auto cookie = authorization(host, token(payload));
        cookie.httpOnly = httpOnly;
        cookie.secure = secure;
        return std::vector<HttpCookie>{cookie};
    };
    // Pads the signature so the whole value has exactly `size` bytes.
    auto ofSize = [&](std::size_t size) {
        std::string value = token(payload);
        value.append(size - value.size(), 'A');
        return withValue(value);
    };
    const std::string header = testcookies::base64url("{}");
    const std::string body = testcookies::base64url(payload);

    struct Case {
        const char* what;
        std::vector<HttpCookie> cookies;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {"valid", withValue(token(payload)), abcxyz},
        {"a later expiry gives the same key",
         withValue(token(R"({"iss":"abc","sub":"xyz","exp":1900000000.5})")), abcxyz},
        {"value of exactly 16,384 bytes", ofSize(16'384), abcxyz},
        {"value of 16,385 bytes", ofSize(16'385), std::nullopt},
        {"not HTTP-only", withFlags(false, true), std::nullopt},
        {"not secure", withFlags(true, false), std::nullopt},
        {"no cookie", {}, std::nullopt},
        {"other names only", {cookie("cf_authorization", host, "/"), cookie("CF_Authorization2", host, "/")},
         std::nullopt},
        {"two authorization cookies", {authorization(host, token(payload)), authorization("." + host, token(payload))},
         std::nullopt},
        {"four pieces", withValue(token(payload) + ".x"), std::nullopt},
        {"two pieces", withValue(header + "." + body), std::nullopt},
        {"empty signature", withValue(header + "." + body + "."), std::nullopt},
        {"empty header", withValue("." + body + ".sig"), std::nullopt},
        {"payload length one more than a multiple of four", withValue(header + ".AAAAA.sig"), std::nullopt},
        {"payload outside the alphabet", withValue(header + "." + body.substr(0, 4) + "*" + body.substr(5) + ".sig"),
         std::nullopt},
        {"payload is not JSON", withValue(header + "." + testcookies::base64url("iss=abc") + ".sig"), std::nullopt},
        {"payload is an array", withValue(token(R"(["abc","xyz",1900000000])")), std::nullopt},
        {"exp as a string", withValue(token(R"({"iss":"abc","sub":"xyz","exp":"1900000000"})")), std::nullopt},
        {"exp missing", withValue(token(R"({"iss":"abc","sub":"xyz"})")), std::nullopt},
        {"exp is a Boolean", withValue(token(R"({"iss":"abc","sub":"xyz","exp":true})")), std::nullopt},
        {"sub is a number", withValue(token(R"({"iss":"abc","sub":7,"exp":1900000000})")), std::nullopt},
        {"empty issuer", withValue(token(R"({"iss":"","sub":"xyz","exp":1900000000})")), std::nullopt},
        {"empty subject", withValue(token(R"({"iss":"abc","sub":"","exp":1900000000})")), std::nullopt},
        {"expires this very second", withValue(token(R"({"iss":"abc","sub":"xyz","exp":1800000000})")), std::nullopt},
        {"expired", withValue(token(R"({"iss":"abc","sub":"xyz","exp":1799999999.9})")), std::nullopt},
        {"expires within the second", withValue(token(R"({"iss":"abc","sub":"xyz","exp":1800000000.25})")), abcxyz},
        // "é" is two UTF-8 bytes: the owner text is 2:éxyz.
        {"issuer counted in UTF-8 bytes", withValue(token(R"({"iss":"é","sub":"xyz","exp":1900000000})")),
         "230eabeb383787281bf3900b31c5eb608197e33db021835e45df2a64bb00fd41"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MinutesUpload::ownerFor(c.cookies, now), c.key) << c.what;
}

TEST(MinutesOwnerKeyTest, UrlSafePayloadCharactersAreDecoded)
{
    // A subject chosen so that its payload piece holds both "-" and "_".
    const std::string payload = R"({"iss":"i","sub":"~~~???>>>","exp":1900000000})";
    const std::string piece = testcookies::base64url(payload);
    ASSERT_NE(piece.find_first_of("-_"), std::string::npos);
    const auto key = MinutesUpload::ownerFor({authorization("app.pellomar.test", token(payload))}, now);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 64u);
    EXPECT_NE(key, MinutesUpload::ownerFor({authorization("app.pellomar.test", token(R"({"iss":"i","sub":"~~~???>>?","exp":1900000000})"))}, now));
}

class MinutesOwnerKeyStoreTest : public testing::Test {
protected:
    MinutesOwnerKeyStoreTest() : upload(config(), source, {}, pump.clock()) { pump.clock().setNow(now); }

    std::optional<std::string> owner(std::vector<std::string> projects)
    {
        return pump.run(upload.ownerForProjects(std::move(projects)));
    }
    std::string keyOf(const std::string& sub)
    {
        return *MinutesUpload::ownerFor({authorization(host, token("iss", sub, now + 1h))}, now);
    }

    const std::string host = "app.pellomar.test";
    MainLoopPump pump;
    std::shared_ptr<FakeCookieSource> source = std::make_shared<FakeCookieSource>();
    MinutesUpload upload;
};

TEST_F(MinutesOwnerKeyStoreTest, OneKeyAcrossTheProjectsPaths)
{
    const auto alice = token("iss", "alice", now + 1h);
    const auto bob = token("iss", "bob", now + 1h);
    const auto a1 = MinutesUpload::recordingsPath("A1");
    const auto b2 = MinutesUpload::recordingsPath("B2");
    auto notHttpOnly = authorization(host, alice, b2);
    notHttpOnly.httpOnly = false;

    struct Case {
        const char* what;
        std::vector<HttpCookie> cookies;
        std::vector<std::string> projects;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {"site-wide cookie, no project", {authorization(host, alice)}, {}, keyOf("alice")},
        {"site-wide cookie, two projects", {authorization(host, alice)}, {"A1", "B2"}, keyOf("alice")},
        {"host and domain-form cookies are two in scope", {authorization(host, alice), authorization("." + host, alice)},
         {}, std::nullopt},
        {"project cookie counts for its project", {authorization(host, alice, a1)}, {"A1"}, keyOf("alice")},
        {"project cookie is out of scope of the projects path", {authorization(host, alice, a1)}, {}, std::nullopt},
        {"different subjects on two paths", {authorization(host, alice, a1), authorization(host, bob, b2)},
         {"A1", "B2"}, std::nullopt},
        {"a path without the cookie is skipped", {authorization(host, alice, a1)}, {"A1", "B2"}, keyOf("alice")},
        {"duplicates collapse", {authorization(host, alice, a1)}, {"A1", "A1"}, keyOf("alice")},
        {"an unusable cookie on one path ends it", {authorization(host, alice, a1), notHttpOnly}, {"A1", "B2"},
         std::nullopt},
        {"cookies of another host do not count", {authorization("other.pellomar.test", alice)}, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        source->set(c.cookies);
        EXPECT_EQ(owner(c.projects), c.key) << c.what;
    }
}

TEST_F(MinutesOwnerKeyStoreTest, ReadsTheStoreOnceAndAfreshOnEveryCall)
{
    source->set({authorization(host, token("iss", "alice", now + 1h))});
    EXPECT_EQ(owner({"A1", "B2", "C3"}), keyOf("alice"));
    EXPECT_EQ(source->reads(), 1);

    // A sign-in as someone else shows at the next call; so does the token's expiry on the clock.
    source->set({authorization(host, token("iss", "bob", now + 1h))});
    EXPECT_EQ(pump.run(upload.ownerForProject("A1")), keyOf("bob"));
    pump.clock().setNow(now + 1h);
    EXPECT_EQ(owner({}), std::nullopt);
    EXPECT_EQ(source->reads(), 3);
}

} // namespace
} // namespace pellomar
