#include "prompts/CallPromptBar.h"
#include "prompts/PromptPanel.h"

#include "base/Clock.h"
#include "base/Unicode.h"
#include "support/FakeCallPromptServices.h"
#include "support/HeavyNames.h"
#include "support/MainContextWait.h"
#include "vocabulary/CallRecorderRecords.h"

#include <gdkmm/monitor.h>
#include <gdkmm/pixbuf.h>
#include <gtest/gtest.h>
#include <gtkmm/button.h>
#include <gtkmm/clipboard.h>
#include <gtkmm/menuitem.h>
#include <gtkmm/label.h>
#include <gtkmm/main.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <gdk/gdkx.h> // last: its X11 macros clash with names in the headers above

namespace pellomar {
namespace {

using namespace std::chrono_literals;
using Project = ToolsBridgePolicy::CallPromptProject;

double uptime()
{
    return std::chrono::duration<double>(SystemClock::shared().uptime()).count();
}

// Saves what is on screen around the panel, as a person would see it, under the build folder.
std::filesystem::path shoot(PromptPanel& panel, const std::string& name)
{
    pumpFor(300ms);
    auto window = panel.get_window();
    int x = 0;
    int y = 0;
    window->get_origin(x, y);
    const int margin = 12;
    auto root = Gdk::Window::get_default_root_window();
    const int left = std::max(0, x - margin);
    const int top = std::max(0, y - margin);
    const int width = std::min(root->get_width() - left, window->get_width() + 2 * margin);
    const int height = std::min(root->get_height() - top, window->get_height() + 2 * margin);
    auto shot = Gdk::Pixbuf::create(root, left, top, width, height);
    std::filesystem::create_directories("prompt-screens");
    const auto path = std::filesystem::absolute("prompt-screens/" + name + ".png");
    shot->save(path.string(), "png");
    return path;
}

// A key press as the window gets it from the keyboard: it goes to the focused widget.
void pressKey(Gtk::Window& window, guint keyval)
{
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    event->key.window = GDK_WINDOW(g_object_ref(window.get_window()->gobj()));
    event->key.keyval = keyval;
    event->key.time = GDK_CURRENT_TIME;
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(window.get_display()->gobj()), keyval, &keys, &count) && count > 0)
        event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    g_free(keys);
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(window.get_display()->gobj())));
    gtk_widget_event(GTK_WIDGET(window.gobj()), event);
    gdk_event_free(event);
    dispatchPending(); // the key is handled inline; this runs what its handling posted
}

class PromptPanelTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Gtk::Main::init_gtkmm_internals();
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
    }

    void SetUp() override
    {
        tools.context = NativeCallPromptContext{
            Uuid::random(),
            "owner-a",
            {{"P-1", "Harbour House"}, {"P-2", "Mill Lane Community Centre Refurbishment and Extension"},
             {"Q-7", "<b>Orchard</b> & Sons"}}};
        DeploymentConfig config;
        config.appHost = "pellomar.example";
        bar = std::make_unique<CallPromptBar>(tools, [] {}, [](const Url&) {}, config, [this] {
            auto made = std::make_unique<PromptPanel>();
            panel = made.get();
            return made;
        });
    }

    void TearDown() override
    {
        bar.reset();
        pumpFor(50ms);
    }

    // A detection sample with these applications capturing (Zoom alone unless told).
    void sample(std::vector<CallActivity> capturing = {{"us.zoom.xos", "Zoom", true, false}})
    {
        bar->receive({uptime(), std::move(capturing), true});
        dispatchPending();
    }

    void offer()
    {
        sample();
        pumpFor(1s);
        sample();
        ASSERT_TRUE(pumpUntil([&] { return panel && panel->get_mapped(); }));
    }

    // Offers a call with the projects P-1 to P-`count`, `remembered` the one chosen last, and opens the picker.
    void openPicker(int count, const std::string& remembered)
    {
        std::vector<Project> projects;
        for (int i = 1; i <= count; ++i)
            projects.push_back({"P-" + std::to_string(i), "Project " + std::to_string(i)});
        tools.context->projects = projects;
        tools.preferences.update("owner-a", [&](CallPromptSettings& s) { s.lastProjectCode = remembered; });
        offer();
        ASSERT_EQ(bar->selectedProject()->code, remembered);
        button(PromptRole::project).clicked();
        ASSERT_TRUE(panel->isPickerOpen());
    }

    Gtk::Button& button(PromptRole role)
    {
        auto* widget = dynamic_cast<Gtk::Button*>(panel->widget(role));
        EXPECT_NE(widget, nullptr);
        return *widget;
    }
    std::string label(PromptRole role) { return panel->shownText(role); }

    FakeCallPromptServices tools;
    PromptPanel* panel = nullptr;
    std::unique_ptr<CallPromptBar> bar;
};

