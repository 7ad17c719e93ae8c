/*
 * Drives the menu bar controller and its call prompt rows on a real GTK display, checking what a
 * user or desktop host would see. Some tests put the item on D-Bus and read it back through a
 * watcher that plays the host; others use a fake status bar that records the looks it is given, or
 * inspect the GTK menu directly. State flows from a settings store and fake services into the
 * controller, then out to the item's title, label, icon and rows. Much of that is asynchronous, so
 * tests run the main loop between acting and checking.
 */
#include "prompts/CallPromptMenu.h"
#include "prompts/MenuBarController.h"

#include "base/ApplicationIdentity.h"
#include "base/SettingsStore.h"
#include "platform/AppIndicatorStatusBar.h"
#include "support/FakeCallPromptServices.h"
#include "support/FakeStatusBar.h"
#include "support/StatusNotifierWatcher.h"
#include "support/MainContextWait.h"

#include <gtest/gtest.h>
#include <gtkmm/icontheme.h>
#include <gtkmm/main.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace pellomar {
namespace {

using namespace std::chrono_literals;
using Row = StatusNotifierWatcher::MenuRow;
using Call = FakeCallPromptServices::Call;

bool actionState(MenuBarController& controller)
{
    bool state = true;
    controller.showMenuBarIconAction()->get_state(state);
    return state;
}

// Shared start-up for tests that need widgets. No Gtk::Main object is created, so gtkmm's wrapper
// types are registered by hand before GTK itself is initialised. gtk_init_check reports a missing
// display by returning false, where gtk_init would end the process, so the suite fails with a
// readable message.
class GtkTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Gtk::Main::init_gtkmm_internals();
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
    }
};

// Visible rows as "label", with "(off)" for a disabled row and "[x]"/"[ ]" for a check item.
std::vector<std::string> describe(const std::vector<Row>& rows)
{
    std::vector<std::string> shown;
    for (const auto& row : rows) {
        // Hidden rows are dropped, so positions in the result count visible rows and can differ
        // from positions in the input.
        if (!row.visible)
            continue;
        std::string text = row.label;
        // A toggle state other than 1 is shown as unchecked. A checked, disabled row "A" comes out
        // as "[x] A (off)".
        if (row.toggleState)
            text = (*row.toggleState == 1 ? "[x] " : "[ ] ") + text;
        if (!row.enabled)
            text += " (off)";
        shown.push_back(text);
    }
    return shown;
}

// Finds the id to click by exact label and returns the first match, hidden rows included. A
// missing label records a failure without stopping the test, so the caller carries on with -1.
int rowID(const std::vector<Row>& rows, const std::string& label)
{
    for (const auto& row : rows)
        if (row.label == label)
            return row.id;
    ADD_FAILURE() << "no row " << label;
    return -1;
}

// How often the callbacks ran. The callbacks hold a reference to it, so it has to outlive the
// controller that was given them.
struct Counts {
    int start = 0;
    int stop = 0;
    int open = 0;
    int quit = 0;
};

// Builds callbacks that count or do nothing. With withServer false, openStudioServer stays empty,
// and the controller leaves out the row for an empty callback. canCheckForUpdates returns false
// here, which is why the update row is expected to be "(off)".
MenuBarActions actions(Counts& counts, bool withServer = true)
{
    MenuBarActions made;
    made.openApp = [&counts] { ++counts.open; };
    made.quickSearch = [] {};
    made.openElevations = [] {};
    if (withServer)
        made.openStudioServer = [] {};
    made.startRecording = [&counts] { ++counts.start; };
    made.stopRecording = [&counts] { ++counts.stop; };
    made.checkForUpdates = [] {};
    made.canCheckForUpdates = [] { return false; };
    made.quit = [&counts] { ++counts.quit; };
    return made;
}

using TrayTest = GtkTest;

