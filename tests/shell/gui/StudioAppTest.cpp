/*
 * Drives a whole StudioApp through launch, recording, quitting, menus, notifications and sign-in,
 * with fakes in place of devices and desktop services. A test builds the app from the fixture's
 * environment() and hands runSteps a list of closures, worked through in order while the
 * application runs. A closure that returns false is tried again, so a step either acts and returns
 * true or waits for a condition. The steps share the test's locals by reference, and the checks
 * after runSteps read what was stored there. The last step makes the application quit, and
 * comparing the result with run.size() shows that the list was finished.
 */
#include "StandIn.h"
#include "StudioAppTesting.h"
#include "WebViewTesting.h"

#include "base/DeploymentConfig.h"
#include "base/SettingsStore.h"
#include "base/async/Spawn.h"
#include "bridge/ToolsBridge.h"
#include "prompts/CallPromptMenu.h"
#include "platform/DockBadge.h"
#include "prompts/CallDetector.h"
#include "prompts/CallPromptPreferences.h"
#include "prompts/MenuBarController.h"
#include "recorder/CallRecorder.h"
#include "shell/Browser.h"
#include "shell/LeaveGuard.h"
#include "shell/Menus.h"
#include "shell/StudioApp.h"
#include "shell/StudioNotifications.h"
#include "shell/StudioWindow.h"
#include "support/FakeAudioSources.h"
#include "support/FakeCalendarReader.h"
#include "support/FakeFileMarker.h"
#include "support/FakeNotifier.h"
#include "support/FakePromptView.h"
#include "support/FakeStatusBar.h"
#include "support/FakeWorkspace.h"
#include "support/KeyPress.h"
#include "support/MenuModelRows.h"
#include "support/NotificationServer.h"
#include "MinutesRoutes.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <gtkmm/icontheme.h>
#include <gtkmm/main.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <tuple>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellomar {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace webtesting;
using Step = StudioApp::LaunchStep;
using namespace apptest;

// The bar's menu titles, and the rows of all its menus.
std::pair<std::vector<std::string>, std::vector<MenuModelRow>> menuBarRows(const Glib::RefPtr<Gio::MenuModel>& bar)
{
    // Titles come from the label of each top-level item, rows from the submenu linked to it. An
    // item without a label gives an empty title, and one without a submenu adds no rows.
    std::vector<std::string> titles;
    std::vector<MenuModelRow> rows;
    for (int i = 0, n = bar->get_n_items(); i < n; ++i) {
        titles.push_back(menuStringAttribute(bar->gobj(), i, G_MENU_ATTRIBUTE_LABEL).value_or(""));
        // The link comes with a reference of its own, which is given back once the rows are
        // copied.
        if (GMenuModel* menu = g_menu_model_get_item_link(bar->gobj(), i, G_MENU_LINK_SUBMENU)) {
            for (auto& row : menuModelRows(menu))
                rows.push_back(row);
            g_object_unref(menu);
        }
    }
    return {titles, rows};
}

// The window's menu bar.
GtkMenuShell* menuBar(Gtk::Window& window)
{
    // Walks the widget tree with a stack in place of recursion and returns the first menu bar it
    // meets. The pointer is borrowed: the window's tree owns the widget.
    std::vector<GtkWidget*> pending{GTK_WIDGET(window.gobj())};
    while (!pending.empty()) {
        GtkWidget* widget = pending.back();
        pending.pop_back();
        if (GTK_IS_MENU_BAR(widget))
            return GTK_MENU_SHELL(widget);
        if (GTK_IS_CONTAINER(widget)) {
            // The list is new and must be freed, but the widgets in it are borrowed and must not
            // be.
            GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
            for (GList* child = children; child; child = child->next)
                pending.push_back(GTK_WIDGET(child->data));
            g_list_free(children);
        }
    }
    // Records the failure and lets the test go on, so the callers check for null.
    ADD_FAILURE() << "the window has no menu bar";
    return nullptr;
}

