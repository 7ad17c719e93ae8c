#include "StandIn.h"

#include "base/DeploymentConfig.h"
#include "base/GObjectRef.h"
#include "base/async/Async.h"
#include "platform/WebsiteDataStore.h"
#include "shell/ConfirmationSheet.h"
#include "shell/LeaveGuard.h"
#include "shell/LeaveGuardCoordinator.h"
#include "support/TemporaryFolder.h"
#include "support/MainContextWait.h"
#include "support/StandInDeployment.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellomar {
namespace {

using namespace std::chrono_literals;

// A page load or a page's answer, on a loaded machine.
constexpr auto pageTimeout = 60s;
using LeaveGuard::Action;
using LeaveGuard::ProbeOutcome;
using Clock = std::chrono::steady_clock;

// Runs the default main context (WebKit's) until the condition holds or the time is up.

template <class T>
struct Outcome {
    // Empty until the task has finished, which is how a waiting test tells a result of false from
    // no result yet.
    std::optional<T> value;
};

// Both parameters are taken by value, so the coroutine itself keeps the task and the outcome
// alive. A task that finishes after its waiter gave up still writes to valid memory.
template <class T>
Task<void> keep(Task<T> task, std::shared_ptr<Outcome<T>> outcome)
{
    outcome->value = co_await std::move(task);
}

// Runs the task on the default context and waits for its value.
template <class T>
std::optional<T> await(Task<T> task)
{
    auto outcome = std::make_shared<Outcome<T>>();
    spawn(keep(std::move(task), outcome));
    // A time-out fails the test here without ending it, and the empty optional returned below then
    // also differs from whatever value the caller expects.
    EXPECT_TRUE(pumpUntil([&] { return outcome->value.has_value(); }, pageTimeout));
    return outcome->value;
}

// The visible alert attached to `window`, if any.
GtkMessageDialog* alertOn(GtkWindow* window)
{
    // With a null `window` this finds alerts that have no parent, because their transient parent
    // is null too. Callers whose window may have closed must therefore check it before asking.
    GtkMessageDialog* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        auto* widget = GTK_WIDGET(item->data);
        if (GTK_IS_MESSAGE_DIALOG(widget) && gtk_widget_get_visible(widget) &&
            gtk_window_get_transient_for(GTK_WINDOW(widget)) == window)
            found = GTK_MESSAGE_DIALOG(widget);
    }
    // GTK hands over the list but not references to the windows in it, so only the list is freed.
    g_list_free(toplevels);
    return found;
}

// Compared as a whole, so one expectation covers the wording, both buttons and modality, and a
// failure in any of them shows.
struct AlertTexts {
    std::string message;
    std::string detail;
    std::string confirm;
    std::string cancel;
    bool modal = false;
    bool operator==(const AlertTexts&) const = default;
};

// An alert without a button for `response` gives an empty string, which then fails the comparison
// of texts instead of crashing.
std::string buttonLabel(GtkMessageDialog* alert, int response)
{
    auto* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(alert), response);
    return button ? gtk_button_get_label(GTK_BUTTON(button)) : "";
}

// g_object_get returns copies of the strings, which g_autofree releases. A property that is unset
// becomes an empty string.
AlertTexts textsOf(GtkMessageDialog* alert)
{
    g_autofree char* message = nullptr;
    g_autofree char* detail = nullptr;
    g_object_get(alert, "text", &message, "secondary-text", &detail, nullptr);
    return {message ? message : "", detail ? detail : "", buttonLabel(alert, GTK_RESPONSE_ACCEPT),
            buttonLabel(alert, GTK_RESPONSE_CANCEL), bool(gtk_window_get_modal(GTK_WINDOW(alert)))};
}

// Goes through the button, so the dialog turns the click into its response as for a user. The
// alert must have a button for `response`.
void click(GtkMessageDialog* alert, int response)
{
    gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(alert), response)));
}

