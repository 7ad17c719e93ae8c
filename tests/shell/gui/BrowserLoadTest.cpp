// The window's loads as they end, fail, stall or are challenged, seen through the whole application on the
// stand-in: what the request time-out, the sign-in hand-off, an HTTP challenge and a page's microphone grant
// leave behind.
#include "StandIn.h"
#include "WebViewTesting.h"
#include "WindowRoutes.h"

#include "base/DeploymentConfig.h"
#include "base/SettingsStore.h"
#include "bridge/RecordingConsentSheet.h"
#include "platform/WindowSheet.h"
#include "platform/XattrFileMarker.h"
#include "shell/Browser.h"
#include "shell/BrowserContent.h"
#include "shell/GoogleSignInHandoff.h"
#include "shell/StudioApp.h"
#include "shell/StudioWindow.h"
#include "support/FakeWorkspace.h"
#include "support/PrivatePulseServer.h"
#include "support/StandInDeployment.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <functional>
#include <iostream>
#include <optional>
#include <giomm/file.h>
#include <gtkmm/main.h>
#include <webkit2/webkit2.h>

namespace pellomar {
namespace {

using namespace std::chrono_literals;
using namespace webtesting;

class BrowserLoadTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Gtk::Main::init_gtkmm_internals();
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
    }

    void TearDown() override
    {
        studio.reset();
        if (application && application->property_is_registered())
            g_signal_emit_by_name(application->gobj(), "shutdown");
        application.reset();
        pumpFor(100ms);
    }

    // The application with its first window on the home page.
    void startApplication(std::chrono::milliseconds requestTimeout = 60s)
    {
        StudioApp::Environment environment;
        environment.dataFolder = folder.path() / "data";
        environment.workspace = &workspace;
        environment.settings = &settings;
        environment.fileMarker = &marker;
        environment.downloadsFolder = [this] { return folder.path() / "Downloads"; };
        environment.requestTimeout = requestTimeout;
        environment.bridgeOptions = bridgeOptions;
        application = Gtk::Application::create(testApplicationID(),
                                               Gio::APPLICATION_NON_UNIQUE | Gio::APPLICATION_HANDLES_OPEN);
        studio = std::make_unique<StudioApp>(application, config, environment);
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(g_application_register(G_APPLICATION(application->gobj()), nullptr, &error))
            << (error ? error->message : "");
        ASSERT_EQ(studio->windows().size(), 1u);
        ASSERT_TRUE(waitForPage(config.homePage()));
    }

    WebKitWebView* view() { return studio->windows().at(0)->browser().view(); }
    Browser& browser() { return studio->windows().at(0)->browser(); }
    BrowserContent& content() { return studio->windows().at(0)->content(); }

    bool waitForPage(const std::string& uri)
    {
        return pumpUntil([&] { return currentURI(view()) == uri && !webkit_web_view_is_loading(view()); });
    }

    void openInStudio(const std::string& path)
    {
        studio->openInStudio(origin + path);
        ASSERT_TRUE(waitForPage(origin + path)) << currentURI(view());
    }

    std::size_t requestCount(const std::string& path)
    {
        return requestsFor(*standIn, path).size();
    }

    TemporaryFolder folder{"pellomar-browserload"};
    std::unique_ptr<StandIn> standIn;
    std::unique_ptr<WindowRoutes> routes;
    DeploymentConfig config;
    std::string origin;
    FakeWorkspace workspace;
    SettingsStore settings{""};
    XattrFileMarker marker;
    std::function<void(ToolsBridge::Options&)> bridgeOptions;
    Glib::RefPtr<Gtk::Application> application;
    std::unique_ptr<StudioApp> studio;
};

std::string escaped(const std::string& text)
{
    g_autofree char* escaped = g_uri_escape_string(text.c_str(), nullptr, FALSE);
    return escaped;
}