TEST_F(PromptPanelTest, OfferSitsInTheTopRightOfTheWorkAreaWithoutTakingFocus)
{
    offer();
    shoot(*panel, "offer");
    Gdk::Rectangle area;
    panel->get_display()->get_monitor_at_window(panel->get_window())->get_workarea(area);
    int x = 0;
    int y = 0;
    panel->get_window()->get_origin(x, y);
    EXPECT_EQ(x + PromptPanel::width, area.get_x() + area.get_width() - 12);
    EXPECT_EQ(y, area.get_y() + 12);
    EXPECT_EQ(panel->get_window()->get_width(), 450);
    int minimum = 0;
    int natural = 0;
    panel->get_child()->get_preferred_height_for_width(450, minimum, natural);
    EXPECT_EQ(panel->get_window()->get_height(), natural);
    EXPECT_FALSE(panel->get_accept_focus());
    EXPECT_EQ(panel->get_type_hint(), Gdk::WINDOW_TYPE_HINT_UTILITY);
    EXPECT_FALSE(panel->get_decorated());
    EXPECT_EQ(panel->get_title(), "Pellomar call recording");
    EXPECT_EQ(button(PromptRole::project).get_allocated_width(), PromptPanel::projectButtonWidth);
    EXPECT_EQ(button(PromptRole::close).get_accessible()->get_name(), "Not now");
    EXPECT_FALSE(button(PromptRole::record).get_sensitive());
    ASSERT_TRUE(pumpUntil([&] { return button(PromptRole::record).get_sensitive(); }, 3s));

    // Copy notice puts the sentence on the clipboard and says so on the button.
    button(PromptRole::copyNotice).clicked();
    EXPECT_EQ(Gtk::Clipboard::get(GDK_SELECTION_CLIPBOARD)->wait_for_text(), CallPromptBar::noticeText);
    EXPECT_EQ(dynamic_cast<Gtk::Label*>(button(PromptRole::copyNotice).get_child())->get_text(), "Copied");
    EXPECT_EQ(button(PromptRole::copyNotice).get_accessible()->get_name(), "Copied");

    // The options menu's choices reach the controller: the offer ends and the app is ignored.
    auto items = panel->optionsMenu().get_children();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(dynamic_cast<Gtk::MenuItem*>(items[0])->get_label(), "Don't ask for this app");
    EXPECT_EQ(dynamic_cast<Gtk::MenuItem*>(items[1])->get_label(), "Turn off call prompts");
    dynamic_cast<Gtk::MenuItem*>(items[0])->activate();
    // The panel hides at once; the choice is stored once the owner is read back.
    const std::set<std::string> ignored{"us.zoom.xos"};
    pumpUntil([&] { return !panel->get_visible() && tools.preferences.value("owner-a").ignoredApps == ignored; });
    EXPECT_FALSE(panel->get_visible());
    EXPECT_EQ(tools.preferences.value("owner-a").ignoredApps, ignored);
}

