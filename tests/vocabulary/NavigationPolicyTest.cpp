#include "vocabulary/NavigationPolicy.h"

#include "support/TestDeployments.h"

#include <gtest/gtest.h>

namespace pellomar {
namespace {

using namespace NavigationPolicy;

std::optional<Url> url(std::string_view text)
{
    auto parsed = Url::parse(text);
    EXPECT_TRUE(parsed) << "test URL does not parse: " << text;
    return parsed;
}

std::string describe(Route route)
{
    switch (route) {
    case Route::allow:
        return "allow";
    case Route::openOutside:
        return "openOutside";
    case Route::cancel:
        return "cancel";
    }
    return "?";
}

TEST(UrlParse, SplitsWithoutNormalising)
{
    const auto full = Url::parse("HTTPS://u:p@Host.Example:8443/a/%2e/b?c=%41&d#e#f");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->scheme(), "HTTPS");
    EXPECT_EQ(full->user(), "u");
    EXPECT_EQ(full->password(), "p");
    EXPECT_EQ(full->host(), "Host.Example");
    EXPECT_EQ(full->port(), 8443);
    EXPECT_EQ(full->percentEncodedPath(), "/a/%2e/b");
    EXPECT_EQ(full->percentEncodedQuery(), "c=%41&d");
    EXPECT_EQ(full->percentEncodedFragment(), "e#f");

    const auto blob = Url::parse("blob:https://pellomar.example/123");
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->scheme(), "blob");
    EXPECT_FALSE(blob->hasAuthority());
    EXPECT_EQ(blob->percentEncodedPath(), "https://pellomar.example/123");

    const auto emptyAuthority = Url::parse("pellomar:///p");
    ASSERT_TRUE(emptyAuthority);
    EXPECT_TRUE(emptyAuthority->hasAuthority());
    EXPECT_FALSE(emptyAuthority->host());
    EXPECT_EQ(emptyAuthority->percentEncodedPath(), "/p");

    const auto ipLiteral = Url::parse("https://[::1]:8080/");
    ASSERT_TRUE(ipLiteral);
    EXPECT_EQ(ipLiteral->host(), "::1");
    EXPECT_EQ(ipLiteral->port(), 8080);

    const auto emptyPort = Url::parse("https://h:/");
    ASSERT_TRUE(emptyPort);
    EXPECT_EQ(emptyPort->host(), "h");
    EXPECT_FALSE(emptyPort->port());

    const auto escapedHost = Url::parse("https://%61pp.example/");
    ASSERT_TRUE(escapedHost);
    EXPECT_EQ(escapedHost->host(), "app.example");

    const auto emptyParts = Url::parse("https://h?#");
    ASSERT_TRUE(emptyParts);
    EXPECT_EQ(emptyParts->percentEncodedQuery(), "");
    EXPECT_EQ(emptyParts->percentEncodedFragment(), "");

    const auto relative = Url::parse("null/123");
    ASSERT_TRUE(relative);
    EXPECT_FALSE(relative->scheme());
}

TEST(UrlParse, RefusesTextItCannotSplitFaithfully)
{
    for (const std::string_view text :
         {"", "https://h/a b", "https://h/\x01", "https://h/caf\xC3\xA9", "https://h/\x7F", "1http://h/",
          "ht_tp://h/", ":foo", "https://h:99999/", "https://h:8x/", "https://h\\evil.example/",
          "https://evil.example\\@h/", "https://%zz/", "https://%C3/", "https://[::1/", "https://[::1]x/"}) {
        EXPECT_FALSE(Url::parse(text)) << text;
    }
}