// What WebKit puts inside the view for a password, as its own dialog.
int authenticationDialogs(WebKitWebView* view)
{
    int found = 0;
    gtk_container_forall(GTK_CONTAINER(view), +[](GtkWidget* child, gpointer data) {
        if (std::string(G_OBJECT_TYPE_NAME(child)).find("Authentication") != std::string::npos)
            ++*static_cast<int*>(data);
    }, &found);
    return found;
}

// The request time-out of the tests of a server that never answers: the stand-in's own pages, which it serves at
// once, must load well within it also on a machine several times over-committed (3 s was overrun there).
constexpr auto shortRequestTimeout = 8s;

TEST_F(BrowserLoadTest, ALoadThatEndsWithoutAPageLeavesNoTimeOutBehind)
{
    startApplication(shortRequestTimeout);
    openInStudio("/window/links");

    // Opened by the application (as a link, a notification or the prompt panel would): a download, and a
    // redirect out of the application.
    studio->openInStudio(origin + "/window/attachment");
    ASSERT_TRUE(pumpUntil([&] { return workspace.revealed.size() == 1; }));
    studio->openInStudio(origin + "/window/redirect-out?to=" + escaped("https://elsewhere.example/page"));
    ASSERT_TRUE(pumpUntil([&] { return workspace.openedURLs.size() == 1; }));
    EXPECT_EQ(workspace.openedURLs[0], "https://elsewhere.example/page");

    // Well past the time-out, the page is still there and nothing was asked for again.
    pumpFor(shortRequestTimeout + 2s);
    EXPECT_FALSE(content().showsNotice());
    EXPECT_EQ(currentURI(view()), origin + "/window/links");
    EXPECT_EQ(requestCount("/window/attachment"), 1u);
    EXPECT_EQ(requestCount("/window/redirect-out"), 1u);

    // A load that replaces one still waiting keeps its own time-out.
    studio->openInStudio(origin + "/window/never?first");
    ASSERT_TRUE(pumpUntil([&] { return currentURI(view()) == origin + "/window/never?first"; }));
    pumpFor(500ms);
    studio->openInStudio(origin + "/window/never?second");
    ASSERT_TRUE(pumpUntil([&] { return content().showsNotice(); }, 20s));
    EXPECT_EQ(browser().retryURL(), origin + "/window/never?second");
}

