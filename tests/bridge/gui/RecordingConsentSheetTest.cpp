/*
 * Runs the recording consent sheet and the error alert on real GTK windows and checks their texts,
 * buttons, keys, deadlines and outcomes. Two kinds of time are in play: GTK's events run on the
 * main loop, while the sheet's deadlines follow a fake clock that moves when a test steps it. A
 * test therefore asks, pumps until the sheet is up, waits until the expected timer is armed, steps
 * the clock and pumps again for the effect. The answer arrives through a shared optional that
 * stays empty while the question is open.
 */
#include "bridge/ErrorAlert.h"
#include "bridge/RecordingConsentSheet.h"

#include "base/async/Spawn.h"
#include "platform/WindowSheet.h"
#include "support/FakeClock.h"
#include "support/MainContextWait.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellomar {
namespace {

using namespace std::chrono_literals;
using Confirmation = RecordingConsentSheet::Confirmation;
using Mode = ToolsBridgePolicy::RecordingMode;

// Reads a string property. g_object_get hands back an allocated copy, freed here; a null value
// reads as "", so unset and empty look the same to the caller.
std::string property(GtkWidget* widget, const char* name)
{
    gchar* value = nullptr;
    g_object_get(widget, name, &value, nullptr);
    std::string text = value ? value : "";
    g_free(value);
    return text;
}

// Builds a key press by hand and delivers it straight to the widget, so the test does not depend
// on the window manager giving the window keyboard focus. The target must be realized, because the
// event needs its GdkWindow.
void pressKey(GtkWidget* target, guint keyval)
{
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    // The event owns this reference: gdk_event_free releases it along with the event.
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(target)));
    event->key.keyval = keyval;
    event->key.time = GDK_CURRENT_TIME;
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    // GTK matches key bindings by hardware keycode as well as by keyval, so the first key that
    // produces the keyval is filled in. Without a match the code stays 0.
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gtk_widget_get_display(target)), keyval, &keys,
                                          &count)
        && count > 0)
        event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    g_free(keys);
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gtk_widget_get_display(target))));
    gtk_widget_event(target, event);
    gdk_event_free(event);
    dispatchPending(); // the key is handled inline; this runs what its handling posted
}

// Saves a picture of the screen's top left corner under the working directory. The 900 by 700 area
// takes in the test window, which is asked to sit at 40,40 with 800 by 600 and so ends near
// 840,640. The 300 ms are real time for drawing, not steps of the fake clock.
std::filesystem::path shoot(const std::string& name)
{
    pumpFor(300ms);
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, 900, 700);
    std::filesystem::create_directories("consent-screens");
    const auto path = std::filesystem::absolute("consent-screens/" + name + ".png");
    gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
    return path;
}

class RecordingConsentSheetTest : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run"; }

    void SetUp() override
    {
        window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        // This extra reference keeps the object valid after a test has destroyed the window, so
        // TearDown can still use the pointer.
        g_object_ref(window);
        gtk_window_set_default_size(window, 800, 600);
        gtk_window_move(window, 40, 40);
        gtk_widget_show_all(GTK_WIDGET(window));
        ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
    }

    void TearDown() override
    {
        gtk_widget_destroy(GTK_WIDGET(window));
        g_object_unref(window);
        // Runs what the destruction left queued while the fixture's clock still exists.
        dispatchPending();
    }

    // The sheet receives its time as floating-point seconds, so a deadline worked out from it can
    // be off by rounding. That is why timers are matched within 1 us rather than exactly.
    double uptime() const { return std::chrono::duration<double>(clock.uptime()).count(); }

    // Starts the consent question like a bridge task and keeps its answer.
    std::shared_ptr<std::optional<Confirmation>> ask(Mode mode = Mode::microphone, bool installerOpen = false,
                                                     GtkWindow* on = nullptr)
    {
        // Shared with the spawned task, so the slot outlives whichever of the two finishes first.
        auto answer = std::make_shared<std::optional<Confirmation>>();
        // Takes what it needs as parameters, not captures: a coroutine keeps its parameters in its
        // frame, while captures would vanish with this lambda when ask returns.
        auto run = [](std::shared_ptr<std::optional<Confirmation>> answer, Task<Confirmation> asked) -> Task<void> {
            *answer = co_await std::move(asked);
        };
        // Read before the task starts, so at() counts from the moment the sheet does. A later ask
        // overwrites it, and at() then refers to the newest question.
        asked = clock.uptime();
        spawn(run(answer, RecordingConsentSheet::ask(on ? on : window, installerOpen, mode, [this] { return uptime(); })));
        return answer;
    }

    // The uptime `after` the question was asked.
    std::chrono::nanoseconds at(std::chrono::nanoseconds after) const { return asked + after; }
    // Waits until the sheet's timer for `deadline` is armed. The sheet arms its timers from the loop after it
    // shows, so a step taken before would pass a deadline that does not exist yet.
    bool armed(std::chrono::nanoseconds deadline) const { return pumpUntilArmed(clock, deadline, 1us); }

    // Looks up the sheet attached at this moment, or null. Copy notice replaces the sheet, so a
    // pointer kept across it no longer names the current one.
    GtkWidget* sheet() const { return GTK_WIDGET(WindowSheet::attachedSheet(window)); }
    // The response ids are 1000 for Record, 1001 for Copy notice and 1002 for Cancel. Gives null
    // while no sheet is attached.
    GtkWidget* button(int response) const
    {
        return sheet() ? gtk_dialog_get_widget_for_response(GTK_DIALOG(sheet()), response) : nullptr;
    }

    // Moves the injected clock, firing the sheet's armed timers on the way.
    void advance(std::chrono::nanoseconds by) { stepClock(clock, by); }
    // False while no sheet is up, so it can be polled while one is still appearing.
    bool recordEnabled() const { return button(1000) && gtk_widget_get_sensitive(button(1000)); }

    // Must stay declared before contextClock, which is built from it: members are created in this
    // order and destroyed in reverse.
    FakeClock clock;
    std::chrono::nanoseconds asked{};
    ContextClock contextClock{g_main_context_default(), clock};
    GtkWindow* window = nullptr;
};

