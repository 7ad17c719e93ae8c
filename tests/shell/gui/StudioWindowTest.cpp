#include "StandIn.h"
#include "WebViewTesting.h"

#include "base/DeploymentConfig.h"
#include "base/GObjectRef.h"
#include "platform/WebsiteDataStore.h"
#include "shell/Browser.h"
#include "shell/StudioApp.h"
#include "shell/StudioWindow.h"
#include "base/SettingsStore.h"
#include "platform/SystemBrowserAuthSessions.h"
#include "platform/WindowSheet.h"
#include "support/FakeFileMarker.h"
#include "support/FakeWorkspace.h"
#include "support/TemporaryFolder.h"
#include "support/StandInDeployment.h"

#include <gtest/gtest.h>
#include <giomm/file.h>
#include <glibmm/main.h>
#include <gtkmm/main.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <unistd.h>

namespace pellomar {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace webtesting;

// Each test gets a fresh fixture, and so its own server, folder and fakes; no request or cookie
// carries over from another test. Stores, windows and applications are locals of the test bodies,
// so they are destroyed before the members they point to.
class StudioWindowTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Some tests make windows without a Gtk::Application, so gtkmm's wrapper types and GTK
        // itself must be set up here before any widget exists.
        Gtk::Main::init_gtkmm_internals();
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
    }

    void SetUp() override
    {
        standIn = std::make_unique<StandIn>(standInOptions(folder.path() / "standin"));
        // The server must be running before the configuration is made from it. Tests read the port
        // back through port() rather than assume one.
        standIn->start(0);
        config = standInDeployment(*standIn);
    }

    static StandIn::Options standInOptions(const fs::path& data)
    {
        StandIn::Options options;
        options.dataFolder = data;
        return options;
    }

    // Opens a window on the URL and waits until the load has finished or failed.
    std::unique_ptr<StudioWindow> openWindow(WebsiteDataStore& store, const std::string& url,
                                             std::unique_ptr<LoadWatcher>& watcher)
    {
        // Browser takes its services from the fixture, including a callback that captures it, so
        // the returned window must not outlive the test.
        auto window = std::make_unique<StudioWindow>(std::make_unique<Browser>(config, store, services()));
        // Attached before open(), so that no load event is missed. The watcher goes out through
        // the parameter because the caller reads its record after the wait.
        watcher = std::make_unique<LoadWatcher>(window->browser().view());
        window->window().show();
        window->browser().open(url);
        // EXPECT and not ASSERT, which cannot be used in a function that returns a value. After a
        // timeout the window is still returned, and the caller's checks on finishedURIs show the
        // missing load.
        EXPECT_TRUE(pumpUntil([&] { return watcher->settled(); })) << "no load outcome for " << url;
        return window;
    }

    // Loads `url` in a bare view on `store` (the browser's own decisions would not even try another host) until
    // the load has ended; the watcher tells how.
    static std::unique_ptr<LoadWatcher> loadToEnd(WebsiteDataStore& store, const std::string& url)
    {
        // A new web view has a floating reference, which sink() takes over. The view is released
        // on return while the watcher goes to the caller, so only what it recorded should be read
        // afterwards.
        auto view = GObjectRef<WebKitWebView>::sink(WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(store.context())));
        auto watcher = std::make_unique<LoadWatcher>(view.get());
        webkit_web_view_load_uri(view.get(), url.c_str());
        EXPECT_TRUE(pumpUntil([&] { return watcher->ended(); })) << "the load of " << url << " did not end: "
                                                                 << watcher->described();
        return watcher;
    }

    // Sets just what these tests need and leaves the other fields at their defaults. The pointers
    // refer to fixture members.
    StudioApp::Environment environment()
    {
        StudioApp::Environment environment;
        environment.dataFolder = folder.path() / "data";
        environment.workspace = &workspace;
        environment.settings = &settings;
        environment.fileMarker = &marker;
        return environment;
    }

    BrowserServices services()
    {
        return BrowserServices{workspace, settings, marker, authSessions, leaveGuard,
                               [this] { return folder.path() / "Downloads"; }};
    }

    // Declared first and so destroyed last: the server and its data folder are inside it.
    TemporaryFolder folder{"pellomar-shell"};
    FakeWorkspace workspace;
    SettingsStore settings{""};
    FakeFileMarker marker;
    SystemBrowserAuthSessions authSessions{workspace};
    LeaveGuardCoordinator leaveGuard;
    std::unique_ptr<StandIn> standIn;
    DeploymentConfig config;
};

