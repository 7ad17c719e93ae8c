/*
 * Runs a page's recording starts and microphone requests against a real web view, bridge and
 * consent sheet, with a scripted recorder and a fake clock in place of sound and time. A test
 * posts a page call with call(), pumps the main loop until the sheet is attached to the page's
 * window, clicks a response or presses a key, and reads the settled promise with answer().
 * Microphone and camera requests take a second way in, through the view's permission signal, which
 * asks the same bridge. The page must be loaded before a call, and the clock moves only when a
 * test steps it.
 */
#include "support/PageTesting.h"

#include "bridge/ToolsBridge.h"
#include "platform/CookieSourceWebKit.h"
#include "platform/WebsiteDataStore.h"
#include "platform/WindowSheet.h"
#include "support/FakeClock.h"
#include "support/ScriptedToolsBridgeRecording.h"
#include "support/TemporaryFolder.h"
#include "support/StandInDeployment.h"

#include <gtest/gtest.h>
#include <gtkmm/main.h>

#include <memory>
#include <string>

namespace pellomar {
namespace {

using namespace pagetest;

// The page gets this same text for a declined sheet and for a start refused without one, so tests
// also check sheet() to tell the two apart.
constexpr const char* notConfirmed = "Recording was not started at the Mac.";

// The page's recording starts and microphone requests, through the real consent sheet on the page's window.
class ToolsBridgeConsentPageTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Gtk::Main::init_gtkmm_internals();
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
    }