TEST_F(RecordingConsentSheetTest, SheetTextsButtonsAndKeys)
{
    auto answer = ask();
    ASSERT_TRUE(pumpUntil([&] { return sheet() && gtk_widget_get_mapped(sheet()); }));
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(sheet())), window);
    EXPECT_EQ(property(sheet(), "text"), "Tell everyone on the call you're recording");
    EXPECT_EQ(property(sheet(), "secondary-text"), "Pellomar will record your microphone until you stop it.");
    GtkWidget* record = button(1000);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(std::string(gtk_button_get_label(GTK_BUTTON(record))), "Record");
    EXPECT_EQ(std::string(gtk_button_get_label(GTK_BUTTON(button(1001)))), "Copy notice");
    EXPECT_EQ(std::string(gtk_button_get_label(GTK_BUTTON(button(1002)))), "Cancel");
    // Buttons left to right: Record, Copy notice, Cancel.
    GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(record)));
    std::vector<GtkWidget*> order;
    for (GList* item = children; item; item = item->next)
        order.push_back(GTK_WIDGET(item->data));
    // Frees the list alone; the buttons still belong to their container.
    g_list_free(children);
    EXPECT_EQ(order, (std::vector<GtkWidget*>{record, button(1001), button(1002)}));
    EXPECT_FALSE(gtk_widget_get_sensitive(record));
    // A default button would be activated by Return, which must not approve a recording.
    EXPECT_FALSE(gtk_widget_get_can_default(record));
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(sheet())), button(1002));
    shoot("sheet-first-second");

    // Return neither approves nor declines, before or after Record turns on.
    pressKey(sheet(), GDK_KEY_Return);
    // Cancel has the focus here, so an empty answer shows that Return does not press the focused
    // button either.
    EXPECT_FALSE(answer->has_value());
    ASSERT_TRUE(armed(at(1s)));
    // 999 ms and then 1 ms pin the switch to exactly one second: still off just before it, on when
    // it is reached.
    advance(999ms);
    EXPECT_FALSE(gtk_widget_get_sensitive(button(1000)));
    advance(1ms);
    EXPECT_TRUE(pumpUntil([&] { return recordEnabled(); }));
    // Puts the focus on the enabled Record button, the case where Return or keypad Enter would
    // most easily approve by accident.
    gtk_window_set_focus(GTK_WINDOW(sheet()), button(1000));
    pressKey(sheet(), GDK_KEY_Return);
    pressKey(sheet(), GDK_KEY_KP_Enter);
    EXPECT_FALSE(answer->has_value());
    ASSERT_NE(sheet(), nullptr);

    pressKey(sheet(), GDK_KEY_Escape);
    ASSERT_TRUE(pumpUntil([&] { return answer->has_value(); }));
    EXPECT_EQ(**answer, Confirmation::declined);
    EXPECT_EQ(sheet(), nullptr);
}