TEST_F(StudioWindowTest, HomePageLoadsWithTheApplicationsUserAgent)
{
    WebsiteDataStore store(config, folder.path() / "data");
    ASSERT_TRUE(store.trustsDevelopmentCertificate());
    std::unique_ptr<LoadWatcher> watcher;
    auto window = openWindow(store, config.homePage(), watcher);

    EXPECT_TRUE(watcher->tlsFailedURIs.empty());
    EXPECT_TRUE(watcher->failedURIs.empty());
    // Exactly one finished load of exactly this address; a redirect elsewhere or a second load
    // would fail here.
    ASSERT_EQ(watcher->finishedURIs, std::vector<std::string>{config.homePage()});

    // The page's own script ran on the application's origin.
    EXPECT_EQ(evaluateString(window->browser().view(), "document.getElementById('origin').textContent"),
              config.origin());

    auto home = requestsFor(*standIn, "/");
    ASSERT_EQ(home.size(), 1u);
    EXPECT_EQ(home[0].method, "GET");
    auto agent = home[0].header("user-agent");
    ASSERT_TRUE(agent);
    // The leading space makes the application's name a token of its own after the engine's user
    // agent.
    const std::string expectedTail = " PellomarMac/" PELLOMAR_VERSION " PellomarGoogleHandoff/1";
    // Guards the subtraction below: with an agent shorter than the tail the unsigned difference
    // would wrap and substr would throw.
    ASSERT_GT(agent->size(), expectedTail.size());
    EXPECT_EQ(agent->substr(agent->size() - expectedTail.size()), expectedTail) << *agent;
    // The first and the last occurrence are at the same position only if there is a single one.
    EXPECT_EQ(agent->find("PellomarMac/"), agent->rfind("PellomarMac/")) << "application name added twice";
}

TEST_F(StudioWindowTest, OnlyTheStandInCertificateIsTrustedAndOnlyForTheApplicationHost)
{
    // A second server with its own data folder, so that it presents a certificate other than the
    // configured one.
    StandIn other(standInOptions(folder.path() / "other"));
    other.start(0);

    struct Case {
        const char* name;
        std::string url;
        bool trustDevelopmentCertificate;
    };
    // Each case changes one thing from the setup that loads: the host name, the certificate
    // served, or the configured trust. All three must end in a TLS failure.
    const Case cases[] = {
        {"the stand-in reached by another host name", "https://127.0.0.1:" + std::to_string(standIn->port()) + "/",
         true},
        {"the application host serving another certificate", other.origin() + "/", true},
        {"no development certificate configured", config.homePage(), false},
    };

    int run = 0;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto caseConfig = config;
        if (!testCase.trustDevelopmentCertificate)
            caseConfig.devCertificatePath.clear();
        // Folders data0, data1 and data2 keep anything one case stored from affecting the next.
        WebsiteDataStore store(caseConfig, folder.path() / ("data" + std::to_string(run++)));
        // True for the first two cases although their loads must fail: the store has the
        // certificate, but it doesn't cover that host or that server.
        EXPECT_EQ(store.trustsDevelopmentCertificate(), testCase.trustDevelopmentCertificate);

        std::unique_ptr<LoadWatcher> load = loadToEnd(store, testCase.url);
        // A load that finished without failing trusted the certificate, and fails the test as it is. One that ended
        // some other way failed in the engine or on the loopback network (seen once on a loaded two-core machine,
        // with no request at either server), which says nothing about the certificate: it is tried once more.
        const bool failedOtherwise = !load->failures.empty() || load->terminated;
        // A load that simply finished has no failures and was not terminated, so it is not
        // repeated and the check below fails on its empty list.
        if (load->tlsFailedURIs.empty() && failedOtherwise) {
            std::cerr << "[ note ] " << testCase.name << ": the load ended without a TLS failure, tried again: "
                      << load->described() << "\n";
            load = loadToEnd(store, testCase.url);
        }
        // Exactly one TLS failure, for the address asked for. After a second try only that try's
        // record counts.
        EXPECT_EQ(load->tlsFailedURIs, std::vector<std::string>{testCase.url}) << load->described();
        // The handshake failed, so no request reached either server.
        EXPECT_TRUE(standIn->requests().empty());
        EXPECT_TRUE(other.requests().empty());
    }
}