TEST_F(TrayTest, ItemRegistersWithTheHostAndShowsBothLooksAndItsMenu)
{
    StatusNotifierWatcher watcher;
    ASSERT_TRUE(watcher.waitForName()) << "run inside dbus-run-session";
    SettingsStore store{std::filesystem::path()};
    FakeCallPromptServices tools;
    // An ignored app has to exist beforehand, because the "Ask Again in All Apps" row is hidden
    // while the set is empty.
    tools.preferences.update("owner-a", [](CallPromptSettings& s) { s.ignoredApps = {"us.zoom.xos"}; });
    CallPromptMenu promptMenu(tools);
    // The release's client: its titles exactly as it shows them.
    AppIndicatorStatusBar bar(releaseApplicationID);
    Counts counts;
    MenuBarController controller(store, &bar, &promptMenu, actions(counts));

    ASSERT_TRUE(watcher.waitForItems(1));
    const auto item = watcher.items().back();
    auto theme = Gtk::IconTheme::get_default();
    // The installed icon theme decides the expected look: with the icon the idle label is empty,
    // without it the text "PL" stands in. Asking the theme lets the test hold on machines of
    // either kind.
    const bool idleIcon = theme->has_icon(MenuBarController::idleIconName);
    const bool recordingIcon = theme->has_icon(MenuBarController::recordingIconName);

    EXPECT_EQ(watcher.stringProperty(item, "Title"), "Pellomar");
    EXPECT_EQ(watcher.stringProperty(item, "XAyatanaLabel"), idleIcon ? "" : "PL");
    EXPECT_EQ(watcher.stringProperty(item, "Status"), "Active");
    EXPECT_EQ(describe(watcher.menu(item)),
              (std::vector<std::string>{"Open Pellomar", "Quick Search", "---", "Open Studio Server in File Manager",
                                        "Start Call Recording", "[x] Ask to Record Calls", "Ask Again in All Apps",
                                        "Open PL Zidodedudu", "---", "Check for Updates\u2026 (off)",
                                        "Hide Menu Bar Icon", "---", "Quit Pellomar"}));

    if (const char* shot = std::getenv("PELLOMAR_SCREENSHOT")) {
        // The menu as a desktop's panel opens it below the item, in the top right corner of the screen.
        auto* menu = controller.menu().gobj();
        GdkWindow* root = gdk_get_default_root_window();
        // On a 1920 wide screen this rectangle spans x 1872 to 1904 and y 0 to 24. The gravities
        // join the menu's top right corner to the rectangle's bottom right, so the menu hangs from
        // (1904, 24) and extends leftwards.
        const GdkRectangle item{gdk_window_get_width(root) - 48, 0, 32, 24};
        gtk_menu_popup_at_rect(menu, root, &item, GDK_GRAVITY_SOUTH_EAST, GDK_GRAVITY_NORTH_EAST, nullptr);
        // The menu needs main loop time to be drawn, and the system call below blocks the loop
        // while the picture is taken.
        pumpFor(500ms);
        EXPECT_EQ(std::system((std::string("import -window root ") + shot).c_str()), 0) << shot;
        gtk_menu_popdown(menu);
    }

    controller.setRecording(true);
    // The new title reaches the watcher over D-Bus, so it is polled. The result of the wait is
    // ignored because the next check repeats the comparison and prints the actual title on a
    // timeout.
    pumpUntil([&] { return watcher.stringProperty(item, "Title") == "Pellomar \u2014 Recording"; }, 10s);
    EXPECT_EQ(watcher.stringProperty(item, "Title"), "Pellomar \u2014 Recording");
    EXPECT_EQ(watcher.stringProperty(item, "XAyatanaLabel"), recordingIcon ? " REC" : "PL REC");
    if (recordingIcon) {
        EXPECT_EQ(watcher.stringProperty(item, "IconName"), MenuBarController::recordingIconName);
    }
    // Read again after the state change, since the rebuilt menu has new rows and an id from the
    // earlier reading may belong to a dropped one. Index 4 follows two rows, a separator and the
    // server row.
    auto rows = watcher.menu(item);
    EXPECT_EQ(describe(rows)[4], "Stop Call Recording");
    watcher.click(item, rowID(rows, "Stop Call Recording"));
    EXPECT_EQ(counts.stop, 1);
    EXPECT_EQ(counts.start, 0);

    // Hiding from its own menu: stored, and the host is told the item is gone.
    watcher.click(item, rowID(watcher.menu(item), "Hide Menu Bar Icon"));
    EXPECT_FALSE(controller.hasItem());
    EXPECT_EQ(store.boolValue("showMenuBarIcon"), false);
    EXPECT_FALSE(actionState(controller));
    const auto status = watcher.stringProperty(item, "Status");
    // Either outcome counts as gone: the property can no longer be read, or it reads "Passive".
    // Dereferencing in the message is fine because it is evaluated on failure, and failing
    // requires a value.
    EXPECT_TRUE(!status || *status == "Passive") << *status;

    // Shown again from the View menu's action: a new item, in the recording look it remembers.
    controller.showMenuBarIconAction()->activate();
    EXPECT_EQ(store.boolValue("showMenuBarIcon"), true);
    // The watcher's count grows with each registration, so the hidden first item still counts and
    // the newest one is at the back.
    ASSERT_TRUE(watcher.waitForItems(2));
    const auto again = watcher.items().back();
    EXPECT_EQ(watcher.stringProperty(again, "Status"), "Active");
    EXPECT_EQ(watcher.stringProperty(again, "Title"), "Pellomar \u2014 Recording");

    // Any other build's item says it is the development build's, in both looks; its label stays as it is.
    AppIndicatorStatusBar development("app.pellomar.mac.Devel");
    // Shares the store with the first controller. The setting is true again by now, so this
    // controller puts up its item at once.
    MenuBarController developmentController(store, &development, nullptr, actions(counts));
    ASSERT_TRUE(watcher.waitForItems(3));
    const auto developmentItem = watcher.items().back();
    EXPECT_EQ(watcher.stringProperty(developmentItem, "Title"), "Pellomar (Development)");
    developmentController.setRecording(true);
    pumpUntil([&] { return watcher.stringProperty(developmentItem, "Title") == "Pellomar \u2014 Recording (Development)"; },
              10s);
    EXPECT_EQ(watcher.stringProperty(developmentItem, "Title"), "Pellomar \u2014 Recording (Development)");
    EXPECT_EQ(watcher.stringProperty(developmentItem, "XAyatanaLabel"), recordingIcon ? " REC" : "PL REC");
}

