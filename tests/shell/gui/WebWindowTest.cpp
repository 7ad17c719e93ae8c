#include "StandIn.h"
#include "WebViewTesting.h"
#include "WindowRoutes.h"

#include "base/DeploymentConfig.h"
#include "base/SettingsStore.h"
#include "platform/SystemBrowserAuthSessions.h"
#include "platform/WebsiteDataStore.h"
#include "platform/XattrFileMarker.h"
#include "shell/Browser.h"
#include "shell/BrowserContent.h"
#include "shell/Downloads.h"
#include "shell/GoogleSignInHandoff.h"
#include "shell/StudioApp.h"
#include "shell/StudioWindow.h"
#include "support/FakeWorkspace.h"
#include "support/TemporaryFolder.h"
#include "support/StandInDeployment.h"

#include <gtest/gtest.h>
#include <giomm/file.h>
#include <gtkmm/main.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace pellomar {
namespace {

using namespace std::chrono_literals;
using namespace webtesting;
namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so a missing download fails the comparison
// with the expected body instead of throwing.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives an empty string when the attribute is absent or longer than the buffer, as getxattr then
// returns -1. The value carries no terminating zero, so the returned size sets the string's
// length.
std::string originAttribute(const fs::path& file)
{
    char value[1024];
    const auto size = ::getxattr(file.c_str(), XattrFileMarker::originAttribute, value, sizeof value);
    return size < 0 ? std::string() : std::string(value, static_cast<std::size_t>(size));
}

// Every entry of a folder by name, hidden ones included.
std::set<std::string> entries(const fs::path& folder)
{
    std::set<std::string> names;
    // With an error code the iterator does not throw on a missing folder but starts at its end. A
    // downloads folder that was never created thus counts as empty.
    std::error_code ignored;
    for (auto& entry : fs::directory_iterator(folder, ignored))
        names.insert(entry.path().filename().string());
    return names;
}

// The visible message dialogs: (their text, the window they belong to).
std::vector<std::pair<std::string, GtkWindow*>> visibleAlerts()
{
    std::vector<std::pair<std::string, GtkWindow*>> alerts;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        auto* window = GTK_WIDGET(item->data);
        if (!GTK_IS_MESSAGE_DIALOG(window) || !gtk_widget_get_visible(window))
            continue;
        // g_object_get hands out a copy of the text, which g_autofree releases on each turn of the
        // loop.
        g_autofree char* text = nullptr;
        g_object_get(window, "text", &text, nullptr);
        alerts.emplace_back(text ? text : "", gtk_window_get_transient_for(GTK_WINDOW(window)));
    }
    // The list belongs to the caller but the windows in it do not, so the list alone is freed.
    g_list_free(toplevels);
    return alerts;
}

// Answers with a response, as a press on the dialog's button does, so that what its owner
// connected to the response runs too.
void dismissAlerts()
{
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next)
        if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
            gtk_dialog_response(GTK_DIALOG(item->data), GTK_RESPONSE_OK);
    g_list_free(toplevels);
}

// Delivers links the way the desktop does, through the application's open signal. GApplication
// accepts this only once it is registered and if it was created with the HANDLES_OPEN flag.
// Creating a file for a URI does no I/O, so custom schemes such as pellomar: pass through.
void openLinks(Gio::Application& application, const std::vector<std::string>& links)
{
    Gio::Application::type_vec_files files;
    for (auto& link : links)
        files.push_back(Gio::File::create_for_uri(link));
    application.open(files);
}

class WebWindowTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // There is no Gtk::Main or Application::run here to set up the gtkmm wrappers, so it is
        // done by hand once for the suite.
        Gtk::Main::init_gtkmm_internals();
        // gtk_init_check reports a missing display as false where gtk_init would end the process,
        // which lets the suite fail with a message.
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
    }

    void SetUp() override
    {
        standIn = startStandIn(folder.path() / "standin");
        routes = std::make_unique<WindowRoutes>(*standIn);
        config = standInDeployment(*standIn);
        // The sign-in pages are the stand-in's too.
        config.signInHost = "localhost";
        origin = standIn->origin();
        // Just a path: the fixture does not create the folder, so what a test finds there came
        // from the application.
        downloads = folder.path() / "Downloads";
    }

    // Alerts are answered while their windows still exist, then the studio goes before the
    // application it was built on. Both may already be null: one test never starts an application
    // and another tears it down itself.
    void TearDown() override
    {
        dismissAlerts();
        studio.reset();
        // What the end of a run does: the application leaves the session bus, so the next test's can join it.
        if (application && application->property_is_registered())
            g_signal_emit_by_name(application->gobj(), "shutdown");
        application.reset();
        // Lets work queued by the teardown run now, not in the middle of the next test.
        pumpFor(100ms);
    }

    // Starts the application as a user's start does, and waits for its first window on the home page.
    void startApplication(const std::string& id, Gio::ApplicationFlags flags,
                          std::chrono::milliseconds requestTimeout = 60s)
    {
        // The environment carries pointers to fixture members, so tests can change settings or
        // read the workspace while the application runs.
        StudioApp::Environment environment;
        environment.dataFolder = folder.path() / "data";
        environment.workspace = &workspace;
        environment.settings = &settings;
        environment.fileMarker = &marker;
        // Passed as a function, so the folder is looked up when it is needed and not fixed at the
        // start.
        environment.downloadsFolder = [this] { return downloads; };
        environment.requestTimeout = requestTimeout;
        // Copied here once: a test that wants another sign-in time-out must set the field before
        // it calls startApplication.
        environment.signInTimeout = signInTimeout;
        application = Gtk::Application::create(id, flags);
        // Built before registration, because registering a primary instance emits startup at once
        // and the studio has to be connected by then.
        studio = std::make_unique<StudioApp>(application, config, environment);
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(g_application_register(G_APPLICATION(application->gobj()), nullptr, &error))
            << (error ? error->message : "");
        // No main loop turn lies between registration and this check, so the first window must
        // already exist when registration returns.
        ASSERT_EQ(studio->windows().size(), 1u);
        // With a short request time-out a slow first start may show the offline notice instead; the tests that
        // use one open their own page next.
        ASSERT_TRUE(pumpUntil([&] {
            return (currentURI(view(0)) == config.homePage() && !webkit_web_view_is_loading(view(0)))
                   || (requestTimeout < 60s && content(0).showsNotice());
        }));
    }

    // The index follows the order of opening. A missing window makes at() throw, which fails the
    // test instead of reading past the end.
    WebKitWebView* view(std::size_t index) { return studio->windows().at(index)->browser().view(); }
    Browser& browser(std::size_t index) { return studio->windows().at(index)->browser(); }
    BrowserContent& content(std::size_t index) { return studio->windows().at(index)->content(); }

    // Both conditions are needed: right after a click the old page is idle but has the wrong URI,
    // and later the URI is right while the page is still loading. When the view already shows this
    // URI and is idle, it returns without seeing a reload, so tests of a retry also count
    // requests.
    static bool waitForPage(WebKitWebView* view, const std::string& uri)
    {
        return pumpUntil([&] { return currentURI(view) == uri && !webkit_web_view_is_loading(view); });
    }

    void openInStudio(const std::string& path)
    {
        studio->openInStudio(origin + path);
        ASSERT_TRUE(waitForPage(view(0), origin + path)) << currentURI(view(0));
    }

    // An empty query counts requests with whatever query; otherwise the whole query must match.
    // Asking for /window/target with from=crash leaves out /window/target?from=link.
    std::size_t requestCount(const std::string& path, const std::string& query = "")
    {
        std::size_t count = 0;
        for (auto& request : standIn->requests())
            if (request.path == path && (query.empty() || request.query == query))
                ++count;
        return count;
    }

    // Declared first and so destroyed last: the server's files and the application's data live
    // inside it.
    TemporaryFolder folder{"pellomar-webwindow"};
    std::unique_ptr<StandIn> standIn;
    // Declared after the server it was built on, so it is destroyed before it.
    std::unique_ptr<WindowRoutes> routes;
    DeploymentConfig config;
    std::string origin;
    fs::path downloads;
    FakeWorkspace workspace;
    SettingsStore settings{""};
    XattrFileMarker marker;
    std::chrono::milliseconds signInTimeout = 30s;
    // The plain-HTTP server's handler gets this field's address and counts here the requests that
    // reach it.
    int elsewhereServed = 0;
    Glib::RefPtr<Gtk::Application> application;
    // Declared last, so it is destroyed before the application, settings and workspace even if
    // TearDown did not reset it.
    std::unique_ptr<StudioApp> studio;
};