// Opens the window's "Pellomar" menu as a click on the menu bar does.
void openApplicationMenu(Gtk::Window& window)
{
    if (GtkMenuShell* bar = menuBar(window)) {
        // The first item of the bar is the "Pellomar" menu. Selecting it pops up its submenu, and
        // the sign-in test relies on this opening to bring the call-prompt items up to date.
        GList* items = gtk_container_get_children(GTK_CONTAINER(bar));
        if (items)
            gtk_menu_shell_select_item(bar, GTK_WIDGET(items->data));
        g_list_free(items);
    }
}

void closeMenus(Gtk::Window& window)
{
    // Deactivating the bar closes the submenu open under it, so that a later openApplicationMenu()
    // is a new opening.
    if (GtkMenuShell* bar = menuBar(window))
        gtk_menu_shell_deactivate(bar);
}

// The bridge is passed by value, so the coroutine keeps it alive while it is suspended. The other
// two are references to the test's locals, which must therefore live until done is set. The flag
// is needed because an empty owner is an answer too (nobody signed in) and can't mean "not read
// yet".
Task<void> readOwner(std::shared_ptr<ToolsBridge> bridge, std::optional<std::string>& owner, bool& done)
{
    owner = co_await bridge->currentCallPromptOwner();
    done = true;
}

class StudioAppTest : public apptest::StudioAppFixture {};

TEST_F(StudioAppTest, LaunchTakesItsTenStepsInOrderAndWithoutAKeyBothUpdateItemsAreDisabled)
{
    // Taken into a local so that the launch hook can be added before the environment is moved into
    // the app.
    auto environment = this->environment();
    // The hook needs the studio, which doesn't exist yet when the environment is put together. The
    // pointer is set right after construction, so the launch steps must not run before the
    // constructor has returned.
    StudioApp* app = nullptr;
    std::vector<Step> steps;
    std::vector<std::string> wrong;
    // Collects problems as text, so that each can say how far the launch had come. The current
    // step is already in the list when this runs: a problem at the first step reads "at step 1".
    auto expect = [&](bool holds, const char* what) {
        if (!holds)
            wrong.push_back(std::string(what) + " at step " + std::to_string(steps.size()));
    };
    // At each step: what it did is there, and what the next steps do is not yet.
    environment.onLaunchStep = [&](Step step) {
        steps.push_back(step);
        auto& studio = *app;
        // True once all five callbacks are set.
        const bool bridgeWired = studio.tools()->activeWindow && studio.tools()->isQuitInProgress &&
                                 studio.tools()->onOpenWindow && studio.tools()->onSetBadge && studio.tools()->onNotify;
        // Steps that share a case are checked for the same state; the comparison of the whole list
        // after the run tells their order apart.
        switch (step) {
        case Step::updater:
        case Step::mountOnLaunch:
            expect(!bridgeWired, "bridge wired early");
            break;
        case Step::bridge:
            expect(bridgeWired, "bridge callbacks");
            // The detector's receiver is set when detection starts, so an empty one means it
            // hasn't started.
            expect(!detector->receive, "detection started early");
            break;
        case Step::callDetection:
        case Step::minutesContinuations:
            expect(bool(detector->receive), "detection started");
            expect(!studio.notifications(), "notifications early");
            break;
        case Step::notifications:
            expect(studio.notifications() != nullptr, "notifications");
            expect(!studio.menuBarController() && statusBar.made.empty(), "status item early");
            break;
        case Step::menuBar:
            expect(studio.menuBarController() && statusBar.aliveItems() == 1, "status item");
            expect(!application->get_menubar(), "main menu early");
            break;
        case Step::mainMenu:
            expect(bool(application->get_menubar()), "main menu");
            expect(studio.windows().empty(), "window early");
            break;
        case Step::firstWindow:
        case Step::pruneRecordings:
            expect(studio.windows().size() == 1, "first window");
            break;
        }
    };
    StudioApp studio(application, config, std::move(environment));
    app = &studio;

    std::vector<MenuModelRow> checkItems;
    std::vector<std::function<bool()>> run = {
        [&] { return homeLoaded(studio); },
        [&] {
            // The loop runs over a member of the returned pair, and binding to that member keeps
            // the whole temporary pair alive until the loop ends.
            for (const auto& row : menuBarRows(application->get_menubar()).second)
                if (row.action == std::string("app.") + Updater::checkActionName)
                    checkItems.push_back(row);
            application->activate_action("quit"); // nothing at risk: quits at once
            return true;
        },
    };
    EXPECT_EQ(runSteps(application, run), run.size());

    const std::vector<Step> expected = {Step::updater,       Step::mountOnLaunch, Step::bridge,
                                        Step::callDetection, Step::minutesContinuations,
                                        Step::notifications, Step::menuBar,       Step::mainMenu,
                                        Step::firstWindow,   Step::pruneRecordings};
    EXPECT_EQ(steps, expected);
    EXPECT_TRUE(wrong.empty()) << testing::PrintToString(wrong);
    // Both items name the same action, so the one disabled action checked below disables the two
    // of them.
    ASSERT_EQ(checkItems.size(), 2u);
    EXPECT_EQ(checkItems[0].label, Updater::checkTitle);
    EXPECT_FALSE(application->lookup_action(Updater::checkActionName)->get_enabled());
    EXPECT_FALSE(studio.updater().canCheckForUpdates());
}