TEST_F(PromptPanelTest, PickerFiltersAndChoosesByKeyboardShowingNamesAsPlainText)
{
    offer();
    const int closedHeight = panel->get_window()->get_height();
    button(PromptRole::project).clicked();
    ASSERT_TRUE(panel->isPickerOpen());
    EXPECT_TRUE(panel->get_accept_focus());
    pumpUntil([&] { return panel->get_window()->get_height() > closedHeight; }, 2s);
    EXPECT_EQ(panel->pickerTable().get_model()->children().size(), 3u);
    panel->searchEntry().set_text("orch");
    pumpUntil([&] { return panel->pickerTable().get_model()->children().size() == 1; });
    auto rows = panel->pickerTable().get_model()->children();
    ASSERT_EQ(rows.size(), 1u);
    Glib::ustring text;
    rows.begin()->get_value(0, text);
    EXPECT_EQ(text, "Q-7 \u00B7 <b>Orchard</b> & Sons");
    const auto shot = shoot(*panel, "picker");
    EXPECT_GT(panel->get_window()->get_height(), closedHeight + 132);

    // Down moves into the list, Return there chooses and closes the picker; the name stays literal.
    panel->present();
    ASSERT_TRUE(pumpUntil([&] { return panel->searchEntry().has_focus(); }));
    pressKey(*panel, GDK_KEY_Down);
    EXPECT_TRUE(pumpUntil([&] { return panel->pickerTable().has_focus(); }));
    pressKey(*panel, GDK_KEY_Return);
    EXPECT_TRUE(pumpUntil([&] { return !panel->isPickerOpen(); }));
    EXPECT_FALSE(panel->get_accept_focus());
    EXPECT_EQ(button(PromptRole::project).get_accessible()->get_name(), "Choose project, <b>Orchard</b> & Sons");
    pumpUntil([&] { return panel->get_window()->get_height() == closedHeight; }, 2s);
    EXPECT_EQ(panel->get_window()->get_height(), closedHeight);

    // Escape in the field closes without a change.
    button(PromptRole::project).clicked();
    panel->searchEntry().set_text("harb");
    pumpUntil([&] { return panel->pickerTable().get_model()->children().size() == 1; });
    pressKey(*panel, GDK_KEY_Escape);
    EXPECT_TRUE(pumpUntil([&] { return !panel->isPickerOpen(); }));
    EXPECT_EQ(bar->selectedProject()->code, "Q-7");
}

// Whether the list shows the selected row whole, inside its scrolled view.
bool selectedRowInView(PromptPanel& panel)
{
    auto& table = panel.pickerTable();
    auto iter = table.get_selection()->get_selected();
    if (!iter)
        return false;
    Gdk::Rectangle cell;
    table.get_background_area(table.get_model()->get_path(iter), *table.get_column(0), cell);
    Gdk::Rectangle visible;
    table.get_visible_rect(visible);
    int top = 0;
    int unused = 0;
    table.convert_bin_window_to_tree_coords(0, cell.get_y(), unused, top);
    return top >= visible.get_y() && top + cell.get_height() <= visible.get_y() + visible.get_height();
}

// Waits, on a busy machine too, until the panel has taken the height its content asks for and the list has its
// size, and then for the selected row to be in view; the scroll is the product's, made once the list is sized.
::testing::AssertionResult selectedRowComesIntoView(PromptPanel& panel)
{
    const auto sized = [&] {
        int minimum = 0;
        int natural = 0;
        panel.get_child()->get_preferred_height_for_width(PromptPanel::width, minimum, natural);
        return panel.get_window() && panel.get_window()->get_height() == natural &&
               panel.pickerTable().get_allocated_height() > 1;
    };
    if (!pumpUntil(sized, 10s))
        return ::testing::AssertionFailure() << "the panel never took its size: "
                                             << panel.get_window()->get_height() << " high";
    if (!pumpUntil([&] { return selectedRowInView(panel); }, 10s))
        return ::testing::AssertionFailure() << "the selected row stayed out of view";
    return ::testing::AssertionSuccess();
}