TEST(UrlParse, QueryItemsAreSplitAndStrictlyDecoded)
{
    using Items = std::vector<Url::QueryItem>;
    const std::pair<std::string_view, std::optional<Items>> cases[] = {
        {"https://h/?a=1&b", Items{{"a", "1"}, {"b", std::nullopt}}},
        {"https://h/?a=1=2", Items{{"a", "1=2"}}},
        {"https://h/?a&", Items{{"a", std::nullopt}, {"", std::nullopt}}},
        {"https://h/?%61=%62+c", Items{{"a", "b+c"}}},
        {"https://h/?", Items{}},
        {"https://h/?a=%zz", std::nullopt},
        {"https://h/?a=%C3", std::nullopt},
        {"https://h/", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(url(text)->queryItems(), expected) << text;
}

TEST(NavigationPolicy, PlainHostNeedsTextAndParserToAgree)
{
    for (const std::string_view host : {"pellomar.example", "a-b.c0", "localhost"})
        EXPECT_TRUE(isPlainHost(host)) << host;
    for (const std::string_view host : {"", ".pellomar.example", "a..b", "Pellomar.example", "a_b", "a:b", "a/b"})
        EXPECT_FALSE(isPlainHost(host)) << host;

    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"https://Pellomar.EXAMPLE:8443/x", "pellomar.example"},
        {"https://pellomar.example:/x", "pellomar.example"},
        {"https://pellomar.example", "pellomar.example"},
        {"https://user@pellomar.example/", std::nullopt},
        {"https://%70ellomar.example/", std::nullopt},
        {"https://[::1]/", std::nullopt},
        {"https://pellomar..example/", std::nullopt},
        {"pellomar:///x", std::nullopt},
        {"blob:https://pellomar.example/1", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(plainHost(*url(text)), expected) << text;
}

TEST(NavigationPolicy, BridgeOriginIsExactlyTheApplicationOrigin)
{
    const auto release = releaseDeployment();
    const auto dev = devDeployment();
    const std::tuple<const DeploymentConfig*, std::string_view, bool> cases[] = {
        {&release, "https://pellomar.example/", true},
        {&release, "HTTPS://PELLOMAR.EXAMPLE/Projects?x#y", true},
        {&release, "https://pellomar.example", true},
        {&release, "https://pellomar.example:443/", true},
        {&release, "https://pellomar.example:8443/", false},
        {&release, "https://pellomar.example:0443/", false},
        {&release, "https://pellomar.example:/", false},
        {&release, "https://user@pellomar.example/", false},
        {&release, "https://user:secret@pellomar.example/", false},
        {&release, "https://:secret@pellomar.example/", false},
        {&release, "https://%70ellomar.example/", false},
        {&release, "http://pellomar.example/", false},
        {&release, "https://sub.pellomar.example/", false},
        {&release, "https://pellomar.example./", false},
        {&release, "https://access-gateway.example/", false},
        // Development: the configured port and nothing else.
        {&dev, "https://localhost:8443/", true},
        {&dev, "https://LOCALHOST:8443/page", true},
        {&dev, "https://localhost/", false},
        {&dev, "https://localhost:443/", false},
        {&dev, "https://localhost:08443/", false},
        {&dev, "https://localhost:8444/", false},
    };
    for (const auto& [config, text, expected] : cases) {
        EXPECT_EQ(isBridgeOrigin(*config, url(text)), expected) << text;
        EXPECT_EQ(allowsQuickSearch(*config, url(text), false), expected) << text;
    }
    EXPECT_FALSE(isBridgeOrigin(release, std::nullopt));
    EXPECT_FALSE(allowsQuickSearch(release, url("https://pellomar.example/"), true));
}

TEST(NavigationPolicy, HomeAndOriginCarryTheDevelopmentPortOnly)
{
    EXPECT_EQ(home(releaseDeployment()).text(), "https://pellomar.example/");
    EXPECT_EQ(home(devDeployment()).text(), "https://localhost:8443/");
    EXPECT_TRUE(isBridgeOrigin(devDeployment(), home(devDeployment())));
}

TEST(NavigationPolicy, RoutesEveryNavigation)
{
    const auto config = releaseDeployment();
    const std::tuple<std::string_view, bool, Route> cases[] = {
        // The application, its subdomains (any port) and the gateway load in the view, in any frame.
        {"https://pellomar.example/projects", true, Route::allow},
        {"https://pellomar.example/projects", false, Route::allow},
        {"https://a.b.pellomar.example:8443/x", true, Route::allow},
        {"https://access-gateway.example/login", false, Route::allow},
        // Look-alikes of a protected name are dropped, never opened outside.
        {"https://evilpellomar.example/", true, Route::cancel},
        {"https://pellomar.example.evil.test/", true, Route::cancel},
        {"https://my-access-gateway.example.org/", true, Route::cancel},
        {"https://sub.access-gateway.example/", true, Route::cancel},
        {"https://xn--pellmar-n4a.example/", true, Route::cancel},
        {"https://www.xn--pellmar-n4a.example.test/", true, Route::cancel},
        // Foreign sites and mail or phone links go to the user's own applications from the top frame only.
        {"https://www.foreign.test/page", true, Route::openOutside},
        {"https://WWW.Foreign.test:8443/page", true, Route::openOutside},
        {"https://www.foreign.test/page", false, Route::cancel},
        {"mailto:someone@foreign.test", true, Route::openOutside},
        {"TEL:+441234567", true, Route::openOutside},
        {"mailto:someone@foreign.test", false, Route::cancel},
        // Sub-frames may hold exactly about:blank; the top frame may not.
        {"about:blank", false, Route::allow},
        {"about:blank", true, Route::cancel},
        {"about:blank#x", false, Route::cancel},
        {"about:srcdoc", false, Route::cancel},
        // Everything else is dropped.
        {"http://www.foreign.test/", true, Route::cancel},
        {"http://pellomar.example/", true, Route::cancel},
        {"ftp://www.foreign.test/", true, Route::cancel},
        {"javascript:alert(1)", true, Route::cancel},
        {"file:///etc/passwd", true, Route::cancel},
        {"https://user@www.foreign.test/", true, Route::cancel},
        {"https://user@pellomar.example/", true, Route::cancel},
        {"https://user:pw@pellomar.example/", false, Route::cancel},
        {"https://.pellomar.example/", true, Route::cancel},
        {"https://%2Epellomar.example/", true, Route::cancel},
        {"https://[::1]/", true, Route::cancel},
        {"https://%66oreign.test/", true, Route::cancel},
        {"//www.foreign.test/", true, Route::cancel},
        {"relative/path", true, Route::cancel},
    };
    for (const auto& [text, topFrame, expected] : cases)
        EXPECT_EQ(describe(route(config, url(text), topFrame)), describe(expected)) << text << " top=" << topFrame;
    EXPECT_EQ(route(config, std::nullopt, true), Route::cancel);
}

TEST(NavigationPolicy, ActionRouteTakesTheTargetFrameElseTheSourceFrame)
{
    const auto config = releaseDeployment();
    const auto foreign = url("https://www.foreign.test/");
    EXPECT_EQ(route(config, foreign, true, false), Route::cancel);
    EXPECT_EQ(route(config, foreign, false, true), Route::openOutside);
    EXPECT_EQ(route(config, foreign, true, std::nullopt), Route::openOutside);
    EXPECT_EQ(route(config, foreign, false, std::nullopt), Route::cancel);
}

TEST(NavigationPolicy, CommandClickOpensANewWindowOnlyForInAppLinks)
{
    const auto config = releaseDeployment();
    const auto inApp = url("https://pellomar.example/projects/12");
    EXPECT_TRUE(shouldOpenInNewWindow(config, Route::allow, true, true, inApp));
    EXPECT_FALSE(shouldOpenInNewWindow(config, Route::allow, true, false, inApp));
    EXPECT_FALSE(shouldOpenInNewWindow(config, Route::allow, false, true, inApp));
    const auto foreign = url("https://www.foreign.test/");
    EXPECT_FALSE(shouldOpenInNewWindow(config, route(config, foreign, true), true, true, foreign));
    // about:blank is allowed in a sub-frame but is no page of the application.
    EXPECT_FALSE(shouldOpenInNewWindow(config, Route::allow, true, true, url("about:blank")));
}

TEST(NavigationPolicy, DownloadsComeOnlyFromTheApplication)
{
    const auto config = releaseDeployment();
    const std::pair<std::string_view, bool> downloadURLs[] = {
        {"https://pellomar.example/files/report.pdf", true},
        {"https://cdn.pellomar.example:8443/f", true},
        {"blob:https://pellomar.example/8a3e", true},
        {"BLOB:https://access-gateway.example/8a3e", true},
        {"blob:null/8a3e", false},
        {"blob:https://www.foreign.test/8a3e", false},
        {"blob:", false},
        {"https://www.foreign.test/f", false},
        {"data:text/plain,x", false},
    };
    for (const auto& [text, expected] : downloadURLs)
        EXPECT_EQ(isDownloadURL(config, url(text)), expected) << text;
    EXPECT_FALSE(isDownloadURL(config, std::nullopt));

    const auto appPage = url("https://pellomar.example/projects");
    const auto foreignPage = url("https://www.foreign.test/");
    const auto blob = url("blob:https://pellomar.example/8a3e");
    EXPECT_TRUE(allowsDownload(config, appPage, blob));
    EXPECT_FALSE(allowsDownload(config, foreignPage, blob));
    EXPECT_FALSE(allowsDownload(config, std::nullopt, blob));
    EXPECT_TRUE(shouldDownloadNavigationAction(config, appPage, blob, true));
    EXPECT_FALSE(shouldDownloadNavigationAction(config, appPage, blob, false));
    EXPECT_FALSE(shouldDownloadNavigationAction(config, foreignPage, blob, true));
}

TEST(NavigationPolicy, ResponsesAskForADownloadByDispositionOrWhenTheyCannotBeShown)
{
    const std::tuple<std::optional<std::string_view>, bool, bool> cases[] = {
        {"ATTACHMENT; filename=\"report.pdf\"", true, true},
        {" \tattachment\r\n ;filename=x", true, true},
        {"attachment", false, true},
        {"inline; filename=report.pdf", true, false},
        {"inline", false, true},
        {"attachments", true, false},
        {"", true, false},
        {std::nullopt, true, false},
        {std::nullopt, false, true},
    };
    for (const auto& [disposition, canShow, expected] : cases)
        EXPECT_EQ(wantsDownload(disposition, canShow), expected) << disposition.value_or("<none>") << " " << canShow;
}

TEST(NavigationPolicy, StudioURLFromPath)
{
    const auto config = releaseDeployment();
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"/", "https://pellomar.example/"},
        {"/projects/12?tab=minutes", "https://pellomar.example/projects/12?tab=minutes"},
        {"/a//b", "https://pellomar.example/a//b"},
        {"/a%20b#notes", "https://pellomar.example/a%20b#notes"},
        {"/search?q=%zz", "https://pellomar.example/search?q=%zz"}, // the query passes unchanged
        {"/@evil.test", "https://pellomar.example/@evil.test"},    // cannot reach the authority
        {"/" + std::string(2047, 'a'), "https://pellomar.example/" + std::string(2047, 'a')},
        {"projects/12", std::nullopt},
        {"", std::nullopt},
        {"//evil.test/x", std::nullopt},
        {"/" + std::string(2048, 'a'), std::nullopt},
        {"/a\\b", std::nullopt},
        {"/a\tb", std::nullopt},
        {"/a b", std::nullopt},
        {"/a/../b", std::nullopt},
        {"/a/%2E%2E/b", std::nullopt},
        {"/./b", std::nullopt},
        {"/a%2Fb", std::nullopt},
        {"/a%5cb", std::nullopt},
        {"/a%zz", std::nullopt},
        {"/a%", std::nullopt},
        {"/a%C3", std::nullopt},
        {"/a%00b", std::nullopt},
        {"/a%7Fb", std::nullopt},
    };
    for (const auto& [path, expected] : cases) {
        const auto result = studioURLFromPath(config, path);
        EXPECT_EQ(result ? std::optional(result->text()) : std::nullopt, expected) << path.substr(0, 40);
        if (result) {
            EXPECT_TRUE(isBridgeOrigin(config, result)) << path.substr(0, 40);
        }
    }
    EXPECT_EQ(studioURLFromPath(config, "/")->text(), home(config).text());

    const auto dev = studioURLFromPath(devDeployment(), "/projects/12");
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->text(), "https://localhost:8443/projects/12");
}