TEST_F(StudioAppTest, RecordingWithNoWindowShowsRecThenTheUnreadCountAndMutesOnlyCallAudio)
{
    StudioApp studio(application, config, environment());
    auto lastLabel = [&] { return badge.labels.empty() ? std::optional<std::string>("<none>") : badge.labels.back(); };
    // The last look of the last status item made, or an empty string before there is one.
    auto trayLabel = [&] {
        return statusBar.made.empty() || statusBar.made.back().looks.empty() ? std::string()
                                                                            : statusBar.made.back().looks.back().label;
    };
    // Set by the step that sees the reopened window; the steps after it use the pointer, so that
    // window must stay open.
    WebKitWebView* view = nullptr;
    // Starts as true so that the check after the run fails if the step that reads the real state
    // wasn't reached.
    bool mutedWhileMicrophone = true;
    std::vector<std::function<bool()>> run = {
        [&] { return homeLoaded(studio); },
        [&] {
            // The count is set while a window is open and must outlast it. It shows as "99+",
            // gives way to "REC" while recording and comes back afterwards, so it has to be kept
            // underneath the recording label.
            studio.tools()->onSetBadge(120);
            studio.windows().front()->window().close();
            return true;
        },
        [&] { return studio.windows().empty() && lastLabel() == "99+"; },
        [&] {
            application->activate_action(Menus::Action::startCallRecordingFromMenu);
            return true;
        },
        [&] { return studio.isRecording() && lastLabel() == "REC" && trayLabel().ends_with("REC"); },
        [&] {
            application->activate(); // reopening shows the studio
            return true;
        },
        [&] {
            // Waits for both the window and the app's muting before taking the view. The window
            // was opened after the recording began, so this shows that a new page is muted as
            // well.
            if (studio.windows().size() != 1 || !studio.webViewsMuted())
                return false;
            view = studio.windows().front()->browser().view();
            return webkit_web_view_get_is_muted(view) == TRUE;
        },
        [&] {
            application->activate_action(Menus::Action::stopRecordingFromMenu);
            return true;
        },
        [&] { return !studio.isRecording() && lastLabel() == "99+" && !webkit_web_view_get_is_muted(view); },
        [&] {
            // A microphone recording must leave the pages audible. There is no event to wait for
            // when nothing should happen, so the next steps let 300 ms pass before reading the
            // state, time enough for a wrong mute to show.
            application->activate_action(Menus::Action::startMicRecordingFromMenu);
            return true;
        },
        [&] { return studio.isRecording() && lastLabel() == "REC"; },
        after(300ms, [&] { mutedWhileMicrophone = webkit_web_view_get_is_muted(view); }),
        [&] {
            application->activate_action(Menus::Action::stopRecordingFromMenu);
            return true;
        },
        [&] {
            if (studio.isRecording())
                return false;
            // A count of zero removes the label: the last one recorded is an empty optional, not
            // "0".
            studio.tools()->onSetBadge(0);
            application->activate_action("quit");
            return true;
        },
    };
    EXPECT_EQ(runSteps(application, run), run.size());
    EXPECT_FALSE(mutedWhileMicrophone) << "only the output's sound is recorded with the pages' own";
    EXPECT_EQ(badge.labels.back(), std::nullopt);
    // Idle: the application's icon, or "PL" where the icon theme has none (`make run` installs it for the user).
    const bool idleIcon = Gtk::IconTheme::get_default()->has_icon(MenuBarController::idleIconName);
    EXPECT_EQ(trayLabel(), idleIcon ? "" : "PL");
}

