/*
 * Checks the menus as data, without showing a window. Each Gio::Menu is flattened into rows of
 * label, action, target and accelerator and compared with a literal list, with a section boundary
 * appearing as a separator row. The accelerators the application registers come from a separate
 * list, so the shortcut shown beside an item and the one that works are checked in different tests
 * and must be changed together.
 */
#include "shell/Menus.h"

#include "shell/Updater.h"
#include "support/MenuModelRows.h"

#include <giomm/init.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace pellomar {
namespace {

using Row = MenuModelRow;
// A Row holds label, action, target and accelerator in that order; the target is nullopt for an
// action that takes no parameter.
const Row separator{"---", "", std::nullopt, ""};
// Shared because the item stands in both the first menu and Tools and must read the same in each.
const Row checkForUpdates{"Check for Updates…", "app.checkForUpdates", std::nullopt, ""};

class MenusTest : public testing::Test {
protected:
    // Runs once before the suite's first test. giomm needs its type system set up before its
    // wrappers are used.
    static void SetUpTestSuite() { Gio::init(); }

    // The bar's menus by title, in order.
    static std::vector<std::pair<std::string, std::vector<Row>>> menus(const Glib::RefPtr<Gio::Menu>& bar)
    {
        std::vector<std::pair<std::string, std::vector<Row>>> found;
        auto* model = G_MENU_MODEL(bar->gobj());
        for (int i = 0; i < g_menu_model_get_n_items(model); ++i) {
            // The link comes with a full reference, or as null for an item without a submenu,
            // hence the release once its rows have been copied.
            GMenuModel* submenu = g_menu_model_get_item_link(model, i, G_MENU_LINK_SUBMENU);
            // An ASSERT cannot be used in a function that returns a value. The item is reported
            // and skipped, and the caller's size check then fails as well.
            EXPECT_TRUE(submenu) << "item " << i << " has no menu";
            if (!submenu)
                continue;
            found.emplace_back(menuStringAttribute(model, i, G_MENU_ATTRIBUTE_LABEL).value_or(""), menuModelRows(submenu));
            g_object_unref(submenu);
        }
        return found;
    }

    // Supplies the update item to the menus. It is not started in these tests, and its callback
    // does nothing.
    Updater updater{DeploymentConfig{}, "1.0.0", [](const std::string&) {}};
};

TEST_F(MenusTest, BarHasTheSixMenusWithTheirItemsInOrder)
{
    // Key names follow GTK's accelerator syntax, where <Primary> is the Control key on Linux and
    // bracketleft is the [ key. An empty string means the item shows no shortcut.
    const std::vector<std::pair<std::string, std::vector<Row>>> expected = {
        {"Pellomar",
         {{"About Pellomar", "app.about", std::nullopt, ""},
          checkForUpdates,
          {"Ask to Record Calls", "app.togglePrompts", std::nullopt, ""},
          {"Ask Again in All Apps", "app.resetApps", std::nullopt, ""},
          separator,
          {"Quit Pellomar", "app.quit", std::nullopt, "<Primary>q"}}},
        {"File",
         {{"New Window", "app.newWindow", std::nullopt, "<Primary>n"},
          {"Close Window", "app.closeWindow", std::nullopt, "<Primary>w"}}},
        {"Edit",
         {{"Undo", "app.undo", std::nullopt, "<Primary>z"},
          {"Redo", "app.redo", std::nullopt, "<Primary><Shift>z"},
          {"Cut", "app.cut", std::nullopt, "<Primary>x"},
          {"Copy", "app.copy", std::nullopt, "<Primary>c"},
          {"Paste", "app.paste", std::nullopt, "<Primary>v"},
          {"Select All", "app.selectAll", std::nullopt, "<Primary>a"}}},
        {"View",
         {{"Reload", "app.reload", std::nullopt, "<Primary>r"},
          {"Back", "app.back", std::nullopt, "<Primary>bracketleft"},
          {"Forward", "app.forward", std::nullopt, "<Primary>bracketright"},
          {"Zoom In", "app.zoomIn", std::nullopt, "<Primary>plus"},
          {"Zoom Out", "app.zoomOut", std::nullopt, "<Primary>minus"},
          {"Actual Size", "app.resetZoom", std::nullopt, "<Primary>0"},
          separator,
          {"Show Menu Bar Icon", "app.toggleMenuBarIcon", std::nullopt, ""}}},
        {"Tools",
         {{"Open Studio Server in File Manager", "app.openServerFromMenu", std::nullopt, ""},
          separator,
          {"Open PL Zidodedudu", "app.openElevationsFromMenu", std::nullopt, ""},
          {"Install SketchUp Extension…", "app.installExtensionFromMenu", std::nullopt, ""},
          separator,
          {"Start Microphone Recording", "app.startMicRecordingFromMenu", std::nullopt, ""},
          {"Start Call Recording (Mic + System Audio)", "app.startCallRecordingFromMenu", std::nullopt, ""},
          {"Stop Recording", "app.stopRecordingFromMenu", std::nullopt, ""},
          separator,
          checkForUpdates}},
        {"Window", {{"Minimize", "app.minimize", std::nullopt, "<Primary>m"}}},
    };
    // With true the View menu gets its last section, the one with "Show Menu Bar Icon".
    const auto found = menus(Menus::bar(updater, true));
    // The sizes are asserted before indexing, here and for each menu's rows, because a shorter
    // result would be read past its end.
    ASSERT_EQ(found.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(found[i].first, expected[i].first);
        ASSERT_EQ(found[i].second.size(), expected[i].second.size()) << expected[i].first;
        for (std::size_t j = 0; j < expected[i].second.size(); ++j)
            EXPECT_EQ(found[i].second[j], expected[i].second[j]) << expected[i].first << " row " << j << ": "
                                                                 << found[i].second[j].label;
    }

    // "Ask Again in All Apps" shows only while its action is enabled.
    auto application = Menus::application(updater);
    // The item at index 0 links to the section above the separator. This reference too is owned
    // here and released below.
    GMenuModel* top = g_menu_model_get_item_link(G_MENU_MODEL(application->gobj()), 0, G_MENU_LINK_SECTION);
    ASSERT_TRUE(top);
    // Index 3 is "Ask Again in All Apps", counting from "About Pellomar" at 0. GTK hides an item
    // with this attribute while its action is disabled. Index 2 is the counter-check: its
    // neighbour carries no such attribute and stays visible.
    EXPECT_EQ(menuStringAttribute(top, 3, "hidden-when"), "action-disabled");
    EXPECT_EQ(menuStringAttribute(top, 2, "hidden-when"), std::nullopt);
    g_object_unref(top);
}

TEST_F(MenusTest, ViewWithoutTheStatusItemEndsAtActualSize)
{
    const auto rows = menuModelRows(G_MENU_MODEL(Menus::view(false)->gobj()));
    // back() on an empty vector is undefined, so this check has to stop the test first.
    ASSERT_FALSE(rows.empty());
    // Six rows run from Reload to Actual Size. With the status item there would be eight, as the
    // separator goes along with it.
    EXPECT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows.back().label, "Actual Size");
}