TEST_F(TrayTest, RowsFollowTheActionsSetAndAStoredFalseKeepsTheItemAway)
{
    SettingsStore store{std::filesystem::path()};
    Counts counts;
    AppIndicatorStatusBar bar("app.pellomar.tests.tray2");
    MenuBarActions without = actions(counts, false);
    // An empty start callback removes the recording row even though the stop callback is still
    // set. Together with the missing server callback and the null prompt menu, this leaves the
    // shortest menu expected below.
    without.startRecording = nullptr;
    without.canCheckForUpdates = [] { return true; };
    MenuBarController controller(store, &bar, nullptr, without);
    // Called directly in place of a host opening the menu, so this test needs no watcher.
    controller.menuNeedsUpdate();
    std::vector<std::string> labels;
    for (auto* child : controller.menu().get_children()) {
        auto* item = dynamic_cast<Gtk::MenuItem*>(child);
        // A separator is a menu item with an empty label, which is how it is recognised here.
        labels.push_back(item->get_label().empty() ? "---" : std::string(item->get_label()) +
                                                                (item->get_sensitive() ? "" : " (off)"));
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"Open Pellomar", "Quick Search", "---", "Open PL Zidodedudu", "---",
                                                "Check for Updates\u2026", "Hide Menu Bar Icon", "---",
                                                "Quit Pellomar"}));

    SettingsStore hiddenStore{std::filesystem::path()};
    // Stored before the controller is constructed, because the check below expects no item from
    // the very start.
    hiddenStore.setBool("showMenuBarIcon", false);
    MenuBarController hidden(hiddenStore, &bar, nullptr, actions(counts));
    EXPECT_FALSE(hidden.hasItem());
    EXPECT_FALSE(actionState(hidden));
    hidden.toggleMenuBarIcon();
    EXPECT_TRUE(hidden.hasItem());
    EXPECT_EQ(hiddenStore.boolValue("showMenuBarIcon"), true);

    // Without a status bar the setting and the item part ways: isVisible reports the stored or
    // default choice, true here, while hasItem reports whether an item exists.
    MenuBarController noBar(store, nullptr, nullptr, actions(counts));
    EXPECT_TRUE(noBar.isVisible());
    EXPECT_FALSE(noBar.hasItem());
}