    void SetUp() override
    {
        StandIn::Options options;
        options.dataFolder = folder.path() / "standin";
        standIn = std::make_unique<StandIn>(options);
        standIn->start(0);
        // Started from the same options, but as a second server with its own origin, which makes
        // its frame cross-origin to the page.
        other = std::make_unique<StandIn>(options);
        other->start(0);
        for (StandIn* server : {standIn.get(), other.get()})
            addMediaPages(*server);

        config = standInDeployment(*standIn);
        store = std::make_unique<WebsiteDataStore>(config, folder.path() / "data");

        recorder = std::make_shared<ScriptedToolsBridgeRecording>();
        ToolsBridge::Options bridgeOptions;
        bridgeOptions.checkForUpdates = [] { return false; };
        bridgeOptions.callRecorder = recorder;
        bridgeOptions.minutesUploader =
            std::make_shared<MinutesUpload>(config, std::make_shared<WebKitCookieSource>(store->dataManager()));
        // The bridge reads its uptime, in seconds, from the fake clock, so advance() can carry it
        // through a waiting period without a real wait.
        bridgeOptions.recordingUptime = [this] { return std::chrono::duration<double>(clock.uptime()).count(); };
        bridge = ToolsBridge::create(config, std::move(bridgeOptions));
        page = std::make_unique<PageView>(store->context());
        bridge->registerOn(page->view.get());
        // The sheet is attached to the window returned here, and sheet() looks on that same
        // window.
        bridge->activeWindow = [this] { return GTK_WINDOW(page->window); };
        bridge->setOnCallPromptInvalidated([this] { ++invalidations; });

        WebKitSettings* settings = webkit_web_view_get_settings(page->view.get());
        webkit_settings_set_enable_media_stream(settings, TRUE);
        // Mock devices let getUserMedia deliver a track on a machine without a microphone or
        // camera.
        webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
        // What the browser does with a page's camera or microphone request: the bridge decides from the view's
        // committed main-frame URL.
        g_signal_connect(page->view.get(), "permission-request",
                         G_CALLBACK(+[](WebKitWebView* view, WebKitPermissionRequest* request,
                                        ToolsBridgeConsentPageTest* self) -> gboolean {
                             // Other kinds of permission request are left to WebKit's default
                             // handling and are not counted.
                             if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request))
                                 return FALSE;
                             ++self->mediaRequests;
                             auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
                             // A request for both devices counts as not microphone-only, because
                             // the video half makes this false.
                             const bool microphoneOnly = webkit_user_media_permission_is_for_audio_device(media)
                                                         && !webkit_user_media_permission_is_for_video_device(media);
                             const auto url = Url::parse(webkit_web_view_get_uri(view) ?: "");
                             // The coroutine takes its state as parameters because those are
                             // copied into its frame. Captures would live in the lambda object,
                             // which is gone once the signal handler returns, while the decision
                             // may still be waiting at the sheet.
                             auto decide = [](std::shared_ptr<ToolsBridge> bridge, GObjectRef<WebKitPermissionRequest> request,
                                              std::optional<Url> url, bool microphoneOnly) -> Task<void> {
                                 std::string scheme;
                                 std::string host;
                                 int port = 0;
                                 if (url) {
                                     scheme = url->scheme().value_or("");
                                     host = url->host().value_or("");
                                     port = url->port().value_or(0);
                                 }
                                 // Agrees at once, so the outcome rests on the bridge's own rules
                                 // and the sheet.
                                 std::function<Task<bool>()> authorize = []() -> Task<bool> { co_return true; };
                                 const bool allow = co_await bridge->webMediaCaptureDecision(
                                     true, url, scheme, host, port, microphoneOnly, std::move(authorize));
                                 if (allow)
                                     webkit_permission_request_allow(request.get());
                                 else
                                     webkit_permission_request_deny(request.get());
                             };
                             // The reference keeps the request alive after the signal ends, since
                             // its answer may come only when the sheet closes.
                             spawn(decide(self->bridge, GObjectRef<WebKitPermissionRequest>::retain(request), url,
                                          microphoneOnly));
                             // TRUE claims the request for a later answer; with FALSE, WebKit's
                             // default handler would deny it before the user could choose.
                             return TRUE;
                         }),
                         this);
    }

    void TearDown() override
    {
        // The page goes first because its signal handler uses the bridge. The pumping afterwards
        // lets queued work finish while the clock, store and servers still exist.
        page.reset();
        bridge.reset();
        pumpFor(50ms);
    }

    static void addMediaPages(StandIn& server)
    {
        addBridgePages(server);
        // Asks for the microphone as soon as it loads and posts the outcome to its parent. The
        // target '*' is needed because the parent has another origin.
        server.addHandler("GET", "/media/frame", [](const StandIn::Request&) {
            return StandIn::Reply::html(
                "<!doctype html><title>Frame</title><script>"
                "navigator.mediaDevices.getUserMedia({audio: true})"
                ".then(() => parent.postMessage('granted', '*'), e => parent.postMessage('refused ' + e.name, '*'));"
                "</script>");
        });
        // The message listener is added before the frame, so the frame's answer cannot be missed.
        // Without a frame parameter no frame is created.
        server.addHandler("GET", "/media/page", [](const StandIn::Request&) {
            return StandIn::Reply::html(
                "<!doctype html><title>Media</title><p>Media</p><script>"
                "window.frameAnswers = [];"
                "window.addEventListener('message', e => window.frameAnswers.push(e.data));"
                "const other = new URLSearchParams(location.search).get('frame');"
                "if (other) { const f = document.createElement('iframe'); f.src = other + '/media/frame';"
                " document.body.appendChild(f); }"
                "</script>");
        });
    }

    GtkWidget* sheet() const { return GTK_WIDGET(WindowSheet::attachedSheet(GTK_WINDOW(page->window))); }
    // Response 1000 is Record and 1002 declines. The result is null when no sheet is attached.
    GtkWidget* button(int response) const
    {
        return sheet() ? gtk_dialog_get_widget_for_response(GTK_DIALOG(sheet()), response) : nullptr;
    }
    // Moves the injected clock, firing the armed timers on the way.
    void advance(std::chrono::nanoseconds by) { stepClock(clock, by); }
    // The sheet keeps Record off for its first second: steps past it once the sheet's timer for it is armed (it
    // is armed from the loop after the sheet shows), and waits for Record to turn on.
    bool passRecordDelay()
    {
        // The order matters: if the clock were stepped before the timer was armed, the timer would
        // count its second from the later time and Record would stay off.
        if (!pumpUntilArmed(clock, clock.uptime() + 1s))
            return false;
        advance(1s);
        return pumpUntil([&] { return button(1000) && gtk_widget_get_sensitive(button(1000)); });
    }
    void press(guint keyval)
    {
        GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
        // gdk_event_free() drops a reference to the event's window, so the event needs one of its
        // own.
        event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(sheet())));
        event->key.keyval = keyval;
        gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
        gtk_widget_event(sheet(), event);
        gdk_event_free(event);
        dispatchPending(); // the key is handled inline; this runs what its handling posted
    }

    // Starts a page call without waiting for it; answer() reads it once it has settled.
    void call(const std::string& expression)
    {
        // Clearing the old answer first keeps answer() from reading the previous call's result.
        // The script returns 0 rather than the promise, so run() does not wait for the user's
        // choice. A DOMException is reported by name, other errors by message.
        page->run("window.answer = undefined; (" + expression +
                  ").then(v => { window.answer = {value: v}; }, e => { window.answer = {error: e instanceof DOMException ? e.name : String(e.message)}; });"
                  " return 0;");
    }
    // On a time-out this returns null, which fails the caller's comparison instead of hanging the
    // test.
    Json answer(std::chrono::milliseconds timeout = 20s)
    {
        Json got;
        pumpUntil(
            [&] {
                got = page->run("return window.answer === undefined ? null : window.answer;")["value"];
                return !got.is_null();
            },
            timeout);
        return got;
    }

    // Members are destroyed in reverse order, so the clock, declared first, outlives the context
    // clock and the bridge that read it.
    FakeClock clock;
    ContextClock contextClock{g_main_context_default(), clock};
    TemporaryFolder folder{"pellomar-consent-page"};
    std::unique_ptr<StandIn> standIn;
    std::unique_ptr<StandIn> other;
    DeploymentConfig config;
    std::unique_ptr<WebsiteDataStore> store;
    std::shared_ptr<ScriptedToolsBridgeRecording> recorder;
    std::shared_ptr<ToolsBridge> bridge;
    std::unique_ptr<PageView> page;
    int invalidations = 0;
    int mediaRequests = 0;
};