TEST_F(BrowserLoadTest, ThePageOwnLoadOfAServerThatNeverAnswersTimesOut)
{
    startApplication(shortRequestTimeout);
    struct Case {
        const char* name;
        std::function<void()> start;
    };
    const Case cases[] = {
        {"a link the user follows", [&] { ASSERT_TRUE(clickElement(view(), "never")); }},
        {"the page's own script", [&] { evaluateString(view(), "location.href = '/window/never?script'; ''"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string page = "/window/links?case=" + std::to_string(&c - cases);
        openInStudio(page);
        ASSERT_FALSE(content().showsNotice());
        c.start();
        ASSERT_TRUE(pumpUntil([&] { return content().showsNotice(); }, 20s)) << currentURI(view());
        EXPECT_EQ(content().title(), BrowserContent::offlineTitle);
        // The request is given up; WebKit names the page's own request only once it answers, so the retry is
        // the page that was shown.
        EXPECT_TRUE(pumpUntil([&] { return !webkit_web_view_is_loading(view()); }, 5s));
        EXPECT_TRUE(NavigationPolicy::staysInApp(config, Url::parse(browser().retryURL())));
    }
}

TEST_F(BrowserLoadTest, AServerChallengeShowsTheServerAnswerAndNoPasswordDialog)
{
    standIn->addHandler("GET", "/window/private", [](const StandIn::Request&) {
        return StandIn::Reply{401, "text/html; charset=utf-8",
                              "<!doctype html><title>Denied</title><p id=\"denied\">Not for you</p>",
                              {{"WWW-Authenticate", "Basic realm=\"Studio files\""}}};
    });
    startApplication();
    openInStudio("/window/links");
    evaluateString(view(), "const a = document.createElement('a'); a.id = 'private'; a.href = '/window/private';"
                           " a.textContent = 'Private'; document.body.appendChild(a); ''");
    ASSERT_TRUE(clickElement(view(), "private"));
    ASSERT_TRUE(pumpUntil([&] { return requestCount("/window/private") >= 1; }));
    EXPECT_TRUE(pumpUntil(
        [&] { return currentURI(view()) == origin + "/window/private" && !webkit_web_view_is_loading(view()); },
        15s))
        << "password dialogs: " << authenticationDialogs(view());
    EXPECT_EQ(authenticationDialogs(view()), 0);
    EXPECT_EQ(evaluateString(view(), "document.getElementById('denied').textContent"), "Not for you");
    EXPECT_FALSE(content().showsNotice());
}

TEST_F(BrowserLoadTest, ASignInLinkThatTheServerRedirectsToTheStartIsHandedOff)
{
    const std::string start = "https://" + config.identityProviderHost
                              + "/o/oauth2/v2/auth?client_id=standin&response_type=code&redirect_uri="
                              + escaped(origin + "/login/google/callback");
    standIn->addHandler("GET", "/login/google/start",
                        [start](const StandIn::Request&) { return StandIn::Reply::redirect(302, start); });
    startApplication();
    const std::string links = origin + "/window/links";
    openInStudio("/window/links");
    evaluateString(view(), "const a = document.createElement('a'); a.id = 'start'; a.href = '/login/google/start';"
                           " a.textContent = 'Sign in'; document.body.appendChild(a); ''");

    ASSERT_TRUE(clickElement(view(), "start"));
    ASSERT_TRUE(pumpUntil([&] { return workspace.openedURLs.size() == 1; }, 15s));
    EXPECT_EQ(workspace.openedURLs[0], start);
    EXPECT_TRUE(browser().hasPendingAuth());
    ASSERT_TRUE(waitForPage(links));

    // The callback completes the sign-in in the window.
    const std::string code(NavigationPolicy::googleHandoffCodeLength, 'a');
    application->open({Gio::File::create_for_uri("pellomar://auth/google?code=" + code)});
    EXPECT_TRUE(waitForPage(origin + "/login/google/complete?code=" + code)) << currentURI(view());
    EXPECT_FALSE(browser().hasPendingAuth());
}

TEST_F(BrowserLoadTest, EveryNewDocumentAsksAgainForTheMicrophone)
{
    // The bridge's clock, so that the test can move past a decline's cool-down.
    double uptime = 1'000;
    bridgeOptions = [&](ToolsBridge::Options& options) { options.recordingUptime = [&] { return uptime; }; };
    startApplication();
    // Xvfb has no capture devices; the engine's stand-ins let the requests reach the application.
    webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view()), TRUE);
    openInStudio("/window/links");
    auto sheet = [&] {
        return GTK_WIDGET(WindowSheet::attachedSheet(GTK_WINDOW(studio->windows().at(0)->window().gobj())));
    };
    auto press = [&](int response) {
        auto* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(sheet()), response);
        // Record can be pressed once the sheet has been up for a second.
        if (!pumpUntil([&] { return gtk_widget_is_sensitive(button); }, 10s))
            return false;
        gtk_button_clicked(GTK_BUTTON(button));
        return true;
    };
    auto capture = [&] { return webkit_web_view_get_microphone_capture_state(view()); };
    // The page's request, answered on the sheet by the button with that response (none: no sheet expected). The
    // page stops its tracks as soon as it has them, as pages do.
    auto ask = [&](std::optional<int> response) -> std::string {
        evaluateString(view(), "window.media = 'pending'; navigator.mediaDevices.getUserMedia({audio: true}).then("
                               "s => { window.media = 'granted'; s.getTracks().forEach(t => t.stop()); },"
                               " e => window.media = e.name); ''");
        auto outcome = [&] { return evaluateString(view(), "String(window.media)").value_or(""); };
        if (response) {
            if (!pumpUntil([&] { return sheet() != nullptr || outcome() != "pending"; }, 15s) || !sheet())
                return "no sheet, " + outcome();
            if (!press(*response))
                return "button never enabled";
        }
        pumpUntil([&] { return outcome() != "pending"; }, 15s);
        // Nothing is left capturing.
        pumpUntil([&] { return capture() == WEBKIT_MEDIA_CAPTURE_STATE_NONE; }, 15s);
        return outcome();
    };
    // The page's request on a page that keeps the stream: what the page's track does is noted.
    auto request = [&] {
        evaluateString(view(), "window.track = 'pending'; navigator.mediaDevices.getUserMedia({audio: true}).then(s => {"
                               " const t = s.getAudioTracks()[0]; window.stream = s;"
                               " const note = () => { window.track = t.readyState === 'ended' ? 'ended'"
                               " : t.muted ? 'muted' : 'live'; };"
                               " t.onmute = note; t.onunmute = note; t.onended = note; note(); }, e => window.track = e.name); ''");
    };
    auto track = [&] { return evaluateString(view(), "String(window.track)").value_or(""); };
    auto newDocument = [&](const std::string& script, const std::string& uri) {
        evaluateString(view(), "window.oldDocument = true; " + script + "; ''");
        return pumpUntil([&] {
            return currentURI(view()) == uri && !webkit_web_view_is_loading(view())
                   && evaluateString(view(), "String(window.oldDocument)") == "undefined";
        });
    };
    constexpr int record = 1000;
    constexpr int cancel = 1002;

    EXPECT_EQ(ask(record), "granted");
    // The same document keeps what the user allowed.
    EXPECT_EQ(ask(std::nullopt), "granted");

    // The page goes to another of its pages by itself, after it stopped its tracks: WebKit grants the next request
    // from the earlier one, and the user is asked; the page hears nothing until Record.
    ASSERT_TRUE(newDocument("location.href = '/window/target?from=script'", origin + "/window/target?from=script"));
    request();
    ASSERT_TRUE(pumpUntil([&] { return sheet() != nullptr; }, 15s)) << track();
    EXPECT_TRUE(pumpUntil([&] { return track() == "muted"; }, 15s)) << track();
    ASSERT_TRUE(press(record));
    EXPECT_TRUE(pumpUntil([&] { return track() == "live" && capture() == WEBKIT_MEDIA_CAPTURE_STATE_ACTIVE; }, 15s))
        << track();
    EXPECT_EQ(sheet(), nullptr);
    evaluateString(view(), "window.stream.getTracks().forEach(t => t.stop()); ''");
    ASSERT_TRUE(pumpUntil([&] { return capture() == WEBKIT_MEDIA_CAPTURE_STATE_NONE; }, 15s));
    // Its further requests need no sheet.
    EXPECT_EQ(ask(std::nullopt), "granted");

    // The page reloads itself: asked again. Cancel ends the capture, and the document gets nothing more.
    ASSERT_TRUE(newDocument("location.reload()", origin + "/window/target?from=script"));
    request();
    ASSERT_TRUE(pumpUntil([&] { return sheet() != nullptr; }, 15s)) << track();
    ASSERT_TRUE(press(cancel));
    EXPECT_TRUE(pumpUntil([&] { return track() == "ended" && capture() == WEBKIT_MEDIA_CAPTURE_STATE_NONE; }, 15s))
        << track();
    EXPECT_EQ(ask(std::nullopt), "NotAllowedError");
    EXPECT_EQ(sheet(), nullptr);

    // Past the cool-down, the user's own navigation to another page is a new document: the sheet again. (Whether
    // WebKit asks, or grants from the earlier document and the capture waits muted, Cancel refuses it.)
    uptime += 31;
    ASSERT_TRUE(newDocument("location.href = '/window/links'", origin + "/window/links"));
    EXPECT_EQ(ask(record), "granted");
    ASSERT_TRUE(clickElement(view(), "inapp"));
    ASSERT_TRUE(waitForPage(origin + "/window/target?from=link"));
    request();
    ASSERT_TRUE(pumpUntil([&] { return sheet() != nullptr; }, 15s)) << track();
    // A capture WebKit started from the earlier grant is muted as soon as the application hears of it; the page
    // hears of the mute a moment later.
    EXPECT_TRUE(pumpUntil([&] { return track() == "muted" || track() == "pending"; }, 15s)) << track();
    ASSERT_TRUE(press(cancel));
    EXPECT_TRUE(pumpUntil([&] { return track() == "ended" || track() == "NotAllowedError"; }, 15s)) << track();
    EXPECT_TRUE(pumpUntil([&] { return capture() == WEBKIT_MEDIA_CAPTURE_STATE_NONE; }, 15s));
    EXPECT_EQ(sheet(), nullptr);
}