TEST_F(WebWindowTest, LinksAndPopUpsStayInTheWindowOpenANewOneOrGoToTheBrowser)
{
    // NON_UNIQUE keeps this instance from handing its start over to another one with the same id
    // on the session bus.
    startApplication(testApplicationID(), Gio::APPLICATION_NON_UNIQUE | Gio::APPLICATION_HANDLES_OPEN);
    const std::string links = origin + "/window/links";
    openInStudio("/window/links");

    // A plain click on an in-app link loads it in the same window.
    ASSERT_TRUE(clickElement(view(0), "inapp"));
    ASSERT_TRUE(waitForPage(view(0), origin + "/window/target?from=link"));
    EXPECT_EQ(studio->windows().size(), 1u);
    browser(0).back();
    ASSERT_TRUE(waitForPage(view(0), links));

    // An outside link goes to the user's browser; the page stays.
    ASSERT_TRUE(clickElement(view(0), "outside"));
    // Waits for an exact count, so a link opened twice would step past 1 and show up as a failure.
    ASSERT_TRUE(pumpUntil([&] { return workspace.openedURLs.size() == 1; }));
    EXPECT_EQ(workspace.openedURLs[0], "https://elsewhere.example/page");

    // window.open never gives the page a window: outside to the browser, in-app into this window.
    ASSERT_TRUE(clickElement(view(0), "open-outside"));
    ASSERT_TRUE(pumpUntil([&] { return workspace.openedURLs.size() == 2; }));
    EXPECT_EQ(workspace.openedURLs[1], "https://elsewhere.example/popup");
    // String() turns a null result into the text "null", since evaluateString hands back strings.
    EXPECT_EQ(evaluateString(view(0), "String(window.opened)"), "null");
    EXPECT_EQ(currentURI(view(0)), links);

    ASSERT_TRUE(clickElement(view(0), "open-inapp"));
    ASSERT_TRUE(waitForPage(view(0), origin + "/window/target?from=open"));
    EXPECT_EQ(studio->windows().size(), 1u);
    // Still the two outside links: the in-app pop-up did not also go to the browser.
    EXPECT_EQ(workspace.openedURLs.size(), 2u);
    browser(0).back();
    ASSERT_TRUE(waitForPage(view(0), links));

    // The quick search reaches the page's own Ctrl+K handler, only while no notice covers it.
    browser(0).triggerQuickSearch();
    EXPECT_TRUE(pumpUntil([&] { return evaluateString(view(0), "String(window.quickSearches)") == "1"; }, 10s));

    // Ctrl-click opens it in a second window and leaves the first where it was.
    ASSERT_TRUE(clickElement(view(0), "inapp", GDK_CONTROL_MASK));
    // The new window is appended, so the first keeps index 0 and the second is reached as view(1).
    ASSERT_TRUE(pumpUntil([&] { return studio->windows().size() == 2; }));
    ASSERT_TRUE(waitForPage(view(1), origin + "/window/target?from=link"));
    EXPECT_EQ(currentURI(view(0)), links);
}