TEST_F(ToolsBridgeConsentPageTest, PageStartAsksOnTheWindowAndOnlyRecordStarts)
{
    ASSERT_TRUE(page->load(config.origin() + "/bridge/blank"));
    call("window.pellomarMac.call('startRecording', {mode: 'microphone'})");
    ASSERT_TRUE(pumpUntil([&] { return sheet() != nullptr; }, 20s));
    EXPECT_EQ(invalidations, 1);
    EXPECT_TRUE(bridge->isStartingPageRecording);
    EXPECT_FALSE(gtk_widget_get_sensitive(button(1000)));
    // Return is tried twice, while Record is off and again once it is on; neither press may start
    // a recording or close the sheet.
    press(GDK_KEY_Return);
    ASSERT_NE(sheet(), nullptr);
    ASSERT_TRUE(passRecordDelay());
    press(GDK_KEY_Return);
    ASSERT_NE(sheet(), nullptr);
    EXPECT_TRUE(recorder->startedModes.empty());

    gtk_button_clicked(GTK_BUTTON(button(1000)));
    const Json started = answer();
    ASSERT_TRUE(started.contains("value")) << started.dump();
    EXPECT_EQ(started["value"]["isRecording"], true);
    // Comparing the whole list proves that there was exactly one start, in the mode the page asked
    // for.
    EXPECT_EQ(recorder->startedModes, std::vector<ToolsBridgePolicy::RecordingMode>{ToolsBridgePolicy::RecordingMode::microphone});
    EXPECT_FALSE(bridge->isStartingPageRecording);
}