// A key press delivered to the alert as the keyboard would deliver it.
void press(GtkMessageDialog* alert, guint keyval)
{
    auto* widget = GTK_WIDGET(alert);
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    // GTK looks key bindings up by hardware keycode, not by keyval alone, so the event needs a
    // keycode that produces this key in the current layout.
    ASSERT_TRUE(gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gtk_widget_get_display(widget)), keyval,
                                                  &keys, &count));
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    // The event owns a reference to its window and gdk_event_free drops it, so one is taken here.
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
    event->key.keyval = keyval;
    event->key.hardware_keycode = keys[0].keycode;
    event->key.time = GDK_CURRENT_TIME;
    // GTK expects input events to carry a device and warns about a key event that has none.
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gtk_widget_get_display(widget))));
    g_free(keys);
    // Dispatches synchronously: the key's handlers have run when this returns, and the alert may
    // already be gone.
    gtk_main_do_event(event);
    gdk_event_free(event);
}

class LeaveGuardWebViewTest : public testing::Test {
protected:
    // gtk_init_check reports a missing display, where gtk_init would end the whole test process.
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run"; }

    void SetUp() override
    {
        standIn = startStandIn(folder.path() / "standin");
        config = standInDeployment(*standIn);
        store = std::make_unique<WebsiteDataStore>(config, folder.path() / "data");

        window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_default_size(window, 900, 600);
        viewRef = GObjectRef<WebKitWebView>::sink(
            WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", store->context(), nullptr)));
        view = viewRef.get();
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_widget_show_all(GTK_WIDGET(window));
        // WebKit also reports a load as finished after it failed, so the count says only that
        // loading ended.
        loadSignal = g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event,
                                                                          int* finished) {
                                          if (event == WEBKIT_LOAD_FINISHED)
                                              ++*finished;
                                      }),
                                      &loadsFinished);
    }

    void TearDown() override
    {
        // The view can still be used here after a test closed its window, because `viewRef` holds
        // its own reference.
        if (g_signal_handler_is_connected(view, loadSignal))
            g_signal_handler_disconnect(view, loadSignal);
        if (window)
            gtk_widget_destroy(GTK_WIDGET(window));
        pumpFor(100ms);
    }

    // The count is read before the load starts, so an earlier load cannot satisfy the wait. The
    // final address check catches a page that ended up elsewhere. A failed assertion leaves only
    // this helper, not the calling test.
    void load(const std::string& path)
    {
        const int before = loadsFinished;
        webkit_web_view_load_uri(view, (config.origin() + path).c_str());
        ASSERT_TRUE(pumpUntil([&] { return loadsFinished > before; }, pageTimeout)) << path;
        ASSERT_EQ(webkit_web_view_get_uri(view), config.origin() + path);
    }
    // The base address gives the page its origin without anything being fetched from there, so a
    // page can pose as one from a foreign site.
    void loadHTML(const std::string& html, const std::string& baseURI)
    {
        const int before = loadsFinished;
        webkit_web_view_load_html(view, html.c_str(), baseURI.c_str());
        ASSERT_TRUE(pumpUntil([&] { return loadsFinished > before; }, pageTimeout)) << baseURI;
    }

    // Nothing is evaluated until the coordinator calls the returned function, so the question goes
    // to the page that the view shows at that moment.
    LeaveGuardCoordinator::Probe probe()
    {
        return [this](CancellationToken token) {
            return LeaveGuard::probe(config, LeaveGuard::evaluateIn(view), std::move(token));
        };
    }
    LeaveGuardCoordinator::WindowPresent sheet()
    {
        return [this](LeaveGuard::Prompt prompt, LeaveGuardCoordinator::RegisterCancel registerCancel) {
            return presentConfirmationSheet(window, std::move(prompt), std::move(registerCancel));
        };
    }
    // Returns whether the coordinator took the request. The close action sets `window` to null,
    // which tells the tests that the window closed and keeps TearDown from destroying it twice.
    bool requestClose()
    {
        return coordinator.requestWindowAction(Action::closeWindow, "window", std::nullopt, probe(), sheet(), [this] {
            gtk_widget_destroy(GTK_WIDGET(window));
            window = nullptr;
        });
    }

    // Members are destroyed in reverse order: the coordinator goes first, the view before the
    // store that supplied its context, and the folder last, after those that keep files in it.
    TemporaryFolder folder{"pellomar-leave-guard"};
    std::unique_ptr<StandIn> standIn;
    DeploymentConfig config;
    std::unique_ptr<WebsiteDataStore> store;
    GtkWindow* window = nullptr;
    GObjectRef<WebKitWebView> viewRef; // outlives a window closed by a test
    WebKitWebView* view = nullptr;
    gulong loadSignal = 0;
    int loadsFinished = 0;
    LeaveGuardCoordinator coordinator;
};