TEST_F(RecordingConsentSheetTest, RecordApprovesCancelAndClosingDecline)
{
    struct Case {
        const char* name;
        // Receives the current sheet when it runs, since each round of the loop shows a new one.
        std::function<void(GtkWidget* sheet)> act;
        Confirmation expected;
    };
    const std::vector<Case> cases{
        {"record", [](GtkWidget* s) { gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(s), 1000))); },
         Confirmation::approved},
        {"cancel", [](GtkWidget* s) { gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(s), 1002))); },
         Confirmation::declined},
        {"window manager close", [](GtkWidget* s) { gtk_window_close(GTK_WINDOW(s)); }, Confirmation::declined},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = ask(Mode::callAudio);
        ASSERT_TRUE(pumpUntil([&] { return sheet() != nullptr; }));
        EXPECT_EQ(property(sheet(), "secondary-text"),
                  "Pellomar will record your microphone and the call's sound until you stop it.");
        // Counted from this round's question. The clock is not reset between rounds: if the first
        // asks at T, the second asks at T+1s and its Record timer is due at T+2s.
        ASSERT_TRUE(armed(at(1s)));
        advance(1s);
        ASSERT_TRUE(pumpUntil([&] { return recordEnabled(); }));
        c.act(sheet());
        ASSERT_TRUE(pumpUntil([&] { return answer->has_value(); }));
        EXPECT_EQ(**answer, c.expected);
        // The next round needs the window free, because asking while a sheet is attached gives
        // unavailable.
        EXPECT_EQ(sheet(), nullptr);
    }
}

// Timeline from the question: Copy notice at 100 s, Record on again at 101 s, still open at 119 s,
// declined at 120 s.
TEST_F(RecordingConsentSheetTest, CopyNoticeReshowsUnderTheFirstDeadline)
{
    auto answer = ask();
    ASSERT_TRUE(pumpUntil([&] { return sheet() != nullptr; }));
    ASSERT_TRUE(armed(at(1s)));
    // Both timers must exist before the 100 s jump, or the clock would pass the first one unseen.
    ASSERT_TRUE(armed(at(120s)));
    advance(100s);
    GtkWidget* first = sheet();
    gtk_button_clicked(GTK_BUTTON(button(1001)));
    ASSERT_TRUE(pumpUntil([&] { return sheet() && sheet() != first; }));
    // The fresh sheet's timers: Record a second from now, its end at the first sheet's deadline.
    ASSERT_TRUE(armed(at(101s)));
    ASSERT_TRUE(armed(at(120s)));
    EXPECT_FALSE(answer->has_value());
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // Runs the main loop until the clipboard's text arrives and returns a copy that the caller
    // frees.
    gchar* copied = gtk_clipboard_wait_for_text(clipboard);
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(std::string(copied), "This call is being recorded for meeting notes");
    g_free(copied);
    // The fresh sheet starts with Record off again, and ends at the first sheet's deadline, not 120 s later.
    EXPECT_FALSE(gtk_widget_get_sensitive(button(1000)));
    advance(1s);
    EXPECT_TRUE(pumpUntil([&] { return recordEnabled(); }));
    advance(18s);
    EXPECT_FALSE(answer->has_value());
    advance(1s);
    ASSERT_TRUE(pumpUntil([&] { return answer->has_value(); }));
    EXPECT_EQ(**answer, Confirmation::declined);
    EXPECT_EQ(sheet(), nullptr);
}

TEST_F(RecordingConsentSheetTest, NearTheDeadlineRecordStaysOff)
{
    auto answer = ask();
    ASSERT_TRUE(pumpUntil([&] { return sheet() != nullptr; }));
    ASSERT_TRUE(armed(at(1s)));
    ASSERT_TRUE(armed(at(120s)));
    advance(119500ms);
    GtkWidget* first = sheet();
    gtk_button_clicked(GTK_BUTTON(button(1001)));
    // Half a second before the deadline the fresh sheet arms no Record timer, only its end.
    ASSERT_TRUE(pumpUntil([&] { return sheet() && sheet() != first; }));
    // Waiting for the end timer first gives the next check its meaning: the fresh sheet has armed
    // its timers by then, so a missing Record timer is not just a late one.
    ASSERT_TRUE(armed(at(120s)));
    EXPECT_FALSE(clock.isArmed(at(120500ms), 1us));
    EXPECT_FALSE(answer->has_value());
    advance(400ms);
    EXPECT_FALSE(gtk_widget_get_sensitive(button(1000)));
    advance(100ms);
    ASSERT_TRUE(pumpUntil([&] { return answer->has_value(); }));
    EXPECT_EQ(**answer, Confirmation::declined);
}