TEST_F(ToolsBridgeConsentPageTest, CancelHoldsPageStartsOffForThirtySeconds)
{
    ASSERT_TRUE(page->load(config.origin() + "/bridge/blank"));
    call("window.pellomarMac.call('startRecording', {mode: 'callAudio'})");
    ASSERT_TRUE(pumpUntil([&] { return sheet() != nullptr; }, 20s));
    gtk_button_clicked(GTK_BUTTON(button(1002)));
    EXPECT_EQ(answer(), (Json{{"error", notConfirmed}}));

    // Ten seconds after the decline is inside the thirty, so the start fails without a sheet.
    advance(10s);
    call("window.pellomarMac.call('startRecording', {mode: 'microphone'})");
    EXPECT_EQ(answer(), (Json{{"error", notConfirmed}}));
    EXPECT_EQ(sheet(), nullptr);

    // Now 31 seconds have passed since the decline, and the sheet returns. It also shows that the
    // refused try did not restart the wait, since only 21 seconds have passed since that one.
    advance(21s);
    call("window.pellomarMac.call('startRecording', {mode: 'microphone'})");
    ASSERT_TRUE(pumpUntil([&] { return sheet() != nullptr; }, 20s));
    // Escape declines like the Cancel button, and needs no wait for the Record delay.
    press(GDK_KEY_Escape);
    EXPECT_EQ(answer(), (Json{{"error", notConfirmed}}));
    EXPECT_TRUE(recorder->startedModes.empty());
}

TEST_F(ToolsBridgeConsentPageTest, PageMicrophoneRequestsGoThroughTheSheet)
{
    ASSERT_TRUE(page->load(config.origin() + "/media/page?frame=" + other->origin()));
    // The cross-origin frame's request is refused by the engine without reaching the application.
    ASSERT_TRUE(pumpUntil([&] { return page->run("return window.frameAnswers.length;")["value"] == 1; }, 20s));
    EXPECT_EQ(page->run("return window.frameAnswers[0];")["value"], "refused NotAllowedError");
    EXPECT_EQ(mediaRequests, 0);
    EXPECT_EQ(sheet(), nullptr);

    // Microphone: the sheet decides.
    call("navigator.mediaDevices.getUserMedia({audio: true}).then(s => s.getAudioTracks().length)");
    ASSERT_TRUE(pumpUntil([&] { return sheet() != nullptr; }, 20s)) << mediaRequests;
    ASSERT_TRUE(passRecordDelay());
    gtk_button_clicked(GTK_BUTTON(button(1000)));
    // The value is the number of audio tracks in the granted stream.
    EXPECT_EQ(answer(), (Json{{"value", 1}}));
    EXPECT_FALSE(bridge->isStartingPageRecording);

    // Camera: denied without a sheet.
    call("navigator.mediaDevices.getUserMedia({video: true})");
    EXPECT_EQ(answer(), (Json{{"error", "NotAllowedError"}}));
    // One microphone and one camera request reached the handler; the frame's request never did.
    EXPECT_EQ(mediaRequests, 2);
    EXPECT_EQ(sheet(), nullptr);

    // A decline refuses it and holds further requests off. (The engine keeps a grant for the rest of its document,
    // so this runs on a fresh one.)
    ASSERT_TRUE(page->load(config.origin() + "/media/page"));
    call("navigator.mediaDevices.getUserMedia({audio: true})");
    ASSERT_TRUE(pumpUntil([&] { return sheet() != nullptr; }, 20s));
    gtk_button_clicked(GTK_BUTTON(button(1002)));
    EXPECT_EQ(answer(), (Json{{"error", "NotAllowedError"}}));
    // The clock has not moved since the decline, so this request falls within the hold and is
    // denied without a sheet.
    call("navigator.mediaDevices.getUserMedia({audio: true})");
    EXPECT_EQ(answer(), (Json{{"error", "NotAllowedError"}}));
    EXPECT_EQ(sheet(), nullptr);
}

} // namespace
} // namespace pellomar