TEST_F(LeaveGuardWebViewTest, OnlyTheGuardsRealBooleanAnswersAndOnlyOnTheApplicationsOrigin)
{
    struct Case {
        const char* path;
        ProbeOutcome expected;
    };
    // A page without a guard is clear, while a guard whose answer cannot be used is unknown. The
    // two must stay apart, since unknown makes the user confirm.
    const Case cases[] = {
        {"/guard/true", ProbeOutcome::recording}, {"/guard/false", ProbeOutcome::clear},
        {"/", ProbeOutcome::clear}, // no guard at all
        {"/guard/one", ProbeOutcome::unknown},    {"/guard/promise", ProbeOutcome::unknown},
        {"/guard/throws", ProbeOutcome::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        load(c.path);
        EXPECT_EQ(await(LeaveGuard::probe(config, LeaveGuard::evaluateIn(view))), c.expected);
    }

    // The same guard on other origins is never taken at its word.
    const std::string recordingPage = "<script>window.plRecordingGuard = () => true;</script>";
    for (const std::string& origin : std::vector<std::string>{"https://elsewhere.example", "https://localhost:1",
                               "http://localhost:" + std::to_string(standIn->port())}) {
        SCOPED_TRACE(origin);
        // The page claims a recording each time, so believing it would give `recording`; `unknown`
        // shows that its origin decided.
        loadHTML(recordingPage, origin + "/");
        EXPECT_EQ(await(LeaveGuard::probe(config, LeaveGuard::evaluateIn(view))), ProbeOutcome::unknown);
    }
}

TEST_F(LeaveGuardWebViewTest, APageThatDoesNotAnswerInTimeCountsAsUnknown)
{
    load("/guard/blocks");
    const auto start = Clock::now();
    // If the probe gives up after 1.9 s, the 1.5 s pumped at the end reach about 3.4 s, past the
    // page's own answer at 3 s. That late answer thus arrives while the view still exists.
    EXPECT_EQ(await(LeaveGuard::probe(config, LeaveGuard::evaluateIn(view))), ProbeOutcome::unknown);
    const auto waited = Clock::now() - start;
    // Not the page's true: the time-out answered, however late a busy machine ran it.
    EXPECT_GE(waited, 1900ms);
    // The page's true at 3 s arrives with nobody listening.
    pumpFor(1500ms);
}

TEST_F(LeaveGuardWebViewTest, ClosingARecordingPageAsksFirstAndClosesOnlyOnConfirmation)
{
    load("/guard/true");
    const AlertTexts expected{
        "Recording in progress \xE2\x80\x94 close anyway?",
        "A meeting recording on this page is still running or not yet uploaded. Closing the window loses it.",
        "Close Window", "Cancel", true};

    ASSERT_TRUE(requestClose());
    EXPECT_FALSE(requestClose()) << "a second close while the first is pending";
    ASSERT_TRUE(pumpUntil([&] { return alertOn(window) != nullptr; }, pageTimeout));
    EXPECT_EQ(textsOf(alertOn(window)), expected);
    click(alertOn(window), GTK_RESPONSE_CANCEL);
    // The null check comes first because alertOn(nullptr) would search for alerts without a parent
    // instead.
    ASSERT_TRUE(pumpUntil([&] { return window == nullptr || alertOn(window) == nullptr; }));
    // Leaves time for a close wrongly started by the cancelled question to show itself.
    pumpFor(300ms);
    ASSERT_NE(window, nullptr) << "closed although the user cancelled";
    EXPECT_EQ(alertOn(window), nullptr);

    // Accepted again because the cancelled request is no longer pending.
    ASSERT_TRUE(requestClose());
    ASSERT_TRUE(pumpUntil([&] { return alertOn(window) != nullptr; }, pageTimeout));
    EXPECT_EQ(textsOf(alertOn(window)), expected);
    EXPECT_NE(window, nullptr);
    click(alertOn(window), LeaveGuard::confirmResponse);
    EXPECT_TRUE(pumpUntil([&] { return window == nullptr; }, pageTimeout));
}

TEST_F(LeaveGuardWebViewTest, TheSheetBlocksOnlyItsOwnWindow)
{
    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(other);
    load("/guard/true");
    ASSERT_TRUE(requestClose());
    ASSERT_TRUE(pumpUntil([&] { return alertOn(window) != nullptr; }, pageTimeout));
    // A modal dialog grabs input within its window group. Were both windows in GTK's default
    // group, the second check would find the alert as well.
    EXPECT_EQ(gtk_window_group_get_current_grab(gtk_window_get_group(window)), GTK_WIDGET(alertOn(window)));
    EXPECT_EQ(gtk_window_group_get_current_grab(gtk_window_get_group(GTK_WINDOW(other))), nullptr);
    gtk_widget_destroy(other);
}

TEST_F(LeaveGuardWebViewTest, AClearPageClosesWithoutAsking)
{
    load("/guard/false");
    ASSERT_TRUE(requestClose());
    // An alert would also fail this test: nobody clicks it, so the window would stay and the wait
    // would time out.
    EXPECT_TRUE(pumpUntil([&] { return window == nullptr; }, pageTimeout));
}

TEST_F(LeaveGuardWebViewTest, AnUncheckablePageAsksWithTheMayBeTexts)
{
    load("/guard/one");
    ASSERT_TRUE(coordinator.requestReload("window", LeaveGuard::ReloadMode::standard, probe(), sheet(),
                                          [this] { webkit_web_view_reload(view); }, [] {}));
    ASSERT_TRUE(pumpUntil([&] { return alertOn(window) != nullptr; }, pageTimeout));
    EXPECT_EQ(textsOf(alertOn(window)),
              (AlertTexts{"Recording may be in progress \xE2\x80\x94 reload anyway?",
                          "Pellomar couldn\xE2\x80\x99t check whether a meeting recording on this page is still running "
                          "or not yet uploaded. Reloading could lose it.",
                          "Reload", "Cancel", true}));
    // Escape declines, Return confirms.
    const int loadsBefore = loadsFinished;
    press(alertOn(window), GDK_KEY_Escape);
    EXPECT_TRUE(pumpUntil([&] { return alertOn(window) == nullptr; }));
    pumpFor(300ms); // no reload may start meanwhile
    EXPECT_EQ(loadsFinished, loadsBefore);

    // The first count still serves as the baseline, since the declined reload started no load.
    ASSERT_TRUE(coordinator.requestReload("window", LeaveGuard::ReloadMode::standard, probe(), sheet(),
                                          [this] { webkit_web_view_reload(view); }, [] {}));
    ASSERT_TRUE(pumpUntil([&] { return alertOn(window) != nullptr; }, pageTimeout));
    pumpFor(300ms); // no reload may start while the question is up
    EXPECT_EQ(loadsFinished, loadsBefore);
    press(alertOn(window), GDK_KEY_Return);
    EXPECT_TRUE(pumpUntil([&] { return loadsFinished > loadsBefore; }, pageTimeout));
}

TEST_F(LeaveGuardWebViewTest, AWithdrawnConfirmationDisappearsAndTheWindowStays)
{
    load("/guard/true");
    ASSERT_TRUE(requestClose());
    ASSERT_TRUE(pumpUntil([&] { return alertOn(window) != nullptr; }, pageTimeout));
    // The key must be the one requestClose() used, as it names the pending request to withdraw.
    coordinator.cancelPending("window");
    EXPECT_TRUE(pumpUntil([&] { return window == nullptr || alertOn(window) == nullptr; }));
    pumpFor(300ms); // the window may not close meanwhile
    EXPECT_EQ(alertOn(window), nullptr);
    EXPECT_NE(window, nullptr);
}

TEST_F(LeaveGuardWebViewTest, ACancelBeforeTheSheetIsShownShowsNothing)
{
    const LeaveGuard::Prompt prompt{"m", "d", "c"};
    int created = 0;
    // The hook sees each widget shown in the process, so it also catches an alert that appears and
    // vanishes before alertOn() could look. Returning TRUE keeps it installed.
    const gulong hook = g_signal_add_emission_hook(
        g_signal_lookup("show", GTK_TYPE_WIDGET), 0,
        [](GSignalInvocationHint*, guint, const GValue* values, gpointer data) -> gboolean {
            if (GTK_IS_MESSAGE_DIALOG(g_value_get_object(&values[0])))
                ++*static_cast<int*>(data);
            return TRUE;
        },
        &created, nullptr);
    // Dismisses from within the registration itself, the earliest moment at which a cancel can
    // arrive. A time-out would leave `confirmed` empty, which does not equal false.
    auto confirmed = await(presentConfirmationSheet(window, prompt, [](std::function<void()> dismiss) { dismiss(); }));
    EXPECT_EQ(confirmed, false);
    EXPECT_EQ(created, 0);

    // The same presentation cancelled once shown.
    std::function<void()> cancel;
    auto shown = std::make_shared<Outcome<bool>>();
    spawn(keep(presentConfirmationSheet(window, prompt, [&](std::function<void()> dismiss) { cancel = dismiss; }), shown));
    ASSERT_TRUE(pumpUntil([&] { return alertOn(window) != nullptr; }, pageTimeout));
    EXPECT_EQ(created, 1);
    // Withdrawing a visible alert ends its task with false, the same result as a refusal.
    cancel();
    ASSERT_TRUE(pumpUntil([&] { return shown->value.has_value(); }, pageTimeout));
    EXPECT_EQ(shown->value, false);
    EXPECT_EQ(alertOn(window), nullptr);
    // The hook writes to the local `created`, so it is removed before that goes out of scope.
    g_signal_remove_emission_hook(g_signal_lookup("show", GTK_TYPE_WIDGET), hook);
}

TEST_F(LeaveGuardWebViewTest, WithoutAWindowTheAlertIsApplicationModal)
{
    const auto quitPrompt = LeaveGuard::prompt(Action::quit, ProbeOutcome::unknown, true);
    ASSERT_TRUE(quitPrompt);
    auto confirmed = std::make_shared<Outcome<bool>>();
    // Neither a parent window nor a way to withdraw is given, so only a response to the alert can
    // finish this task.
    spawn(keep(presentConfirmationSheet(nullptr, *quitPrompt, {}), confirmed));
    ASSERT_TRUE(pumpUntil([&] { return alertOn(nullptr) != nullptr; }, pageTimeout));
    EXPECT_EQ(textsOf(alertOn(nullptr)), (AlertTexts{quitPrompt->message, quitPrompt->detail, "Quit", "Cancel", true}));
    click(alertOn(nullptr), LeaveGuard::confirmResponse);
    ASSERT_TRUE(pumpUntil([&] { return confirmed->value.has_value(); }, pageTimeout));
    EXPECT_EQ(confirmed->value, true);
    EXPECT_EQ(alertOn(nullptr), nullptr);
}

} // namespace
} // namespace pellomar