TEST_F(StudioWindowTest, CookiesPersistInTheDataFolder)
{
    // Max-Age makes this a persistent cookie; without it, it would be a session cookie, which need
    // not outlive the first store.
    standIn->addHandler("GET", "/remember", [](const StandIn::Request&) {
        auto reply = StandIn::Reply::html("<p>remembered</p>");
        reply.headers.emplace_back("Set-Cookie", "pl_remembered=yes; Max-Age=3600; Path=/; Secure");
        return reply;
    });
    const auto data = folder.path() / "data";
    {
        // The inner scope ends the first run: the window goes before the store, and both before
        // the folder is opened again.
        WebsiteDataStore store(config, data);
        std::unique_ptr<LoadWatcher> watcher;
        auto window = openWindow(store, config.origin() + "/remember", watcher);
        ASSERT_EQ(watcher->finishedURIs.size(), 1u);
    }
    // The engine works in other processes, so the main loop runs on for a while to let the first
    // run wind down before its folder is reused.
    pumpFor(500ms);

    // A later run of the application opens the same folder.
    WebsiteDataStore store(config, data);
    std::unique_ptr<LoadWatcher> watcher;
    auto window = openWindow(store, config.homePage(), watcher);
    ASSERT_EQ(watcher->finishedURIs.size(), 1u);
    auto home = requestsFor(*standIn, "/");
    // The first run loaded /remember, so this is the only request for the home page and its cookie
    // can only have come from the folder.
    ASSERT_EQ(home.size(), 1u);
    EXPECT_EQ(home[0].header("cookie").value_or(""), "pl_remembered=yes");
}

TEST_F(StudioWindowTest, ClosingTheLastWindowKeepsTheApplicationRunningUntilItIsQuit)
{
    // NON_UNIQUE keeps the test from handing its activation to another instance on the session
    // bus.
    auto application = Gtk::Application::create(testApplicationID(), Gio::APPLICATION_NON_UNIQUE);
    StudioApp studio(application, config, environment());

    int width = 0, height = 0;
    std::vector<std::function<bool()>> steps = {
        [&] {
            // Waits for the server to see the home page too, so that the later count of 2 means
            // the reopened window loaded it again.
            if (studio.windows().size() != 1 || requestsFor(*standIn, "/").size() != 1)
                return false;
            // Read before the close, since the window is gone by the time the sizes are compared.
            studio.windows().front()->window().get_size(width, height);
            studio.windows().front()->window().close(); // as the close button does
            return true;
        },
        [&] { return studio.windows().empty(); },
        // An application that ends with its last window has ended by now.
        after(500ms, [&] { application->activate(); }),
        [&] {
            if (studio.windows().size() != 1 || requestsFor(*standIn, "/").size() != 2)
                return false;
            application->activate_action("quit");
            return true;
        },
    };
    // runSteps returns how many steps were completed; a smaller number means the run ended
    // partway.
    EXPECT_EQ(runSteps(application, steps), steps.size()) << "the application ended before it was quit";

    EXPECT_EQ(width, StudioWindow::initialWidth);
    EXPECT_EQ(height, StudioWindow::initialHeight);
    ASSERT_EQ(studio.windows().size(), 1u);
    EXPECT_EQ(std::string(webkit_web_view_get_uri(studio.windows().front()->browser().view())), config.homePage());
}