// A page that stops the capture the user allowed and at once navigates or reloads: WebKit goes on reporting that
// capture for a moment, after the next document has committed. The next document is asked nothing until it asks
// for the microphone itself, whether at once or once WebKit has caught up; then it gets one sheet, and Record gives
// it the microphone.
TEST_F(BrowserLoadTest, ACaptureStoppedJustBeforeANavigationIsNotTakenForTheNextDocuments)
{
    startApplication();
    webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view()), TRUE);
    openInStudio("/window/links");
    auto sheet = [&] {
        return GTK_WIDGET(WindowSheet::attachedSheet(GTK_WINDOW(studio->windows().at(0)->window().gobj())));
    };
    auto capture = [&] { return webkit_web_view_get_microphone_capture_state(view()); };
    auto track = [&] { return evaluateString(view(), "String(window.track)").value_or(""); };
    // The page asks and keeps the stream.
    auto ask = [&] {
        evaluateString(view(), "window.track = 'pending'; navigator.mediaDevices.getUserMedia({audio: true}).then(s => {"
                               " const t = s.getAudioTracks()[0]; window.stream = s;"
                               " const note = () => { window.track = t.readyState === 'ended' ? 'ended'"
                               " : t.muted ? 'muted' : 'live'; };"
                               " t.onmute = note; t.onunmute = note; t.onended = note; note(); },"
                               " e => window.track = e.name); ''");
    };
    // The page asks, and the user presses Record on the one sheet that comes.
    auto askAndRecord = [&]() -> std::string {
        ask();
        if (!pumpUntil([&] { return sheet() != nullptr || track() != "pending"; }, 15s) || !sheet())
            return "no sheet, the page's request ended " + track();
        auto* record = gtk_dialog_get_widget_for_response(GTK_DIALOG(sheet()), RecordingConsentSheet::recordResponse);
        if (!pumpUntil([&] { return gtk_widget_is_sensitive(record); }, 10s))
            return "Record never enabled";
        gtk_button_clicked(GTK_BUTTON(record));
        if (!pumpUntil([&] { return track() != "pending" && capture() == WEBKIT_MEDIA_CAPTURE_STATE_ACTIVE; }, 15s))
            return "after Record: " + track();
        return sheet() ? "a second sheet" : track();
    };
    // The page runs `script`, which leaves the document; the next one has loaded.
    auto newDocumentBy = [&](const std::string& script) {
        evaluateString(view(), "window.oldDocument = true; " + script + "; ''");
        return pumpUntil([&] {
            return !webkit_web_view_is_loading(view()) && evaluateString(view(), "String(window.oldDocument)") == "undefined";
        });
    };
    ASSERT_EQ(askAndRecord(), "live");

    struct Case {
        const char* leave;
        bool asksAtOnce; // the new document asks while WebKit still reports the old capture
    };
    int round = 0;
    for (const Case& c : {Case{"location.href = '/window/target?n='", true}, Case{"location.reload()", true},
                          Case{"location.href = '/window/links?n='", false}, Case{"location.reload()", false}}) {
        SCOPED_TRACE(std::string(c.leave) + (c.asksAtOnce ? ", asking at once" : ", asking later"));
        std::string leave = c.leave;
        if (leave.ends_with("n='"))
            leave += " + " + std::to_string(++round);
        ASSERT_TRUE(newDocumentBy("window.stream.getTracks().forEach(t => t.stop()); " + leave));
        if (!c.asksAtOnce) {
            // Until WebKit has caught up, and a moment beyond: no sheet.
            EXPECT_FALSE(pumpUntil([&] { return sheet() != nullptr || capture() == WEBKIT_MEDIA_CAPTURE_STATE_NONE; }, 15s)
                         && sheet() != nullptr);
            EXPECT_FALSE(pumpUntil([&] { return sheet() != nullptr; }, 1s)) << "a sheet nobody asked for";
        }
        EXPECT_EQ(askAndRecord(), "live");
    }
    // One sheet each time: none follows.
    EXPECT_FALSE(pumpUntil([&] { return sheet() != nullptr; }, 2s));
    EXPECT_EQ(track(), "live");

    // A sheet still open when its document is replaced goes with it, and refuses nothing that comes after.
    evaluateString(view(), "window.stream.getTracks().forEach(t => t.stop()); ''");
    ASSERT_TRUE(pumpUntil([&] { return capture() == WEBKIT_MEDIA_CAPTURE_STATE_NONE; }, 15s));
    ASSERT_TRUE(newDocumentBy("location.reload()"));
    ask();
    ASSERT_TRUE(pumpUntil([&] { return sheet() != nullptr; }, 15s)) << track();
    ASSERT_TRUE(newDocumentBy("location.href = '/window/target?n=last'"));
    EXPECT_TRUE(pumpUntil([&] { return sheet() == nullptr; }, 5s)) << "the replaced document's sheet stayed";
    EXPECT_EQ(askAndRecord(), "live");
}