TEST_F(PromptPanelTest, PickerScrollsTheSelectedProjectIntoView)
{
    ASSERT_NO_FATAL_FAILURE(openPicker(15, "P-13"));
    ASSERT_EQ(panel->selectedMatch(), 12u);
    EXPECT_TRUE(selectedRowComesIntoView(*panel)) << "on opening";
    shoot(*panel, "picker-last-project");

    // The selection moves when the list is filtered and comes back when the filter goes.
    panel->searchEntry().set_text("Project 1");
    ASSERT_NE(panel->selectedMatch(), 12u);
    panel->searchEntry().set_text("");
    ASSERT_EQ(panel->selectedMatch(), 12u);
    EXPECT_TRUE(selectedRowComesIntoView(*panel)) << "after the filter went";

    // And with the keyboard, up to the first row.
    panel->present();
    pressKey(*panel, GDK_KEY_Down);
    ASSERT_TRUE(panel->pickerTable().has_focus());
    for (int i = 0; i < 12; ++i)
        pressKey(*panel, GDK_KEY_Up);
    ASSERT_EQ(panel->selectedMatch(), 0u);
    EXPECT_TRUE(selectedRowComesIntoView(*panel)) << "after moving up";

    // Opened again, on the project chosen last.
    pressKey(*panel, GDK_KEY_Escape);
    ASSERT_FALSE(panel->isPickerOpen());
    button(PromptRole::project).clicked();
    ASSERT_EQ(panel->selectedMatch(), 12u);
    EXPECT_TRUE(selectedRowComesIntoView(*panel)) << "opened again";
}

TEST_F(PromptPanelTest, LongNamesAreCutAndTheRecordingPillShowsTheTime)
{
    tools.preferences.update("owner-a", [](CallPromptSettings& s) { s.lastProjectCode = "P-2"; });
    offer();
    // The long name is cut in its 135-wide button; Return in the search field chooses another project.
    EXPECT_EQ(button(PromptRole::project).get_allocated_width(), PromptPanel::projectButtonWidth);
    shoot(*panel, "offer-long-name");
    button(PromptRole::project).clicked();
    panel->searchEntry().set_text("HARB");
    pressKey(*panel, GDK_KEY_Return);
    EXPECT_FALSE(panel->isPickerOpen());
    EXPECT_EQ(bar->selectedProject()->code, "P-1");
    ASSERT_TRUE(pumpUntil([&] { return button(PromptRole::record).get_sensitive(); }, 3s));
    button(PromptRole::record).clicked();
    ASSERT_TRUE(pumpUntil([&] { return panel->widget(PromptRole::timeLabel) != nullptr; }));
    EXPECT_EQ(tools.starts.at(0).project.code, "P-1");
    tools.minutes.take = MinutesTake(tools.startedTake, "c", "P-1", std::nullopt, "2024-01-01", {}, "owner-a");
    tools.minutes.duration = 725;
    sample();
    ASSERT_TRUE(pumpUntil([&] { return label(PromptRole::timeLabel).ends_with("12:05"); }));
    EXPECT_EQ(label(PromptRole::timeLabel),
              "\u25CF Recording \u00B7 Harbour House \u00B7 12:05");
    shoot(*panel, "recording");
    EXPECT_EQ(panel->get_window()->get_width(), 450);

    bar->closePressed();
    EXPECT_FALSE(panel->get_visible());
}

// Every text of the panel is shown whole, on as many lines as it needs, inside the panel.
TEST_F(PromptPanelTest, TextsAreShownWholeWithOrdinaryNames)
{
    const auto text = [](PromptRole role, std::string shown) { return PromptControl{role, std::move(shown), {}, true, {}}; };
    const auto saved = [&](std::string message) {
        return PromptContent{{{text(PromptRole::close, "\u2715"), text(PromptRole::message, std::move(message)),
                               text(PromptRole::openMinutes, "Open Minutes")}}};
    };
    const std::string longName = "Harbourside Library West"; // 24 characters
    ASSERT_EQ(longName.size(), 24u);
    struct Case {
        const char* name;
        PromptContent content;
    } cases[] = {
        {"sending", saved("Sending to Harbour House\u2026")},
        {"sent", saved("Sent to Harbour House. The notes will appear in Minutes.")},
        {"partly-sent", saved("Sent the first part to Harbour House. The rest follows in the background.")},
        {"partly-needs-send", saved("Sent the first part to Harbour House. Send the rest from Minutes.")},
        {"saved-only", saved("Saved to Harbour House. Send it from Minutes.")},
        {"pill", PromptContent{{{text(PromptRole::close, "\u2715"),
                                 text(PromptRole::timeLabel, CallPromptBar::elapsedText(725, longName)),
                                 text(PromptRole::stop, "Stop")},
                                {text(PromptRole::callEndedQuestion, "The call ended. Stop recording?"),
                                 text(PromptRole::keepRecording, "Keep recording")}}}},
    };
    PromptPanel own;
    for (const auto& c : cases) {
        own.show(c.content);
        ASSERT_TRUE(pumpUntil([&] { return own.get_mapped(); })) << c.name;
        pumpUntil([&] { return own.get_window()->get_width() == PromptPanel::width; }, 5s);
        EXPECT_EQ(own.get_window()->get_width(), PromptPanel::width) << c.name;
        for (const auto& row : c.content.rows)
            for (const auto& control : row) {
                if (control.isButton())
                    continue;
                EXPECT_EQ(own.shownText(control.role), control.text) << c.name;
                std::vector<Gtk::Label*> labels{dynamic_cast<Gtk::Label*>(own.widget(control.role))};
                if (control.role == PromptRole::timeLabel)
                    labels = {own.timeHead(), own.timeClock()};
                for (auto* label : labels) {
                    ASSERT_NE(label, nullptr) << c.name;
                    EXPECT_FALSE(pango_layout_is_ellipsized(label->get_layout()->gobj()))
                        << c.name << ": \"" << control.text << "\" is cut";
                    int x = 0;
                    int y = 0;
                    label->translate_coordinates(own, 0, 0, x, y);
                    EXPECT_LE(x + label->get_allocated_width(), own.get_window()->get_width()) << c.name;
                    EXPECT_LE(y + label->get_allocated_height(), own.get_window()->get_height()) << c.name;
                }
            }
        shoot(own, std::string("whole-") + c.name);
    }
}