TEST_F(StudioWindowTest, DeepLinksOpenInTheActiveWindowOrANewOne)
{
    // Without HANDLES_OPEN, GApplication refuses open() and no link would be delivered.
    auto application = Gtk::Application::create(testApplicationID(),
                                                Gio::APPLICATION_NON_UNIQUE | Gio::APPLICATION_HANDLES_OPEN);
    StudioApp studio(application, config, environment());

    auto open = [&](std::vector<std::string> links) {
        Gio::Application::type_vec_files files;
        for (auto& link : links)
            files.push_back(Gio::File::create_for_uri(link));
        application->open(files);
    };
    // Path and query are joined with a question mark, as in "/projects/12" and "tab=minutes"
    // giving "/projects/12?tab=minutes"; a page without a query would end in a bare "?". The home
    // page is left out here and counted separately.
    auto pageRequests = [&] {
        std::vector<std::string> pages;
        // The home page's own data requests are not pages.
        for (auto& request : standIn->requests())
            if (request.path != "/" && !request.path.starts_with("/api/"))
                pages.push_back(request.path + "?" + request.query);
        return pages;
    };

    std::vector<std::function<bool()>> steps = {
        [&] {
            if (requestsFor(*standIn, "/").size() != 1)
                return false;
            // Links that name no page of ours change nothing.
            open({"pellomar://auth/google?code=x", "https://elsewhere.example/projects/1",
                  "pellomar://projects:8080/x"});
            return true;
        },
        after(1s,
              [&] {
                  // There is no event to wait for when links are ignored, so the step gives them a
                  // second to show an effect before checking that there was none.
                  EXPECT_EQ(studio.windows().size(), 1u);
                  EXPECT_TRUE(pageRequests().empty());
                  // With a window open, the page loads there.
                  open({"pellomar://projects/12?tab=minutes"});
              }),
        [&] {
            if (pageRequests().size() != 1)
                return false;
            EXPECT_EQ(pageRequests().back(), "/projects/12?tab=minutes");
            EXPECT_EQ(studio.windows().size(), 1u);
            studio.windows().front()->close();
            return true;
        },
        [&] {
            if (!studio.windows().empty())
                return false;
            // With none, a window opens on it.
            open({"pellomar:///projects/7?tab=files"});
            // Checked right after open() without running the main loop, so the window has to be
            // made while the link is being handled.
            EXPECT_EQ(studio.windows().size(), 1u);
            return true;
        },
        [&] {
            if (pageRequests().size() != 2)
                return false;
            application->activate_action("quit");
            return true;
        },
    };
    EXPECT_EQ(runSteps(application, steps), steps.size());
    EXPECT_EQ(pageRequests(), (std::vector<std::string>{"/projects/12?tab=minutes", "/projects/7?tab=files"}));
    // Still the one request from startup: the window opened for the second link went straight to
    // its page without loading home first.
    EXPECT_EQ(requestsFor(*standIn, "/").size(), 1u);
}

TEST_F(StudioWindowTest, PageMicrophoneRequestsAskOnTheWindow)
{
    auto application = Gtk::Application::create(testApplicationID(), Gio::APPLICATION_NON_UNIQUE);
    StudioApp studio(application, config, environment());

    // Looked up on each call; front() needs a window, which is why the first step checks the count
    // before using it.
    auto view = [&] { return studio.windows().front()->browser().view(); };
    auto sheet = [&] {
        return GTK_WIDGET(WindowSheet::attachedSheet(GTK_WINDOW(studio.windows().front()->window().gobj())));
    };
    // The page reports through its title: cleared first, then "granted" or the name of the error.
    // Clearing it keeps the camera's refusal from being taken for the microphone's answer. The
    // final 0 gives the script a plain result instead of a promise.
    auto ask = [&](const char* constraints) {
        const std::string script = std::string("document.title = ''; navigator.mediaDevices.getUserMedia(") + constraints
                                   + ").then(() => document.title = 'granted', e => document.title = e.name); 0";
        webkit_web_view_evaluate_javascript(view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    };
    // A page without a title gives null, which must not reach the std::string constructor.
    auto title = [&] { return std::string(webkit_web_view_get_title(view()) ?: ""); };
    std::vector<std::function<bool()>> steps = {
        [&] {
            if (studio.windows().size() != 1 || webkit_web_view_is_loading(view())
                || currentURI(view()) != config.homePage())
                return false;
            // Xvfb has no capture devices; the engine's stand-ins let the requests reach the application.
            webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view()), TRUE);
            ask("{video: true}");
            return true;
        },
        // The camera is refused without a sheet.
        [&] { return title() == "NotAllowedError"; },
        [&] {
            // Read once the camera request has been refused, so a sheet put up for it would still
            // be seen here.
            EXPECT_EQ(sheet(), nullptr);
            ask("{audio: true}");
            return true;
        },
        [&] { return sheet() != nullptr; },
        [&] {
            // The previous step saw the sheet, so it is there to press. The step after waits for
            // both the page's error and the sheet's removal, which need not come at the same
            // moment.
            gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(sheet()), 1002)));
            return true;
        },
        [&] { return title() == "NotAllowedError" && sheet() == nullptr; },
        [&] {
            application->activate_action("quit");
            return true;
        },
    };
    EXPECT_EQ(runSteps(application, steps), steps.size());
}

} // namespace
} // namespace pellomar