TEST(NavigationPolicy, StudioURLFromDeepLink)
{
    const auto config = releaseDeployment();
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"pellomar://projects/12", "https://pellomar.example/projects/12"},
        {"PELLOMAR://projects/12", "https://pellomar.example/projects/12"},
        {"pellomar:///projects/12", "https://pellomar.example/projects/12"},
        {"pellomar://", "https://pellomar.example/"},
        {"pellomar:///", "https://pellomar.example/"},
        {"pellomar://projects", "https://pellomar.example/projects"},
        {"pellomar://Projects/12", "https://pellomar.example/Projects/12"},
        {"pellomar://projects/12?tab=minutes#notes", "https://pellomar.example/projects/12?tab=minutes#notes"},
        {"pellomar://projects?", "https://pellomar.example/projects?"},
        {"pellomar://pro%6Aects/1", "https://pellomar.example/pro%6Aects/1"},
        {"pellomar://auth/google?code=x", std::nullopt},
        {"pellomar://AUTH/x", std::nullopt},
        {"pellomar://%61uth/x", std::nullopt},
        {"pellomar://projects:8080/x", std::nullopt},
        {"pellomar://projects:/x", std::nullopt},
        {"pellomar://user@projects/x", std::nullopt},
        {"pellomar://./x", std::nullopt},
        {"pellomar://../x", std::nullopt},
        {"pellomar://%2E%2E/x", std::nullopt},
        {"pellomar://a%2Fb/x", std::nullopt},
        {"pellomar://a%09b/x", std::nullopt},
        {"pellomar://projects/../x", std::nullopt},
        {"pellomar:projects/12", std::nullopt},
        {"pellomar:/projects/12", std::nullopt},
        {"https://pellomar.example/projects", std::nullopt},
        {"pellomar://p/" + std::string(2048 - 13, 'a'), "https://pellomar.example/p/" + std::string(2048 - 13, 'a')},
        {"pellomar://p/" + std::string(2048 - 12, 'a'), std::nullopt},
    };
    for (const auto& [link, expected] : cases) {
        const auto result = studioURLFromDeepLink(config, *url(link));
        EXPECT_EQ(result ? std::optional(result->text()) : std::nullopt, expected) << link.substr(0, 40);
    }
    EXPECT_EQ(studioURLFromDeepLink(devDeployment(), *url("pellomar://projects/12"))->text(),
              "https://localhost:8443/projects/12");
}

} // namespace
} // namespace pellomar
