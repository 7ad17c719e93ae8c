/*
 * Runs the application's menu bar over actions that only count their activations, presses keys in
 * a mapped window and compares the counts with what the key table asks for. The same window is
 * then walked as a widget tree, to see that items turn grey, appear and activate along with their
 * actions. The actions are added before the menu is installed, and the window is mapped before a
 * key is pressed. A display is required.
 */
#include "shell/Menus.h"

#include "shell/Updater.h"
#include "support/KeyPress.h"
#include "support/MainContextWait.h"

#include <gtest/gtest.h>
#include <gtkmm/applicationwindow.h>
#include <gtkmm/main.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace pellomar {
namespace {

using namespace std::chrono_literals;

// Appends the widget itself and then everything below it, so parents come before their children.
// gtk_container_forall also visits the internal children that gtk_container_foreach leaves out.
void collectWidgets(GtkWidget* widget, std::vector<GtkWidget*>& found)
{
    found.push_back(widget);
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(
            GTK_CONTAINER(widget),
            [](GtkWidget* child, gpointer found) { collectWidgets(child, *static_cast<std::vector<GtkWidget*>*>(found)); },
            &found);
    // A submenu is attached to its item rather than being its child, so the container walk above
    // does not reach it.
    if (GTK_IS_MENU_ITEM(widget))
        if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget)))
            collectWidgets(submenu, found);
}

// The menu items under `root` with this label.
std::vector<GtkMenuItem*> menuItems(GtkWidget* root, const std::string& label)
{
    std::vector<GtkWidget*> widgets;
    collectWidgets(root, widgets);
    std::vector<GtkMenuItem*> items;
    for (auto* widget : widgets)
        if (GTK_IS_MENU_ITEM(widget)) {
            // The label is null when the item's child is not a plain label, and a std::string must
            // not be compared with a null pointer.
            const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
            if (text && label == text)
                items.push_back(GTK_MENU_ITEM(widget));
        }
    return items;
}

// Process 4100 gets an ID ending in menus4100_1 on the first call and menus4100_2 on the next. The
// digits follow a word because an element of a bus name may not begin with one.
std::string testApplicationID()
{
    static int made = 0;
    return "app.pellomar.mac.tests.menus" + std::to_string(getpid()) + "_" + std::to_string(++made);
}