TEST_F(WebWindowTest, DownloadsArePublishedMarkedAndRevealedAndFailuresLeaveNothing)
{
    startApplication(testApplicationID(), Gio::APPLICATION_NON_UNIQUE | Gio::APPLICATION_HANDLES_OPEN);
    const std::string links = origin + "/window/links";
    openInStudio("/window/links");

    const auto report = downloads / WindowRoutes::attachmentName;
    ASSERT_TRUE(clickElement(view(0), "attachment"));
    // The checks below read the file without waiting, so they depend on the reveal coming after
    // the file is in place and marked.
    ASSERT_TRUE(pumpUntil([&] { return workspace.revealed.size() == 1; }));
    EXPECT_EQ(readFile(report), WindowRoutes::attachmentBody);
    EXPECT_EQ(originAttribute(report), origin + "/window/attachment");
    // canonical() resolves symbolic links and throws if the file is missing, so equality also
    // shows that an existing file was revealed.
    EXPECT_EQ(workspace.revealed[0], fs::canonical(report));
    EXPECT_EQ(currentURI(view(0)), links);

    // The same name again gets a number; a blob saves under the name the page gives it.
    ASSERT_TRUE(clickElement(view(0), "attachment"));
    ASSERT_TRUE(pumpUntil([&] { return workspace.revealed.size() == 2; }));
    EXPECT_EQ(workspace.revealed[1], fs::canonical(downloads / "report (2).txt"));
    ASSERT_TRUE(clickElement(view(0), "blob"));
    ASSERT_TRUE(pumpUntil([&] { return workspace.revealed.size() == 3; }));
    EXPECT_EQ(readFile(downloads / "notes.txt"), "blob body\n");
    // Compares the whole folder, hidden names included, so a leftover partial file would fail
    // here.
    EXPECT_EQ(entries(downloads), (std::set<std::string>{"report.txt", "report (2).txt", "notes.txt"}));

    // A PDF the view can show is shown, not saved.
    ASSERT_TRUE(clickElement(view(0), "pdf"));
    ASSERT_TRUE(waitForPage(view(0), origin + "/window/document.pdf"));
    browser(0).back();
    ASSERT_TRUE(waitForPage(view(0), links));

    // A download redirected to a plain-HTTP host is not saved: the alert shows on the window, nothing is left,
    // and the insecure hop is never made.
    auto elsewhereServer = GObjectRef<SoupServer>::adopt(soup_server_new(nullptr, nullptr));
    // With no path given the handler answers all paths, so a request for whatever address on this
    // server is counted.
    soup_server_add_handler(
        elsewhereServer.get(), nullptr,
        [](SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer served) {
            ++*static_cast<int*>(served);
            soup_server_message_set_status(message, 200, nullptr);
            // The body is a literal that outlives the server, so it is passed as static memory,
            // neither copied nor freed. Its length is 9 letters and a newline, 10 bytes.
            soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_STATIC, "elsewhere\n", 10);
        },
        &elsewhereServed, nullptr);
    ASSERT_TRUE(soup_server_listen_local(elsewhereServer.get(), 0, SOUP_SERVER_LISTEN_IPV4_ONLY, nullptr));
    GSList* uris = soup_server_get_uris(elsewhereServer.get());
    const int elsewherePort = g_uri_get_port(static_cast<GUri*>(uris->data));
    // The caller owns both the list and the URIs in it.
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    const std::string elsewhere = "http://127.0.0.1:" + std::to_string(elsewherePort) + "/report.txt";
    // The target is itself a URL inside a query value, so it has to be encoded.
    evaluateString(view(0), "document.getElementById('redirect-out').href = '/window/redirect-out?to=' + "
                            "encodeURIComponent('" + elsewhere + "'); ''");
    ASSERT_TRUE(clickElement(view(0), "redirect-out"));
    ASSERT_TRUE(pumpUntil([&] { return !visibleAlerts().empty(); }));
    pumpFor(500ms); // no second alert may come meanwhile
    const auto alerts = visibleAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].first, Downloads::failureMessage);
    EXPECT_EQ(alerts[0].second, GTK_WINDOW(studio->windows()[0]->window().gobj()));
    // One request for the redirect and none at its target: the download got as far as the redirect
    // answer and stopped there.
    EXPECT_EQ(requestCount("/window/redirect-out"), 1u);
    EXPECT_EQ(elsewhereServed, 0);
    EXPECT_EQ(entries(downloads), (std::set<std::string>{"report.txt", "report (2).txt", "notes.txt"}));
    EXPECT_EQ(workspace.revealed.size(), 3u);
}

TEST_F(WebWindowTest, APageThatCannotBeReachedShowsTheOfflineNoticeAndItsRetry)
{
    // The short request time-out lets the unanswered page fail within the time pumpUntil waits.
    startApplication(testApplicationID(), Gio::APPLICATION_NON_UNIQUE | Gio::APPLICATION_HANDLES_OPEN, 10s);
    const std::string never = origin + "/window/never";
    studio->openInStudio(never);
    ASSERT_TRUE(pumpUntil([&] { return content(0).showsNotice(); }));
    EXPECT_EQ(content(0).title(), BrowserContent::offlineTitle);
    EXPECT_EQ(content(0).message(), BrowserContent::offlineMessage);
    EXPECT_EQ(content(0).button().get_label(), BrowserContent::offlineButton);
    // This page was never committed, so the retry has to remember the address that was asked for
    // and not the one last shown.
    EXPECT_EQ(browser(0).retryURL(), never);
    // The page beneath can be neither seen nor used.
    EXPECT_EQ(gtk_widget_get_opacity(GTK_WIDGET(view(0))), 0.0);
    EXPECT_FALSE(gtk_widget_is_sensitive(GTK_WIDGET(view(0))));

    // Return presses the button: the notice goes and the page is asked for again.
    auto* window = gtk_widget_get_window(GTK_WIDGET(studio->windows()[0]->window().gobj()));
    // The key goes to the top-level window and not to the button, so it works only if the notice
    // has given the button the focus or made it the default. The position -1, -1 means the middle
    // of the window.
    gdk_test_simulate_key(window, -1, -1, GDK_KEY_Return, static_cast<GdkModifierType>(0), GDK_KEY_PRESS);
    gdk_test_simulate_key(window, -1, -1, GDK_KEY_Return, static_cast<GdkModifierType>(0), GDK_KEY_RELEASE);
    ASSERT_TRUE(pumpUntil([&] { return !content(0).showsNotice(); }));
    // Safe to check without a race: the page is not answered, so the load stays open until the
    // second time-out brings the notice back.
    EXPECT_TRUE(webkit_web_view_is_loading(view(0)));
    EXPECT_TRUE(gtk_widget_is_sensitive(GTK_WIDGET(view(0))));
    ASSERT_TRUE(pumpUntil([&] { return content(0).showsNotice(); }));

    // A load clears the notice; the web content process ending brings it back with that page as the retry.
    openInStudio("/window/target?from=crash");
    EXPECT_FALSE(content(0).showsNotice());
    int cancelledReads = 0;
    browser(0).cancelDeviceCalendarReads = [&] { ++cancelledReads; };
    webkit_web_view_terminate_web_process(view(0));
    ASSERT_TRUE(pumpUntil([&] { return content(0).showsNotice(); }));
    // The reads are cancelled exactly once per ended process, not again when the notice appears.
    EXPECT_EQ(cancelledReads, 1);
    EXPECT_EQ(browser(0).retryURL(), origin + "/window/target?from=crash");
    // With the process gone no document is left to vouch for, so the page last committed must no
    // longer count as the studio's.
    EXPECT_FALSE(browser(0).committedDocumentMayBeStudio());
    content(0).button().clicked();
    ASSERT_TRUE(waitForPage(view(0), origin + "/window/target?from=crash"));
    EXPECT_FALSE(content(0).showsNotice());
    // The URI was the same before the retry, so the second request is what proves that the page
    // was fetched again.
    EXPECT_EQ(requestCount("/window/target", "from=crash"), 2u);
}