// Names the project rules accept but that take long to lay out: the pill's clock goes on every second without
// holding the application up, and the pill and the saved message keep their words, the name giving way.
TEST_F(PromptPanelTest, HeavyNamesKeepTheClockTickingAndTheMessagesWords)
{
    struct Case {
        const char* what;
        std::string name;
    } cases[] = {
        {"200 letters without a space", lettersWithMarks(200, 0)},
        {"200 letters with 10 marks each", lettersWithMarks(200, 10)},
        {"200 letters with 60 marks each", lettersWithMarks(200, 60)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(unicode::graphemeCount(c.name), 200u);
        tools.context->projects = {{"P-9", c.name}};
        tools.starts.clear();
        tools.minutes = {};
        bar = std::make_unique<CallPromptBar>(tools, [] {}, [](const Url&) {}, DeploymentConfig{}, [this] {
            auto made = std::make_unique<PromptPanel>();
            panel = made.get();
            return made;
        });
        offer();
        ASSERT_TRUE(pumpUntil([&] { return button(PromptRole::record).get_sensitive(); }, 3s));
        button(PromptRole::record).clicked();
        ASSERT_TRUE(pumpUntil([&] { return panel->widget(PromptRole::timeLabel) != nullptr; }));
        tools.minutes.take = MinutesTake(tools.startedTake, "c", "P-9", std::nullopt, "2024-01-01", {}, "owner-a");

        // Each tick sets the pill's text; the longest a tick keeps the main loop busy.
        std::chrono::steady_clock::duration longest{};
        for (int second = 1; second <= 4; ++second) {
            tools.minutes.duration = 720 + second;
            const auto started = std::chrono::steady_clock::now();
            sample();
            ASSERT_TRUE(pumpUntil([&] { return label(PromptRole::timeLabel).ends_with("12:0" + std::to_string(second)); }));
            pumpUntil([] { return !g_main_context_pending(nullptr); }, 30s);
            longest = std::max(longest, std::chrono::steady_clock::now() - started);
        }
        const auto tick = std::chrono::duration_cast<std::chrono::milliseconds>(longest);
        std::cout << c.what << ": longest tick " << tick.count() << " ms\n";
        // A tick takes a few milliseconds (bench/prompt_panel measures it); the bound is for a loaded machine.
        EXPECT_LT(tick, 1s);

        // The clock stands apart; the name before it is cut, its beginning kept; the spoken label has it whole.
        EXPECT_EQ(panel->timeClock()->get_text(), "12:04");
        const std::string shown = CallPromptBar::shownName(c.name);
        EXPECT_LE(unicode::utf16Length(shown), CallPromptBar::shownNameUnits + 1);
        EXPECT_TRUE(shown.ends_with("\u2026"));
        EXPECT_TRUE(c.name.starts_with(shown.substr(0, shown.size() - 3)));
        EXPECT_EQ(std::string(panel->timeHead()->get_text()), "\u25CF Recording \u00B7 " + shown + " \u00B7");
        EXPECT_EQ(panel->widget(PromptRole::timeLabel)->get_accessible()->get_name(),
                  "Recording to " + c.name + ", 12 minutes 4 seconds");
        shoot(*panel, std::string("heavy-pill-") + std::to_string(&c - cases));

        // Stopped and sent: the message keeps its words.
        button(PromptRole::stop).clicked();
        ASSERT_TRUE(pumpUntil([&] { return label(PromptRole::message).starts_with("Sent to "); }));
        EXPECT_EQ(label(PromptRole::message), "Sent to " + shown + ". The notes will appear in Minutes.");
        EXPECT_EQ(panel->widget(PromptRole::message)->get_accessible()->get_name(),
                  "Sent to " + c.name + ". The notes will appear in Minutes.");
        shoot(*panel, std::string("heavy-sent-") + std::to_string(&c - cases));
        bar->closePressed();
    }
}

// Back-to-back meetings: a call first seen while the panel only tells how the last take went is offered, the offer
// taking the message's place; a call that began while the take was recorded is never offered.
TEST_F(PromptPanelTest, ACallAfterARecordedOneIsOfferedInPlaceOfTheSavedMessage)
{
    const CallActivity zoom{"us.zoom.xos", "Zoom", true, false};
    const CallActivity teams{"com.microsoft.teams2", "Microsoft Teams", true, false};
    const CallActivity webex{"com.webex.meetingmanager", "Webex", true, false};
    offer();
    ASSERT_TRUE(pumpUntil([&] { return button(PromptRole::record).get_sensitive(); }, 3s));
    button(PromptRole::record).clicked();
    ASSERT_TRUE(pumpUntil([&] { return panel->widget(PromptRole::timeLabel) != nullptr; }));
    tools.minutes.take = MinutesTake(tools.startedTake, "c", "P-1", std::nullopt, "2024-01-01", {}, "owner-a");

    // Teams starts while Zoom is recorded.
    for (int i = 0; i < 3; ++i) {
        sample({teams, zoom});
        pumpFor(500ms);
    }
    EXPECT_NE(panel->widget(PromptRole::timeLabel), nullptr);

    // Stopped and sent; Zoom's call ends, Teams' goes on.
    tools.delivery = CallPromptDelivery::sent;
    button(PromptRole::stop).clicked();
    ASSERT_TRUE(pumpUntil([&] { return label(PromptRole::message).starts_with("Sent to Harbour House."); }));
    tools.minutes = {};
    const auto savedAt = std::chrono::steady_clock::now();
    // Past the few seconds the prompts remember a recording for.
    while (std::chrono::steady_clock::now() - savedAt < 6s) {
        sample({teams});
        pumpFor(500ms);
    }
    EXPECT_EQ(panel->widget(PromptRole::title), nullptr) << "the call that began during the recording was offered";
    EXPECT_TRUE(label(PromptRole::message).starts_with("Sent to Harbour House."));

    // The next meeting begins while the message is still up: offered in its place.
    sample({teams, webex});
    pumpFor(1s);
    sample({teams, webex});
    ASSERT_TRUE(pumpUntil([&] { return panel->widget(PromptRole::title) != nullptr; }, 5s))
        << "no offer; the panel shows: " << label(PromptRole::message);
    EXPECT_EQ(label(PromptRole::title), "Record this call?");
    EXPECT_EQ(label(PromptRole::secondary), "Webex \u00B7 goes to Minutes");
    EXPECT_EQ(panel->widget(PromptRole::message), nullptr);
    shoot(*panel, "offer-after-a-recorded-call");
}

TEST_F(PromptPanelTest, FailureRowWithItsButton)
{
    tools.startError = std::make_exception_ptr(
        CallRecorderRecords::Failure(CallRecorderRecords::Failure::Kind::microphonePermissionDenied));
    offer();
    ASSERT_TRUE(pumpUntil([&] { return button(PromptRole::record).get_sensitive(); }, 3s));
    button(PromptRole::record).clicked();
    ASSERT_TRUE(pumpUntil([&] { return panel->widget(PromptRole::failureLine) != nullptr; }));
    EXPECT_EQ(label(PromptRole::failureLine), "Microphone access is off");
    EXPECT_EQ(std::string(button(PromptRole::openSettings).get_accessible()->get_name()), "Open Settings");
    shoot(*panel, "failure");
}

// Starts a display server of the given size and runs this test again in a child on it; the child's exit
// status says whether its checks held. With a window manager, openbox manages that display while the child runs.
bool runOnOwnDisplay(const char* screen, const char* filter, bool withWindowManager = false)
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    const pid_t server = fork();
    if (server == 0) {
        close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-screen", "0", screen, "-nolisten", "tcp", "-displayfd", fd.c_str(), nullptr);
        _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(fds[0]);
    int status = -1;
    pid_t manager = -1;
    if (!number.empty() && withWindowManager) {
        manager = fork();
        if (manager == 0) {
            setenv("DISPLAY", (":" + number).c_str(), 1);
            execlp("openbox", "openbox", "--sm-disable", nullptr);
            _exit(127);
        }
    }
    if (!number.empty()) {
        const pid_t child = fork();
        if (child == 0) {
            setenv("DISPLAY", (":" + number).c_str(), 1);
            setenv("PELLOMAR_OWN_DISPLAY", "1", 1);
            const std::string only = std::string("--gtest_filter=") + filter;
            execl("/proc/self/exe", "prompts_gui_tests", only.c_str(), nullptr);
            _exit(127);
        }
        waitpid(child, &status, 0);
    }
    if (manager > 0) {
        kill(manager, SIGTERM);
        waitpid(manager, nullptr, 0);
    }
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(PromptPanelTest, OnA1920By1080ScreenItSits12PixelsInsideTheTopRight)
{
    if (!getenv("PELLOMAR_OWN_DISPLAY")) {
        EXPECT_TRUE(runOnOwnDisplay("1920x1080x24", "PromptPanelTest.OnA1920By1080ScreenItSits12PixelsInsideTheTopRight"));
        return;
    }
    auto screen = Gdk::Screen::get_default();
    ASSERT_EQ(screen->get_width(), 1920);
    ASSERT_EQ(screen->get_height(), 1080);
    PromptPanel own;
    own.show(PromptContent{{{PromptControl{PromptRole::starting, "Starting\u2026", {}, true, {}}}}});
    ASSERT_TRUE(pumpUntil([&] { return own.get_mapped(); }));
    int x = 0;
    int y = 0;
    // Placed once the display has taken the window's move.
    pumpUntil([&] {
        own.get_window()->get_origin(x, y);
        return x == 1920 - 450 - 12 && y == 12;
    }, 5s);
    EXPECT_EQ(x, 1920 - 450 - 12);
    EXPECT_EQ(y, 12);
    EXPECT_EQ(own.get_window()->get_width(), 450);
}

// The picker's first opening in a session, as a desktop's window manager places and sizes the panel: the list
// opens on the remembered project, in view. (Later openings and the last rows are covered above.)
TEST_F(PromptPanelTest, PickerFirstOpensOnTheRememberedProjectUnderAWindowManager)
{
    if (!getenv("PELLOMAR_OWN_DISPLAY")) {
        EXPECT_TRUE(runOnOwnDisplay("1600x1200x24",
                                    "PromptPanelTest.PickerFirstOpensOnTheRememberedProjectUnderAWindowManager", true));
        return;
    }
    // The window manager has taken the display.
    ASSERT_TRUE(pumpUntil([] { return gdk_x11_screen_get_window_manager_name(gdk_screen_get_default()) != std::string("unknown"); }, 10s));
    ASSERT_NO_FATAL_FAILURE(openPicker(10, "P-1"));
    ASSERT_TRUE(pumpUntil([&] { return panel->pickerTable().get_mapped(); }, 5s));
    ASSERT_EQ(panel->selectedMatch(), 0u);
    EXPECT_TRUE(pumpUntil([&] { return selectedRowInView(*panel); }, 10s));
    shoot(*panel, "picker-first-opening");
}

} // namespace
} // namespace pellomar