// A page that records with the user's consent goes at once to a page that asks for the microphone as it loads,
// keeping its capture or stopping it just before: WebKit still reports the earlier capture then, and may grant
// the new request from the earlier grant. The new page's own request gets its sheet at once all the same, and its
// track hears nothing before Record. The microphone is a private sound server's 440 Hz sine; the page measures
// what its track delivers.
TEST_F(BrowserLoadTest, APageThatAsksAsItLoadsAfterARecordingGetsItsSheetAtOnce)
{
    PrivatePulseServer pulse;
    ASSERT_TRUE(pulse.running()) << "see " << pulse.folder() / "daemon.log";
    g_setenv("PULSE_SERVER", pulse.server().c_str(), TRUE);
    PulseSinkWaker awake(pulse.server(), {"mic"});
    ASSERT_TRUE(awake.ready());
    // Asks as its script runs, and notes when (the wall clock, in ms), what its track does and the loudest sample
    // it has delivered so far.
    standIn->addHandler("GET", "/window/asks", [](const StandIn::Request&) {
        return StandIn::Reply::html(
            "<!doctype html><title>Asks</title><script>"
            "window.track = 'pending'; window.peak = 0; window.askedAt = Date.now();"
            "navigator.mediaDevices.getUserMedia({audio: true}).then(s => {"
            " const t = s.getAudioTracks()[0]; window.stream = s;"
            " const note = () => { window.track = t.readyState === 'ended' ? 'ended' : t.muted ? 'muted' : 'live'; };"
            " t.onmute = note; t.onunmute = note; t.onended = note; note();"
            " const context = new AudioContext(); const analyser = context.createAnalyser();"
            " context.createMediaStreamSource(s).connect(analyser);"
            " const silent = context.createGain(); silent.gain.value = 0;"
            " analyser.connect(silent); silent.connect(context.destination); context.resume();"
            " const samples = new Float32Array(analyser.fftSize);"
            " setInterval(() => { analyser.getFloatTimeDomainData(samples);"
            "  for (const v of samples) window.peak = Math.max(window.peak, Math.abs(v)); }, 20);"
            "}, e => window.track = e.name);"
            "</script><p>Asks</p>");
    });
    startApplication();
    auto sheet = [&] {
        return GTK_WIDGET(WindowSheet::attachedSheet(GTK_WINDOW(studio->windows().at(0)->window().gobj())));
    };
    auto track = [&] { return evaluateString(view(), "String(window.track)").value_or(""); };
    auto peak = [&] { return std::stod(evaluateString(view(), "String(window.peak)").value_or("-1")); };
    auto capture = [&] { return webkit_web_view_get_microphone_capture_state(view()); };
    auto record = [&] {
        auto* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(sheet()), RecordingConsentSheet::recordResponse);
        if (!pumpUntil([&] { return gtk_widget_is_sensitive(button); }, 10s))
            return false;
        gtk_button_clicked(GTK_BUTTON(button));
        return true;
    };
    // The tone reaches the page once Record is pressed: the page's measure hears it.
    auto hearsTone = [&] {
        return pumpUntil([&] { return track() == "live" && peak() > 0.1; }, 15s);
    };

    openInStudio("/window/asks?first");
    ASSERT_TRUE(pumpUntil([&] { return sheet() != nullptr; }, 15s)) << track();
    ASSERT_TRUE(record());
    ASSERT_TRUE(hearsTone()) << track() << ", peak " << peak();

    struct Case {
        const char* name;
        const char* leave; // run by the recording page
    };
    const Case cases[] = {
        {"keeping its tracks", ""},
        {"stopping its tracks", "window.stream.getTracks().forEach(t => t.stop());"},
        {"stopping its tracks as it goes",
         "window.onpagehide = () => window.stream.getTracks().forEach(t => t.stop());"},
        {"stopping its tracks a moment before",
         "window.stream.getTracks().forEach(t => t.stop()); await new Promise(r => setTimeout(r, 300));"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string next = origin + "/window/asks?n=" + std::to_string(++round);
        evaluateString(view(), std::string("window.oldDocument = true; (async () => {") + c.leave
                                   + " location.href = '" + next + "'; })(); ''");
        // The sheet comes while the page still loads; when it comes is all this waits for.
        std::optional<gint64> shown;
        ASSERT_TRUE(pumpUntil([&] {
            if (!sheet())
                return false;
            shown = g_get_real_time() / 1000;
            return true;
        }, 30s)) << "no sheet; the page's track: " << track();
        ASSERT_TRUE(pumpUntil([&] {
            return evaluateString(view(), "String(window.oldDocument)") == "undefined"
                   && evaluateString(view(), "String(window.askedAt)") != "undefined";
        }));
        const auto asked = std::stoll(evaluateString(view(), "String(window.askedAt)").value_or("0"));
        const auto delay = *shown - asked;
        std::cout << "[ sheet ] " << c.name << ": shown " << delay << " ms after the page asked" << std::endl;
        // The bound the user should meet is one second; a loaded two-core machine is given three.
        EXPECT_LT(delay, 3000) << "the sheet came " << delay << " ms after the request";

        // Nothing is heard before Record, however long the sheet stays up.
        pumpFor(1500ms);
        const auto before = peak();
        EXPECT_LT(before, 0.01) << "the page heard the microphone before Record; its track: " << track();
        EXPECT_NE(track(), "live");
        ASSERT_TRUE(record());
        EXPECT_TRUE(hearsTone()) << track() << ", peak " << peak();
        EXPECT_EQ(sheet(), nullptr);
        EXPECT_EQ(capture(), WEBKIT_MEDIA_CAPTURE_STATE_ACTIVE);
    }
}

} // namespace
} // namespace pellomar