TEST_F(TrayTest, LooksFollowTheRecordingStateOnceEachAndHidingMakesANewItemEachTime)
{
    SettingsStore store{std::filesystem::path()};
    Counts counts;
    FakeStatusBar bar;
    MenuBarController controller(store, &bar, nullptr, actions(counts));
    ASSERT_EQ(bar.made.size(), 1u);
    const bool idleIcon = Gtk::IconTheme::get_default()->has_icon(MenuBarController::idleIconName);
    const bool recordingIcon = Gtk::IconTheme::get_default()->has_icon(MenuBarController::recordingIconName);
    // A look is icon name, label and title. A missing theme icon gives an empty icon name and
    // moves "PL" into the label.
    const FakeStatusBar::Look idle = idleIcon ? FakeStatusBar::Look{"app.pellomar.mac", "", "Pellomar"}
                                              : FakeStatusBar::Look{"", "PL", "Pellomar"};
    const FakeStatusBar::Look recording = recordingIcon
                                              ? FakeStatusBar::Look{"media-record", " REC", "Pellomar \u2014 Recording"}
                                              : FakeStatusBar::Look{"", "PL REC", "Pellomar \u2014 Recording"};
    EXPECT_EQ(bar.made[0].looks, std::vector<FakeStatusBar::Look>{idle});
    controller.setRecording(true);
    // Repeating the current state must not send another look: three calls add two looks, giving
    // idle, recording, idle.
    controller.setRecording(true);
    controller.setRecording(false);
    EXPECT_EQ(bar.made[0].looks, (std::vector<FakeStatusBar::Look>{idle, recording, idle}));

    // Hidden, recording changes are remembered and shown by the next item.
    controller.setVisible(false);
    EXPECT_EQ(bar.aliveItems(), 0u);
    controller.setRecording(true);
    controller.setVisible(true);
    ASSERT_EQ(bar.made.size(), 2u);
    EXPECT_EQ(bar.made[1].looks.back(), recording);
    // The first toggle removes the second item and the next creates a third, so three have been
    // made in total but one is alive.
    controller.toggleMenuBarIcon();
    controller.toggleMenuBarIcon();
    EXPECT_EQ(bar.made.size(), 3u);
    EXPECT_EQ(bar.aliveItems(), 1u);
    EXPECT_EQ(store.boolValue("showMenuBarIcon"), true);
}

// Every opening and every change of the recording state rebuilds the menu: the rows it drops must be freed,
// also while the desktop's host holds the exported menu.
TEST_F(TrayTest, RebuildingTheMenuFreesTheRowsItDrops)
{
    StatusNotifierWatcher watcher;
    ASSERT_TRUE(watcher.waitForName()) << "run inside dbus-run-session";
    SettingsStore store{std::filesystem::path()};
    FakeCallPromptServices tools;
    CallPromptMenu promptMenu(tools);
    AppIndicatorStatusBar bar("app.pellomar.tests.tray3");
    Counts counts;
    MenuBarController controller(store, &bar, &promptMenu, actions(counts));
    ASSERT_TRUE(watcher.waitForItems(1));
    const auto item = watcher.items().back();

    // Every row ever shown, watched without keeping it alive.
    std::vector<std::unique_ptr<GWeakRef, void (*)(GWeakRef*)>> seen;
    // Adds a weak reference for every current row. GLib records the address of a GWeakRef, so it
    // must not move once initialised; allocating each one separately keeps its address fixed while
    // the vector grows. The deleter clears the reference before freeing its memory.
    const auto watchRows = [&] {
        for (auto* child : controller.menu().get_children()) {
            seen.emplace_back(new GWeakRef, [](GWeakRef* ref) {
                g_weak_ref_clear(ref);
                delete ref;
            });
            g_weak_ref_init(seen.back().get(), child->gobj());
        }
    };
    // Counts the rows still alive. g_weak_ref_get returns a strong reference or null, so the
    // reference is released straight away; otherwise counting would itself keep the rows alive. A
    // row watched in two rounds would count twice.
    const auto liveRows = [&] {
        std::size_t live = 0;
        for (const auto& ref : seen)
            if (GObject* object = static_cast<GObject*>(g_weak_ref_get(ref.get()))) {
                ++live;
                g_object_unref(object);
            }
        return live;
    };

    watchRows();
    const std::size_t rows = controller.menu().get_children().size();
    // Mixes three ways to rebuild: 10 host openings, 490 direct updates and 500 recording toggles.
    // The even number of toggles ends in the starting state, and round 999 is a toggle, so the
    // final rows are new and have been watched once.
    for (int i = 0; i < 1000; ++i) {
        if (i % 100 == 0)
            watcher.menu(item); // an opening by the host
        else if (i % 2 == 0)
            controller.menuNeedsUpdate();
        else
            controller.setRecording(!controller.isRecording());
        watchRows();
    }
    // Dropped rows may be released only after the main loop has run, so the count is given time to
    // settle before it is checked.
    pumpUntil([&] { return liveRows() == controller.menu().get_children().size(); }, 10s);
    // Guards against an empty pass: if few rows had been watched, the equality below would prove
    // little.
    EXPECT_GT(seen.size(), 1000 * rows / 2);
    EXPECT_EQ(liveRows(), controller.menu().get_children().size());
    EXPECT_EQ(watcher.menu(item).size(), rows);
}

