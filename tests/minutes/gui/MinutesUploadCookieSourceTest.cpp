#include "minutes/MinutesUpload.h"
#include "platform/CookieSourceWebKit.h"
#include "platform/WebsiteDataStore.h"

#include "support/FakeCookieSource.h"
#include "support/MainLoopPump.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>

namespace pellomar {
namespace {

using namespace std::chrono_literals;

// The real cookie manager of a WebKitGTK data store (ephemeral here), read through the cookie source, gives the
// cookies and the owner key that the Minutes client works with.
class MinutesUploadCookieSourceTest : public testing::Test {
protected:
    // One pump for the program: WebKit's main run loop stays on the thread-default context it first saw, so a
    // second test's fresh context would never hear from the engine.
    static void SetUpTestSuite() { pumpInstance = std::make_unique<MainLoopPump>(); }
    static void TearDownTestSuite() { pumpInstance.reset(); }

    MinutesUploadCookieSourceTest()
    {
        manager = GObjectRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new_ephemeral());
        context = GObjectRef<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
        cookieManager = webkit_website_data_manager_get_cookie_manager(manager.get());
    }

    void add(const char* name, const std::string& value, const char* domain, const char* path, int maxAge,
             bool httpOnly, bool secure)
    {
        SoupCookie* cookie = soup_cookie_new(name, value.c_str(), domain, path, maxAge);
        soup_cookie_set_http_only(cookie, httpOnly);
        soup_cookie_set_secure(cookie, secure);
        struct Outcome {
            bool done = false;
            GError* error = nullptr;
        } outcome;
        webkit_cookie_manager_add_cookie(
            cookieManager, cookie, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto& outcome = *static_cast<Outcome*>(data);
                webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &outcome.error);
                outcome.done = true;
            },
            &outcome);
        ASSERT_TRUE(pump.runUntil([&] { return outcome.done; }));
        soup_cookie_free(cookie);
        ASSERT_EQ(outcome.error, nullptr) << outcome.error->message;
    }

    static inline std::unique_ptr<MainLoopPump> pumpInstance;
    MainLoopPump& pump = *pumpInstance;
    GObjectRef<WebKitWebsiteDataManager> manager;
    GObjectRef<WebKitWebContext> context;
    WebKitCookieManager* cookieManager = nullptr;
};

TEST_F(MinutesUploadCookieSourceTest, ReadsEveryCookieWithItsScopeFlagsAndExpiry)
{
    WebKitCookieSource source(manager.get());
    EXPECT_TRUE(pump.run(source.cookies()).empty());

    const auto expires = std::chrono::system_clock::now() + 1h;
    const std::string token = testcookies::token("https://gateway.test", "alice", expires);
    add("CF_Authorization", token, "app.pellomar.test", "/", -1, true, true);
    add("theme", "dark", ".pellomar.test", "/api", 3600, false, false);

    auto cookies = pump.run(source.cookies());
    ASSERT_EQ(cookies.size(), 2u);
    std::sort(cookies.begin(), cookies.end(), [](auto& a, auto& b) { return a.name < b.name; });
    EXPECT_EQ(cookies[0], (HttpCookie{"CF_Authorization", token, "app.pellomar.test", "/", std::nullopt, true, true}));
    EXPECT_EQ(cookies[1].name, "theme");
    EXPECT_EQ(cookies[1].domain, ".pellomar.test");
    EXPECT_EQ(cookies[1].path, "/api");
    EXPECT_FALSE(cookies[1].httpOnly);
    EXPECT_FALSE(cookies[1].secure);
    ASSERT_TRUE(cookies[1].expires);
    EXPECT_LT(std::chrono::abs(*cookies[1].expires - (std::chrono::system_clock::now() + 1h)), 5s);

    // Read afresh: the owner follows the store.
    DeploymentConfig config;
    config.appHost = "app.pellomar.test";
    MinutesUpload upload(config, std::make_shared<WebKitCookieSource>(manager.get()));
    const auto alice = pump.run(upload.ownerForProjects({}));
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice, MinutesUpload::ownerFor({cookies[0]}, std::chrono::system_clock::now()));
    webkit_cookie_manager_delete_all_cookies(cookieManager);
    EXPECT_EQ(pump.run(upload.ownerForProjects({})), std::nullopt);
}

// The application's data store goes first when it quits, while work still running may hold the Minutes client and
// be reading the cookies: the read settles, and letting go of the client afterwards reaches into nothing gone.
TEST_F(MinutesUploadCookieSourceTest, AReadInFlightAndTheClientOutliveTheDataStore)
{
    TemporaryFolder folder{"pellomar-cookie-source"};
    DeploymentConfig config;
    config.appHost = "app.pellomar.test";
    auto store = std::make_unique<WebsiteDataStore>(config, folder.path());
    auto upload = std::make_shared<MinutesUpload>(config, std::make_shared<WebKitCookieSource>(store->dataManager()));
    auto read = pump.start(upload->ownerForProjects({}));
    pump.runUntilIdle();
    store.reset();
    ASSERT_TRUE(pump.runUntil([&] { return read.done(); }));
    EXPECT_EQ(read.value(), std::nullopt);
    upload.reset();
    pump.runUntilIdle();
}

} // namespace
} // namespace pellomar