TEST_F(WebWindowTest, SignInRunsInTheBrowserAndCompletesThroughTheCallback)
{
    // Set before the start, which copies it. It must leave the first two sign-ins time to finish,
    // yet let the abandoned one expire within the 20 seconds allowed below.
    signInTimeout = 5s;
    startApplication(testApplicationID(), Gio::APPLICATION_NON_UNIQUE | Gio::APPLICATION_HANDLES_OPEN);
    const std::string links = origin + "/window/links";
    // The code has exactly the length the navigation policy names, so it is not turned away for
    // its form.
    const std::string code(NavigationPolicy::googleHandoffCodeLength, 'a');
    openInStudio("/window/links");

    // The start goes to the user's browser; the page stays.
    ASSERT_TRUE(clickElement(view(0), "signin"));
    ASSERT_TRUE(pumpUntil([&] { return workspace.openedURLs.size() == 1; }));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test: 0
    // if the URL begins with the text, npos otherwise.
    EXPECT_EQ(workspace.openedURLs[0].rfind("https://" + config.identityProviderHost + "/o/oauth2/v2/auth?", 0), 0u)
        << workspace.openedURLs[0];
    EXPECT_TRUE(browser(0).hasPendingAuth());
    EXPECT_EQ(currentURI(view(0)), links);

    // The callback completes the sign-in in the window; a second one finds no sign-in waiting.
    openLinks(*application.operator->(), {"pellomar://auth/google?code=" + code});
    const std::string complete = origin + "/login/google/complete?code=" + code;
    ASSERT_TRUE(waitForPage(view(0), complete)) << currentURI(view(0)) << " notice " << content(0).showsNotice()
                                                 << " pending " << browser(0).hasPendingAuth();
    EXPECT_FALSE(browser(0).hasPendingAuth());
    // A different code, though the count below goes by path alone and would catch a second
    // completion with either.
    openLinks(*application.operator->(), {"pellomar://auth/google?code=" + std::string(code.size(), 'b')});
    pumpFor(1s); // the stale callback may not sign in again meanwhile
    EXPECT_EQ(requestCount("/login/google/complete"), 1u);
    EXPECT_EQ(currentURI(view(0)), complete);

    // An error the sign-in reports shows its notice.
    openInStudio("/window/links");
    ASSERT_TRUE(clickElement(view(0), "signin"));
    // The callback may be sent only once the sign-in is pending; sent earlier it would be dropped
    // as a stale one.
    ASSERT_TRUE(pumpUntil([&] { return browser(0).hasPendingAuth(); }));
    openLinks(*application.operator->(), {"pellomar://auth/google?error=wrong_domain"});
    ASSERT_TRUE(pumpUntil([&] { return content(0).showsNotice(); }));
    const auto notice = NavigationPolicy::googleErrorNotice(NavigationPolicy::GoogleAuthError::wrongDomain);
    EXPECT_EQ(content(0).title(), notice.title);
    EXPECT_EQ(content(0).message(), notice.message);
    content(0).button().clicked();
    // Checked without pumping: the button closes this notice at once and starts no load, so the
    // links page is still there for the next click.
    EXPECT_FALSE(content(0).showsNotice());

    // A sign-in left unfinished in the browser times out silently; its late callback changes nothing.
    ASSERT_TRUE(clickElement(view(0), "signin"));
    ASSERT_TRUE(pumpUntil([&] { return browser(0).hasPendingAuth(); }));
    ASSERT_TRUE(pumpUntil([&] { return !browser(0).hasPendingAuth(); }, 20s));
    openLinks(*application.operator->(), {"pellomar://auth/google?code=" + code});
    pumpFor(1s); // the stale callback may change nothing meanwhile
    EXPECT_FALSE(content(0).showsNotice());
    EXPECT_EQ(currentURI(view(0)), links);
    // The one completion is still that of the first sign-in.
    EXPECT_EQ(requestCount("/login/google/complete"), 1u);
}