// Puts the prompt rows into a plain GTK menu, without controller or status bar. The services are
// declared before the prompt menu because its constructor takes them, and toggle and reset point
// at items inside the menu.
class CallPromptMenuTest : public GtkTest {
protected:
    void SetUp() override
    {
        promptMenu.addItems(menu);
        toggle = CallPromptMenu::toggleItem(menu);
        reset = CallPromptMenu::resetItem(menu);
        // A fatal failure in SetUp makes the framework skip the test body, so the tests can use
        // both pointers without checking them.
        ASSERT_TRUE(toggle && reset);
    }
    // Stands for the user opening the menu. The update asks for the current owner and the answer
    // arrives through the main loop, so pending work is run before the rows are checked.
    void open()
    {
        promptMenu.menuNeedsUpdate(menu);
        dispatchPending();
    }

    FakeCallPromptServices tools;
    CallPromptMenu promptMenu{tools};
    Gtk::Menu menu;
    Gtk::CheckMenuItem* toggle = nullptr;
    Gtk::MenuItem* reset = nullptr;
};

TEST_F(CallPromptMenuTest, SignedOutFormFirstThenTheOwnersSettings)
{
    EXPECT_EQ(toggle->get_label(), "Ask to Record Calls");
    EXPECT_EQ(reset->get_label(), "Ask Again in All Apps");
    EXPECT_FALSE(toggle->get_sensitive());
    EXPECT_FALSE(reset->get_visible());

    // Keeps the owner lookup unanswered until tools.open releases it, which exposes the state
    // between opening the menu and knowing the user. That call is separate from the fixture's own
    // open().
    tools.hold(Call::owner);
    tools.preferences.update("owner-a", [](CallPromptSettings& s) { s.ignoredApps = {"us.zoom.xos"}; });
    open();
    // Still signed out until the owner is known.
    EXPECT_FALSE(toggle->get_sensitive());
    EXPECT_FALSE(toggle->get_active());
    EXPECT_FALSE(CallPromptMenu::itemOwner(*toggle));
    tools.open(Call::owner);
    dispatchPending();
    EXPECT_TRUE(toggle->get_sensitive());
    EXPECT_TRUE(toggle->get_active());
    EXPECT_TRUE(reset->get_visible());
    EXPECT_TRUE(reset->get_sensitive());
    EXPECT_EQ(CallPromptMenu::itemOwner(*reset), "owner-a");

    // Emptying the ignored apps hides the item at the next opening; prompts stay on, nothing is invalidated.
    int invalidated = 0;
    tools.invalidated = [&] { ++invalidated; };
    reset->activate();
    dispatchPending();
    EXPECT_TRUE(tools.preferences.value("owner-a").ignoredApps.empty());
    EXPECT_EQ(invalidated, 0);
    // The reset row's visibility is worked out when the menu opens, so it has to be opened again
    // to see the row go.
    open();
    EXPECT_FALSE(reset->get_visible());

    // Switching prompts off writes and invalidates; on again does not invalidate.
    toggle->activate();
    dispatchPending();
    EXPECT_FALSE(tools.preferences.value("owner-a").isEnabled);
    EXPECT_EQ(invalidated, 1);
    open();
    EXPECT_FALSE(toggle->get_active());
    toggle->activate();
    dispatchPending();
    EXPECT_TRUE(tools.preferences.value("owner-a").isEnabled);
    EXPECT_EQ(invalidated, 1);

    tools.owner.reset();
    open();
    EXPECT_FALSE(toggle->get_sensitive());
    EXPECT_FALSE(toggle->get_active());
}

TEST_F(CallPromptMenuTest, AChoiceAfterAnotherUserSignedInWritesNothing)
{
    open();
    ASSERT_EQ(CallPromptMenu::itemOwner(*toggle), "owner-a");
    // The item still carries the owner from the last opening. Switching users without reopening
    // leaves the two in disagreement, and the choice must then be dropped.
    tools.owner = "owner-b";
    toggle->activate();
    dispatchPending();
    EXPECT_TRUE(tools.preferences.value("owner-a").isEnabled);
    EXPECT_TRUE(tools.preferences.value("owner-b").isEnabled);
    // An owner with nothing stored also reads as enabled, so the checks above would miss a write
    // of default values. Looking at the raw key shows that nothing was written.
    EXPECT_EQ(tools.store.dictionaryValue("minutes.callPrompts.owner-b"), std::nullopt);
}

TEST_F(CallPromptMenuTest, AMenuWithoutBothItemsIsLeftAlone)
{
    Gtk::Menu other;
    auto* only = Gtk::make_managed<Gtk::MenuItem>("Something");
    other.append(*only);
    promptMenu.menuNeedsUpdate(other);
    dispatchPending();
    // A menu lacking the prompt rows is turned away before the owner is even asked for, hence zero
    // calls.
    EXPECT_EQ(tools.calls(Call::owner), 0);
    EXPECT_EQ(other.get_children().size(), 1u);
}

} // namespace
} // namespace pellomar