TEST_F(MenusTest, ShortcutsUseControlAndZoomInAlsoAnswersEquals)
{
    // The maps are compared whole, so an action with an unexpected shortcut fails as much as a
    // missing one. Zoom In has three because on many keyboards plus is typed as Shift and the
    // equals key; the plain equals lets the user leave Shift out. The order within each list
    // counts too.
    const std::map<std::string, std::vector<std::string>> expected = {
        {"app.quit", {"<Primary>q"}},
        {"app.newWindow", {"<Primary>n"}},
        {"app.closeWindow", {"<Primary>w"}},
        {"app.undo", {"<Primary>z"}},
        {"app.redo", {"<Primary><Shift>z"}},
        {"app.cut", {"<Primary>x"}},
        {"app.copy", {"<Primary>c"}},
        {"app.paste", {"<Primary>v"}},
        {"app.selectAll", {"<Primary>a"}},
        {"app.reload", {"<Primary>r"}},
        {"app.back", {"<Primary>bracketleft"}},
        {"app.forward", {"<Primary>bracketright"}},
        {"app.zoomIn", {"<Primary>plus", "<Primary><Shift>plus", "<Primary>equal"}},
        {"app.zoomOut", {"<Primary>minus"}},
        {"app.resetZoom", {"<Primary>0"}},
        {"app.minimize", {"<Primary>m"}},
    };
    std::map<std::string, std::vector<std::string>> found;
    // emplace refuses an action that is already there. Without this check a second entry for the
    // same action would be dropped silently and the comparison would still pass.
    for (const auto& accelerator : Menus::accelerators())
        EXPECT_TRUE(found.emplace(accelerator.action, accelerator.accels).second) << accelerator.action << " twice";
    EXPECT_EQ(found, expected);
}

TEST_F(MenusTest, WindowMenuListsTheOpenWindows)
{
    auto window = Menus::window();
    Menus::setWindowList(window, {"Home", "Project 12"});
    // The second call must replace the first list, not add to it: "Project 12" is gone and "Home"
    // appears once. Each window's target is its position in the list as text, so "Projects" gets
    // "1".
    Menus::setWindowList(window, {"Home", "Projects"});
    EXPECT_EQ(menuModelRows(G_MENU_MODEL(window->gobj())),
              (std::vector<Row>{{"Minimize", "app.minimize", std::nullopt, "<Primary>m"},
                                separator,
                                {"Home", "app.showWindow", "0", ""},
                                {"Projects", "app.showWindow", "1", ""}}));
    // An empty list takes the separator away as well, leaving Minimize as the single row.
    Menus::setWindowList(window, {});
    EXPECT_EQ(menuModelRows(G_MENU_MODEL(window->gobj())).size(), 1u);
}

} // namespace
} // namespace pellomar