TEST_F(StudioAppTest, QuitOrSignalWhileRecordingAsksFirstRefusesASecondRequestAndQuitsOnConfirmWithTheRecordingSaved)
{
    StudioApp studio(application, config, environment());
    // Optionals, so that a request that wasn't made differs from every possible reply.
    std::optional<LeaveGuardCoordinator::TerminateReply> first, second;
    std::vector<std::function<bool()>> run = {
        [&] { return homeLoaded(studio); },
        [&] {
            application->activate_action(Menus::Action::startMicRecordingFromMenu);
            return true;
        },
        [&] { return studio.isRecording() && microphone->line->deliver(24'000); },
        [&] {
            // By now the microphone has delivered audio, so quitting would lose something. The
            // reply is therefore terminateLater, and the decision is left to a dialog.
            first = studio.applicationShouldTerminate();
            return true;
        },
        [&] {
            // The second request has to come while the first one's dialog is open. It is cancelled
            // at once and opens no dialog of its own. Cancelling the dialog then ends the first
            // request too, and the recording goes on.
            if (shownDialogs().size() != 1)
                return false;
            second = studio.applicationShouldTerminate();
            gtk_dialog_response(GTK_DIALOG(shownDialogs().front()), GTK_RESPONSE_CANCEL);
            return true;
        },
        [&] { return shownDialogs().empty() && !studio.leaveGuard().isQuitInProgress(); },
        // A termination signal is a quit request like any other.
        after(300ms, [&] { kill(getpid(), SIGTERM); }),
        [&] {
            // The recording must have survived the cancelled quit, and the signal must have
            // brought up a new dialog.
            if (!studio.isRecording() || shownDialogs().size() != 1)
                return false;
            // This confirmation ends the run; no quit action follows it.
            gtk_dialog_response(GTK_DIALOG(shownDialogs().front()), LeaveGuard::confirmResponse);
            return true;
        },
    };
    EXPECT_EQ(runSteps(application, run), run.size());
    EXPECT_EQ(first, LeaveGuardCoordinator::TerminateReply::terminateLater);
    EXPECT_EQ(second, LeaveGuardCoordinator::TerminateReply::terminateCancel);
    // One file, although quitting was asked for three times: the recording was neither split by
    // the refused requests nor dropped by the last.
    EXPECT_EQ(recordings().size(), 1u) << "the recording is finished and kept when quitting";
}

TEST_F(StudioAppTest, EveryMenuItemHasItsActionAndTheItemsReachTheirTargets)
{
    StudioApp studio(application, config, environment());
    std::vector<std::string> titles;
    std::vector<MenuModelRow> rows;
    double zoomBefore = 0, zoomAfterPlus = 0, zoomAfterEquals = 0, zoomAfterMinus = 0, zoomAfterReset = 0;
    std::string aboutName;
    std::size_t homeRequests = 0;
    std::optional<std::string> copied;
    std::size_t dialogsBefore = 0;
    // Looked up anew at each use, because windows open and close during the walk. At least one
    // must be open when it is called.
    auto window = [&]() -> Gtk::Window& { return studio.windows().front()->window(); };
    auto view = [&] { return studio.windows().front()->browser().view(); };
    std::vector<std::function<bool()>> run = {
        [&] { return homeLoaded(studio); },
        [&] {
            std::tie(titles, rows) = menuBarRows(application->get_menubar());
            zoomBefore = webkit_web_view_get_zoom_level(view());
            // Ctrl+plus and Ctrl+equals both zoom in, since on many keyboards plus is the shifted
            // equals key. Each press is measured separately, so one shortcut working can't cover
            // for the other.
            press(window(), GDK_KEY_plus, GDK_CONTROL_MASK);
            return true;
        },
        [&] {
            zoomAfterPlus = webkit_web_view_get_zoom_level(view());
            press(window(), GDK_KEY_equal, GDK_CONTROL_MASK);
            return true;
        },
        [&] {
            zoomAfterEquals = webkit_web_view_get_zoom_level(view());
            // Ctrl+C belongs to the focused page: a selected field's text reaches the clipboard.
            evaluateString(view(), "(() => { const f = document.createElement('input'); f.id = 'copyme';"
                                   " f.value = 'copied from the page'; document.body.appendChild(f); f.focus();"
                                   " f.select(); return 'ok'; })()");
            gtk_widget_grab_focus(GTK_WIDGET(view()));
            // Cleared before the key press, so that text this process had put there earlier isn't
            // taken for the copied text.
            gtk_clipboard_clear(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
            press(window(), GDK_KEY_c, GDK_CONTROL_MASK);
            return true;
        },
        [&] {
            // The page copies in a process of its own, so the clipboard may still be empty; the
            // step then returns false and is tried again. The text belongs to this code and is
            // freed once copied.
            gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
            if (!text)
                return false;
            copied = text;
            g_free(text);
            press(window(), GDK_KEY_n, GDK_CONTROL_MASK);
            return true;
        },
        [&] { return homeLoaded(studio, 2); },
        [&] {
            // The key goes to the newer window. Closing that one leaves the first window at the
            // front of the list, so view() still means the page whose zoom was measured.
            press(studio.windows().back()->window(), GDK_KEY_w, GDK_CONTROL_MASK);
            return true;
        },
        [&] { return studio.windows().size() == 1; },
        [&] {
            // The toggle and its check share a step, which relies on the item being gone at once:
            // a repeated step would toggle it back.
            application->activate_action(Menus::Action::toggleMenuBarIcon);
            return statusBar.aliveItems() == 0;
        },
        [&] {
            application->activate_action(Menus::Action::toggleMenuBarIcon);
            return statusBar.aliveItems() == 1;
        },
        [&] {
            application->activate_action(Menus::Action::startMicRecordingFromMenu);
            return true;
        },
        [&] { return studio.isRecording(); },
        [&] {
            application->activate_action(Menus::Action::stopRecordingFromMenu);
            return true;
        },
        [&] {
            // The wait comes before the action in this step. In the other order, each retry would
            // activate the action again.
            if (studio.isRecording())
                return false;
            dialogsBefore = shownDialogs().size();
            application->activate_action(Menus::Action::installExtensionFromMenu);
            return true;
        },
        // The bridge answers with its install dialog (or its failure alert).
        [&] { return shownDialogs().size() > dialogsBefore; },
        [&] {
            // Dialogs left open would satisfy the next step's wait before the new one appeared, so
            // they are removed first.
            for (auto* dialog : shownDialogs())
                gtk_widget_destroy(dialog);
            // Without the elevations tool installed, the bridge says so.
            application->activate_action(Menus::Action::openElevationsFromMenu);
            return true;
        },
        [&] { return !shownDialogs().empty(); },
        [&] {
            for (auto* dialog : shownDialogs())
                gtk_widget_destroy(dialog);
            application->activate_action(Menus::Action::about);
            return true;
        },
        [&] {
            const auto dialogs = shownDialogs();
            // Exactly one dialog, and of the right type, because the earlier ones were destroyed
            // in the step before.
            if (dialogs.size() != 1 || !GTK_IS_ABOUT_DIALOG(dialogs[0]))
                return false;
            // Copied into a string before the dialog that owns the text is destroyed.
            aboutName = gtk_about_dialog_get_program_name(GTK_ABOUT_DIALOG(dialogs[0]));
            gtk_widget_destroy(dialogs[0]);
            // The count from before the reload; the next step waits for exactly one request more.
            homeRequests = requestsFor(*standIn, "/").size();
            press(window(), GDK_KEY_r, GDK_CONTROL_MASK);
            press(window(), GDK_KEY_minus, GDK_CONTROL_MASK);
            // Read between the two presses, because Ctrl+0 puts the zoom back to where it started.
            zoomAfterMinus = webkit_web_view_get_zoom_level(view());
            press(window(), GDK_KEY_0, GDK_CONTROL_MASK);
            return true;
        },
        [&] { return requestsFor(*standIn, "/").size() == homeRequests + 1; },
        [&] {
            zoomAfterReset = webkit_web_view_get_zoom_level(view());
            application->activate_action("quit");
            return true;
        },
    };
    // One limit bounds the whole walk (two windows' page loads, a recording, three dialogs, a reload, the quit):
    // some 15 s on an idle machine and close to a minute on a busy one, so it gets three minutes; it only ends a hang.
    EXPECT_EQ(runSteps(application, run, 180s), run.size());
    EXPECT_EQ(aboutName, "Pellomar");
    EXPECT_LT(zoomAfterMinus, zoomAfterEquals);
    EXPECT_DOUBLE_EQ(zoomAfterReset, zoomBefore);

    // Every item names an action the application has; all are enabled but the update check (no key) and the
    // call-prompt items (nobody is signed in).
    EXPECT_EQ(titles, (std::vector<std::string>{"Pellomar", "File", "Edit", "View", "Tools", "Window"}));
    ASSERT_GT(rows.size(), 25u);
    // Names without the "app." prefix, the form that lookup_action takes and that the loop below
    // cuts out of each row.
    const std::vector<std::string> disabled = {Updater::checkActionName, Menus::Action::togglePrompts,
                                               Menus::Action::resetApps};
    for (const auto& row : rows) {
        // A row without an action has nothing to look up.
        if (row.action.empty())
            continue;
        ASSERT_TRUE(row.action.starts_with("app.")) << row.label;
        // Four is the length of "app.", so "app.zoomIn" becomes "zoomIn".
        const std::string name = row.action.substr(4);
        auto action = application->lookup_action(name);
        ASSERT_TRUE(action) << row.label << " has no action " << name;
        const bool shouldBeEnabled = std::find(disabled.begin(), disabled.end(), name) == disabled.end();
        EXPECT_EQ(action->get_enabled(), shouldBeEnabled) << row.label;
        // The shortcut shown beside an item is one the application answers.
        if (!row.accel.empty()) {
            // An action may have several shortcuts; the one shown beside the item must be the
            // first. The test for an empty list comes first because front() needs an element.
            const auto accels = application->get_accels_for_action(row.action);
            EXPECT_FALSE(accels.empty() || accels.front() != row.accel) << row.label;
        }
    }
    EXPECT_EQ(application->get_accels_for_action("app.zoomIn").size(), 3u);
    EXPECT_GT(zoomAfterPlus, zoomBefore);
    EXPECT_GT(zoomAfterEquals, zoomAfterPlus);
    EXPECT_EQ(copied, "copied from the page");
}

TEST_F(StudioAppTest, PageNotificationReachesTheDesktopAndItsClickOpensThePageInTheStudio)
{
    NotificationServer server;
    // The server must own its name on the bus before the page sends a notification, or there would
    // be nobody to receive it.
    ASSERT_TRUE(server.waitForName());
    auto environment = this->environment();
    environment.notifier = nullptr; // the desktop's own, on the test's session bus
    StudioApp studio(application, config, std::move(environment));
    auto view = [&] { return studio.windows().front()->browser().view(); };
    std::vector<std::function<bool()>> run = {
        [&] { return homeLoaded(studio); },
        [&] {
            // The calls go through the same bridge object that real pages use. The script ends in
            // a plain string, so its value is one that evaluateString can return.
            evaluateString(view(), "window.pellomarMac.call('setBadge', {count: 3});"
                                   "window.pellomarMac.call('notify', {title: 'Minutes ready',"
                                   " body: 'Project 12 & notes', path: '/projects/12/minutes'}); 'sent'");
            return true;
        },
        [&] { return server.notifications().size() == 1 && !badge.labels.empty() && badge.labels.back() == "3"; },
        [&] {
            // "default" is the action a desktop reports when the notification itself is clicked,
            // not one of its buttons.
            server.invokeAction(server.notifications()[0], "default");
            return true;
        },
        [&] { return !requestsFor(*standIn, "/projects/12/minutes").empty(); },
        [&] {
            // A click whose page is off the origin only brings the studio forward.
            studio.notifications()->didReceive("https://elsewhere.example/projects/12");
            // Nothing should follow from this click, so there is nothing to wait for. The half
            // second before the quit gives a wrong page load time to show in the checks below.
            return true;
        },
        after(500ms, [&] { application->activate_action("quit"); }),
    };
    EXPECT_EQ(runSteps(application, run), run.size());
    ASSERT_EQ(server.notifications().size(), 1u);
    EXPECT_EQ(server.notifications()[0].summary, "Minutes ready");
    // The body may carry markup on the desktop, so its ampersand arrives escaped. The text the
    // page passed had a plain one.
    EXPECT_EQ(server.notifications()[0].body, "Project 12 &amp; notes");
    EXPECT_EQ(studio.windows().size(), 1u) << "the page opened in the active window";
    EXPECT_EQ(requestsFor(*standIn, "/projects/12/minutes").size(), 1u);
    // Still the page of the first click, so the address off the origin wasn't loaded over it.
    EXPECT_NE(currentURI(view()).find("/projects/12/minutes"), std::string::npos);
}

TEST_F(StudioAppTest, ApplicationMenuPromptItemsFollowTheSignedInUser)
{
    // Declared before the studio, so the routes are in place for its first page load and outlive
    // it.
    MinutesRoutes routes(*standIn, folder.path() / "parts"); // the gateway's sign-in
    StudioApp studio(application, config, environment());
    auto window = [&]() -> Gtk::Window& { return studio.windows().front()->window(); };
    auto toggle = [&] { return application->lookup_action(Menus::Action::togglePrompts); };
    auto state = [&] {
        bool on = false;
        // A toggle's state is read through an out parameter; the value set before stands if
        // nothing is filled in.
        toggle()->get_state(on);
        return on;
    };
    std::optional<std::string> owner;
    bool ownerRead = false;
    // Starts as true, so the check after the run fails unless the signed-out state was really
    // read.
    bool signedOutEnabled = true;
    std::vector<std::function<bool()>> run = {
        [&] { return homeLoaded(studio); },
        [&] {
            signedOutEnabled = toggle()->get_enabled();
            // The gateway signs the developer in and sends the window back to the home page.
            studio.windows().front()->browser().open(standIn->origin() + std::string(MinutesRoutes::loginPath));
            return true;
        },
        [&] {
            // The address was the home page before the sign-in as well, so it proves nothing
            // alone. The login path must have been requested and the load must have ended too.
            auto* view = studio.windows().front()->browser().view();
            return !requestsFor(*standIn, std::string(MinutesRoutes::loginPath)).empty() &&
                   currentURI(view) == standIn->origin() + "/" && !webkit_web_view_is_loading(view);
        },
        [&] {
            // Who is signed in is found out after the menu opens, so the next step waits until the
            // item is enabled and on.
            openApplicationMenu(window());
            return true;
        },
        [&] { return toggle()->get_enabled() && state(); },
        [&] {
            // Closed before the toggle, because the item is to be checked at a fresh opening of
            // the menu.
            closeMenus(window());
            application->activate_action(Menus::Action::togglePrompts);
            return true;
        },
        // Written for the signed-in user: the next opening shows prompts off.
        after(300ms, [&] { openApplicationMenu(window()); }),
        [&] { return toggle()->get_enabled() && !state(); },
        [&] {
            closeMenus(window());
            // Starts the coroutine and doesn't wait for it. The next step polls ownerRead and
            // quits only once it is set, while the locals the coroutine writes to still exist.
            spawn(readOwner(studio.tools(), owner, ownerRead), "read the owner");
            return true;
        },
        [&] {
            if (!ownerRead)
                return false;
            application->activate_action("quit");
            return true;
        },
    };
    EXPECT_EQ(runSteps(application, run), run.size());
    EXPECT_FALSE(signedOutEnabled) << "nobody is signed in before the gateway";
    // ASSERT, because without an owner the lookup below would not be for the signed-in user.
    ASSERT_TRUE(owner) << "the gateway's cookie names nobody";
    // A new preferences object over the same settings reads the value back, so the choice was
    // stored and not just held by the running app.
    EXPECT_FALSE(CallPromptPreferences(settings).value(owner).isEnabled) << "written for the signed-in user";
    // Another user still has prompts on, which shows that the choice is kept per user.
    EXPECT_TRUE(CallPromptPreferences(settings).value(std::string("someone-else")).isEnabled);
}

} // namespace
} // namespace pellomar