TEST_F(WebWindowTest, ASecondStartHandsItsLinksToTheRunningInstance)
{
    // Uses the application's own id and leaves out NON_UNIQUE, so that the started binary finds
    // this instance on the session bus and becomes a remote of it.
    startApplication(applicationID(), Gio::APPLICATION_HANDLES_OPEN);
    // Starts the application binary with the links as arguments and waits for it to exit with
    // success. The wait pumps the main loop, because this process must answer the second one over
    // the bus before that one can finish.
    auto startSecond = [](std::vector<std::string> arguments) {
        // The pointers lead into the by-value arguments, which live until the lambda returns; the
        // array ends with a null as exec requires.
        std::vector<char*> argv{const_cast<char*>(PELLOMAR_APP_BINARY)};
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        GPid pid = 0;
        g_autoptr(GError) error = nullptr;
        // Without DO_NOT_REAP_CHILD GLib would collect the child itself and the child watch below
        // could not get its status.
        EXPECT_TRUE(g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid,
                                  &error))
            << (error ? error->message : "");
        // Shared between the wait and the watch: if the wait times out and the lambda returns, a
        // late exit still writes into valid memory. The watch owns its heap copy and deletes it
        // after use.
        auto exited = std::make_shared<std::optional<int>>();
        g_child_watch_add(pid, [](GPid pid, int status, gpointer data) {
            auto* exited = static_cast<std::shared_ptr<std::optional<int>>*>(data);
            **exited = status;
            g_spawn_close_pid(pid);
            delete exited;
        }, new std::shared_ptr<std::optional<int>>(exited));
        EXPECT_TRUE(pumpUntil([&] { return exited->has_value(); }));
        EXPECT_TRUE(*exited && g_spawn_check_wait_status(**exited, nullptr));
    };

    startSecond({"pellomar://projects/5?tab=files"});
    ASSERT_TRUE(pumpUntil([&] { return requestCount("/projects/5", "tab=files") == 1; }));
    EXPECT_EQ(studio->windows().size(), 1u);

    // A link that names no page, and a sign-in callback with no sign-in waiting, open nothing.
    const auto before = standIn->requests().size();
    startSecond({"pellomar://projects:8080/x", "pellomar://auth/google?code=" + std::string(43, 'c')});
    pumpFor(1s); // nothing may open meanwhile
    EXPECT_EQ(standIn->requests().size(), before);
    EXPECT_EQ(studio->windows().size(), 1u);
}