TEST(MenuBarShortcutsTest, ShortcutsReachTheirActionsAndItemsFollowThem)
{
    // This registers the gtkmm wrappers without opening a display. gtk_init_check then returns
    // false when there is none, where gtk_init would end the process.
    Gtk::Main::init_gtkmm_internals();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";

    auto application = Gtk::Application::create(testApplicationID(), Gio::APPLICATION_NON_UNIQUE);
    ASSERT_TRUE(application->register_application());

    // A name enters this map only when its action fires, so comparing the whole map also catches
    // an action that no key was meant to reach.
    std::map<std::string, int> activated;
    namespace A = Menus::Action;
    for (const char* name : {A::about, A::quit, A::newWindow, A::closeWindow, A::minimize, A::undo, A::redo, A::cut,
                             A::copy, A::paste, A::selectAll, A::reload, A::back, A::forward, A::zoomIn, A::zoomOut,
                             A::resetZoom, A::openServerFromMenu, A::openElevationsFromMenu,
                             A::installExtensionFromMenu, A::startMicRecordingFromMenu, A::startCallRecordingFromMenu,
                             A::stopRecordingFromMenu, A::resetApps}) {
        auto action = Gio::SimpleAction::create(name);
        action->signal_activate().connect([&activated, name](const Glib::VariantBase&) { ++activated[name]; });
        application->add_action(action);
    }
    application->add_action(Gio::SimpleAction::create_bool(A::togglePrompts, true));
    application->add_action(Gio::SimpleAction::create_bool(A::toggleMenuBarIcon, true));
    auto stop = Glib::RefPtr<Gio::SimpleAction>::cast_dynamic(application->lookup_action(A::stopRecordingFromMenu));
    // Both actions are disabled before the menu is installed, so its first state already has to
    // reflect that; they are enabled again further down.
    stop->set_enabled(false);
    auto reset = Glib::RefPtr<Gio::SimpleAction>::cast_dynamic(application->lookup_action(A::resetApps));
    reset->set_enabled(false);

    Updater updater(DeploymentConfig{}, "1.0.0", [](const std::string&) {}); // no update key
    updater.start();
    application->add_action(updater.checkAction());

    Menus::install(application, Menus::bar(updater, true));

    Gtk::ApplicationWindow window;
    application->add_window(window);
    window.set_default_size(640, 240);
    window.show_all();
    ASSERT_TRUE(pumpUntil([&] { return window.get_mapped(); }));
    pumpFor(100ms);

    const guint control = GDK_CONTROL_MASK;
    const guint shift = GDK_SHIFT_MASK;
    // The keyval is what the keyboard layout yields with the modifiers held, which is why redo is
    // listed as a capital Z together with Shift.
    struct Key {
        guint keyval;
        guint state;
        const char* action;
    } keys[] = {
        {GDK_KEY_plus, control | shift, A::zoomIn}, // "+" typed with Shift, as on many keyboards
        {GDK_KEY_plus, control, A::zoomIn},         // "+" on its own key
        {GDK_KEY_equal, control, A::zoomIn},        // the hidden twin
        {GDK_KEY_minus, control, A::zoomOut},
        {GDK_KEY_0, control, A::resetZoom},
        {GDK_KEY_Z, control | shift, A::redo},
        {GDK_KEY_z, control, A::undo},
        {GDK_KEY_bracketleft, control, A::back},
        {GDK_KEY_bracketright, control, A::forward},
        {GDK_KEY_r, control, A::reload},
        {GDK_KEY_n, control, A::newWindow},
        {GDK_KEY_w, control, A::closeWindow},
        {GDK_KEY_m, control, A::minimize},
        {GDK_KEY_q, control, A::quit},
    };
    // Counts add up per action: the three zoom-in rows make 3, and each other action in the table
    // makes 1.
    std::map<std::string, int> expected;
    for (const auto& key : keys) {
        press(window, key.keyval, key.state);
        ++expected[key.action];
    }
    // The result of the wait is not checked, because the comparison after it fails in the same
    // case and prints both maps.
    pumpUntil([&] { return activated == expected; }, 10s);
    EXPECT_EQ(activated, expected);

    // The menu bar shows each item once; enabled states and the hidden item follow their actions.
    GtkWidget* root = GTK_WIDGET(window.gobj());
    // menuItems ignores visibility, so a count of 1 means that the hidden twin has left no second
    // widget with this label.
    EXPECT_EQ(menuItems(root, "Zoom In").size(), 1u);
    const auto checks = menuItems(root, "Check for Updates…");
    ASSERT_EQ(checks.size(), 2u);
    for (auto* item : checks)
        EXPECT_FALSE(gtk_widget_is_sensitive(GTK_WIDGET(item))) << "no update key";
    ASSERT_EQ(menuItems(root, "Stop Recording").size(), 1u);
    // gtk_widget_get_sensitive reads the item's own flag, while gtk_widget_is_sensitive, used
    // above, also takes its parents into account.
    EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(menuItems(root, "Stop Recording")[0])));
    EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(menuItems(root, "Start Microphone Recording")[0])));
    EXPECT_TRUE(menuItems(root, "Ask Again in All Apps").empty()) << "shown while its action is disabled";
    stop->set_enabled(true);
    reset->set_enabled(true);
    // The tree is searched again on each pass, since no widget with this label exists until the
    // action is enabled.
    pumpUntil([&] { return menuItems(root, "Ask Again in All Apps").size() == 1; }, 10s);
    EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(menuItems(root, "Stop Recording")[0])));
    EXPECT_EQ(menuItems(root, "Ask Again in All Apps").size(), 1u);

    // Choosing an item reaches its action.
    gtk_menu_item_activate(menuItems(root, "Open PL Zidodedudu")[0]);
    // Indexing adds a zero entry for an action that has not fired, which does no harm now that the
    // maps have been compared.
    EXPECT_TRUE(pumpUntil([&] { return activated[A::openElevationsFromMenu] == 1; }, 10s));

    // A picture of the open View menu is taken only on request, when the variable is set.
    if (const char* shot = std::getenv("PELLOMAR_SCREENSHOT")) {
        auto view = menuItems(root, "View");
        ASSERT_EQ(view.size(), 1u);
        gtk_menu_popup_at_widget(GTK_MENU(gtk_menu_item_get_submenu(view[0])), GTK_WIDGET(view[0]),
                                 GDK_GRAVITY_SOUTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
        // The popup needs time in the main loop to be mapped and drawn before the screen is
        // captured.
        pumpFor(500ms);
        std::system((std::string("import -window root ") + shot).c_str());
    }
    window.hide();
    application->remove_window(window);
}

} // namespace
} // namespace pellomar