TEST_F(RecordingConsentSheetTest, UnusableWindowsAreUnavailableWithoutASheet)
{
    // The installer's dialogs are open.
    auto installing = ask(Mode::microphone, true);
    ASSERT_TRUE(pumpUntil([&] { return installing->has_value(); }));
    EXPECT_EQ(**installing, Confirmation::unavailable);

    // Another sheet is open on the window.
    GtkWidget* other = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK, "Quit?");
    WindowSheet::begin(window, GTK_WINDOW(other));
    ASSERT_EQ(sheet(), other);
    auto busy = ask();
    ASSERT_TRUE(pumpUntil([&] { return busy->has_value(); }));
    EXPECT_EQ(**busy, Confirmation::unavailable);
    // The refused question leaves the sheet that was already there in place.
    EXPECT_EQ(sheet(), other);
    gtk_widget_destroy(other);

    // The window is hidden.
    gtk_widget_hide(GTK_WIDGET(window));
    auto hidden = ask();
    ASSERT_TRUE(pumpUntil([&] { return hidden->has_value(); }));
    EXPECT_EQ(**hidden, Confirmation::unavailable);
    gtk_widget_show(GTK_WIDGET(window));
    // The last case needs a mapped window again, or its question would be refused like the hidden
    // one.
    pumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); });

    // The window closes while the sheet is up.
    auto closing = ask();
    ASSERT_TRUE(pumpUntil([&] { return sheet() != nullptr; }));
    gtk_widget_destroy(GTK_WIDGET(window));
    ASSERT_TRUE(pumpUntil([&] { return closing->has_value(); }));
    // Losing the parent window counts as unavailable, whereas closing the sheet itself counts as
    // declined.
    EXPECT_EQ(**closing, Confirmation::unavailable);
    // TearDown destroys it again: harmless on a destroyed window that we still hold.
}

TEST_F(RecordingConsentSheetTest, ErrorAlertPlacement)
{
    using Shown = ErrorAlert::Shown;
    const std::string sentence = "A recording is already in progress.";
    // Finds a visible message dialog that has no parent window, which tells an application-modal
    // alert from a sheet. With several matches the last in the list wins, and null means there is
    // none.
    auto modalAlert = [&]() -> GtkWidget* {
        GtkWidget* found = nullptr;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* item = toplevels; item; item = item->next)
            if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))
                && !gtk_window_get_transient_for(GTK_WINDOW(item->data)))
                found = GTK_WIDGET(item->data);
        g_list_free(toplevels);
        return found;
    };

    // A visible window without a sheet takes it as a sheet, even while the installer runs.
    EXPECT_EQ(ErrorAlert::present(sentence, window, false), Shown::sheet);
    ASSERT_NE(sheet(), nullptr);
    EXPECT_EQ(property(sheet(), "text"), sentence);
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(sheet())));
    shoot("error-sheet");

    // The window now shows a sheet: a second error comes as an application-modal alert.
    EXPECT_EQ(ErrorAlert::present(sentence, window, false), Shown::modal);
    GtkWidget* modal = modalAlert();
    ASSERT_NE(modal, nullptr);
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(modal)));
    // ...but while the installer's dialogs are open it is dropped.
    EXPECT_EQ(ErrorAlert::present(sentence, window, true), Shown::none);
    // With no window there is nothing to attach a sheet to, and the open installer rules out the
    // modal form as well.
    EXPECT_EQ(ErrorAlert::present(sentence, nullptr, true), Shown::none);

    // OK dismisses each.
    gtk_dialog_response(GTK_DIALOG(modal), GTK_RESPONSE_OK);
    gtk_dialog_response(GTK_DIALOG(sheet()), GTK_RESPONSE_OK);
    EXPECT_TRUE(pumpUntil([&] { return sheet() == nullptr && modalAlert() == nullptr; }));

    EXPECT_EQ(ErrorAlert::present(sentence, window, true), Shown::sheet);
    gtk_dialog_response(GTK_DIALOG(sheet()), GTK_RESPONSE_OK);
    gtk_widget_hide(GTK_WIDGET(window));
    // A hidden window is treated like a missing one: both this call and the next fall back to the
    // modal alert.
    EXPECT_EQ(ErrorAlert::present(sentence, window, false), Shown::modal);
    EXPECT_EQ(ErrorAlert::present(sentence, nullptr, false), Shown::modal);
    // The last two alerts are still open. They are destroyed here so that they do not linger as
    // toplevels into a later test.
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next)
        if (GTK_IS_MESSAGE_DIALOG(item->data))
            gtk_widget_destroy(GTK_WIDGET(item->data));
    g_list_free(toplevels);
}

} // namespace
} // namespace pellomar