TEST_F(WebWindowTest, WindowsOpenAtTheRememberedFrameAndCascade)
{
    // Stored before the start, because the first window takes its frame from the setting as it
    // opens.
    settings.setDictionary(StudioApp::frameSettingsKey(StudioApp::frameAutosaveName),
                           Json{{"x", 100}, {"y", 80}, {"width", 1000}, {"height", 700}});
    startApplication(testApplicationID(), Gio::APPLICATION_NON_UNIQUE | Gio::APPLICATION_HANDLES_OPEN);
    auto frame = [&](std::size_t index) {
        int x = 0, y = 0, width = 0, height = 0;
        studio->windows().at(index)->window().get_position(x, y);
        studio->windows().at(index)->window().get_size(width, height);
        return std::array<int, 4>{x, y, width, height};
    };
    ASSERT_TRUE(pumpUntil([&] { return frame(0) == std::array<int, 4>{100, 80, 1000, 700}; }, 5s))
        << frame(0)[0] << "," << frame(0)[1] << " " << frame(0)[2] << "x" << frame(0)[3];

    studio->newWindow();
    ASSERT_EQ(studio->windows().size(), 2u);
    // The second window keeps the size and moves by 24 each way: 100 + 24 = 124 and 80 + 24 = 104.
    EXPECT_TRUE(pumpUntil([&] { return frame(1) == std::array<int, 4>{124, 104, 1000, 700}; }, 5s))
        << frame(1)[0] << "," << frame(1)[1] << " " << frame(1)[2] << "x" << frame(1)[3];

    // Moving the first window is remembered under its name.
    studio->windows()[0]->window().move(200, 150);
    // The save follows the move after a delay, so it is waited for; the optional is tested first
    // because the key may be absent.
    EXPECT_TRUE(pumpUntil([&] {
        auto saved = settings.dictionaryValue(StudioApp::frameSettingsKey(StudioApp::frameAutosaveName));
        return saved && (*saved)["x"] == 200 && (*saved)["y"] == 150;
    }, 5s));
}

TEST_F(WebWindowTest, ADownloadRedirectedToAnotherTrustedHostIsRefusedAndNothingIsSaved)
{
    // The stand-in under a second name that the web view trusts too: only the download rules can stop it.
    WebsiteDataStore store(config, folder.path() / "data");
    g_autoptr(GError) error = nullptr;
    auto certificate = GObjectRef<GTlsCertificate>::adopt(
        g_tls_certificate_new_from_file(standIn->certificatePath().c_str(), &error));
    ASSERT_TRUE(certificate);
    // Without this exception the hop could fail on the certificate, and the test would pass
    // without reaching the download rules.
    webkit_web_context_allow_tls_certificate_for_host(store.context(), certificate.get(), "127.0.0.1");
    SystemBrowserAuthSessions authSessions(workspace);
    LeaveGuardCoordinator leaveGuard;
    StudioWindow window(std::make_unique<Browser>(config, store,
                                                  BrowserServices{workspace, settings, marker, authSessions, leaveGuard,
                                                                  [this] { return downloads; }}));
    window.window().show();
    window.browser().open(origin + "/window/links");
    ASSERT_TRUE(waitForPage(window.browser().view(), origin + "/window/links"));

    const std::string elsewhere = "https://127.0.0.1:" + std::to_string(standIn->port()) + "/window/attachment";
    evaluateString(window.browser().view(), "document.getElementById('redirect-out').href = "
                                            "'/window/redirect-out?to=' + encodeURIComponent('" + elsewhere + "'); ''");
    ASSERT_TRUE(clickElement(window.browser().view(), "redirect-out"));
    ASSERT_TRUE(pumpUntil([&] { return !visibleAlerts().empty(); }));
    pumpFor(500ms); // no second alert may come meanwhile
    ASSERT_EQ(visibleAlerts().size(), 1u);
    EXPECT_EQ(visibleAlerts()[0].first, Downloads::failureMessage);
    // The redirect itself is refused: the other host is never asked.
    EXPECT_EQ(requestCount("/window/attachment"), 0u);
    EXPECT_TRUE(entries(downloads).empty());
    EXPECT_TRUE(workspace.revealed.empty());
    // The window is a local and is gone before TearDown runs, so its alert is answered here while
    // the window still exists.
    dismissAlerts();
}

TEST_F(WebWindowTest, MicrophoneRequestsGoToTheDecisionAndAreRefusedWithoutOne)
{
    startApplication(testApplicationID(), Gio::APPLICATION_NON_UNIQUE | Gio::APPLICATION_HANDLES_OPEN);
    // The machine has no microphone: WebKit's stand-in devices play one.
    webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view(0)), TRUE);
    openInStudio("/window/links");
    // The closing empty string makes the script's result a string and not the promise; the outcome
    // is collected later from window.media.
    const std::string ask = "window.media = 'pending'; navigator.mediaDevices.getUserMedia({audio: true}).then("
                            "function () { window.media = 'granted'; }, function (e) { window.media = e.name; }); ''";
    // A failed evaluation gives an empty string, which ends the wait for a change from "pending"
    // but then fails the comparison after it.
    auto outcome = [&] { return evaluateString(view(0), "String(window.media)").value_or(""); };

    // Without a decision (the application gives the bridge's) every request is refused.
    browser(0).mediaCaptureDecision = nullptr;
    evaluateString(view(0), ask);
    ASSERT_TRUE(pumpUntil([&] { return outcome() != "pending"; }));
    EXPECT_EQ(outcome(), "NotAllowedError");

    struct Asked {
        bool isMainFrame;
        std::string url;
        bool isMicrophoneOnly;
    };
    std::vector<Asked> asked;
    // Keeps the callback unanswered, so the test decides when, and whether before or after the
    // teardown, the page gets its reply.
    std::function<void(bool)> answer;
    browser(0).mediaCaptureDecision = [&](bool isMainFrame, const std::string& url, bool isMicrophoneOnly,
                                          CancellationToken, std::function<void(bool)> decide) {
        asked.push_back({isMainFrame, url, isMicrophoneOnly});
        answer = std::move(decide);
    };
    evaluateString(view(0), ask);
    ASSERT_TRUE(pumpUntil([&] { return asked.size() == 1; }));
    EXPECT_TRUE(asked[0].isMainFrame);
    EXPECT_EQ(asked[0].url, origin + "/window/links");
    EXPECT_TRUE(asked[0].isMicrophoneOnly);
    // The page waits for the answer.
    pumpFor(300ms); // the page may not be answered meanwhile
    EXPECT_EQ(outcome(), "pending");
    answer(false);
    ASSERT_TRUE(pumpUntil([&] { return outcome() != "pending"; }));
    EXPECT_EQ(outcome(), "NotAllowedError");

    // A question still open when the application and its data store go is answered into nothing.
    evaluateString(view(0), ask);
    ASSERT_TRUE(pumpUntil([&] { return asked.size() == 2; }));
    // The same order as in TearDown, which then finds both pointers null. The decision above
    // refers to locals of this test, which outlive the browser holding it.
    studio.reset();
    g_signal_emit_by_name(application->gobj(), "shutdown");
    application.reset();
    pumpFor(300ms);
    // The web view that asked is gone by now. There is nothing left to compare: the test passes if
    // the late answer and the loop after it do no harm.
    answer(true);
    pumpFor(300ms);
}

TEST_F(WebWindowTest, ZoomIsReadFromTheSettingAndStepsByTen)
{
    startApplication(testApplicationID(), Gio::APPLICATION_NON_UNIQUE | Gio::APPLICATION_HANDLES_OPEN);
    struct Case {
        std::optional<std::int64_t> stored;
        int opens;
    };
    // The accepted range is 50 to 200 with both ends included. 49 and 201 lie just outside and
    // open at 100, as does a missing value, rather than being moved to the nearest end.
    for (const auto& c : {Case{49, 100}, Case{201, 100}, Case{50, 50}, Case{200, 200}, Case{std::nullopt, 100}}) {
        SCOPED_TRACE(c.stored.value_or(-1));
        if (c.stored)
            settings.setInteger(Browser::pageZoomKey, *c.stored);
        else
            settings.remove(Browser::pageZoomKey);
        // The setting is read when a window opens, so each case needs a new one. The first window
        // has index 0, and the cases get 1 to 5.
        studio->newWindow();
        EXPECT_EQ(studio->windows().back()->browser().zoomPercent(), c.opens);
    }

    auto& zoomed = browser(0);
    // A level between whole percents: 123.5 plus 10 is 133.5, which must come out as 134 both in
    // the view and in the setting.
    webkit_web_view_set_zoom_level(zoomed.view(), 1.235);
    zoomed.zoomIn();
    EXPECT_EQ(zoomed.zoomPercent(), 134);
    EXPECT_EQ(settings.integerValue(Browser::pageZoomKey), 134);
    // From 195 the first step would reach 205 and stops at 200; the second must stay there.
    webkit_web_view_set_zoom_level(zoomed.view(), 1.95);
    zoomed.zoomIn();
    zoomed.zoomIn();
    EXPECT_EQ(zoomed.zoomPercent(), 200);
    // The lower end works alike: 55 less 10 would be 45 and stops at 50.
    webkit_web_view_set_zoom_level(zoomed.view(), 0.55);
    zoomed.zoomOut();
    EXPECT_EQ(zoomed.zoomPercent(), 50);
    zoomed.resetZoom();
    EXPECT_EQ(settings.integerValue(Browser::pageZoomKey), 100);
    // Windows already open keep their zoom.
    EXPECT_EQ(studio->windows().back()->browser().zoomPercent(), 100);
    // Index 3 is the window of the third case, opened at 50. It still has that zoom although the
    // setting has since become 100.
    EXPECT_EQ(studio->windows()[3]->browser().zoomPercent(), 50);
}

} // namespace
} // namespace pellomar
